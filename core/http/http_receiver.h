// ZOLT::THttpReceiver (CLSID_HttpReceiver): turns the bytes of an input stream into
// HTTP messages. It collects each head, loads it into a new header object, hands it to
// its owner, copies the body into the output stream the owner chose (or drops it) and
// tells the owner when the body is complete. Bodies end by Content-Length, by the
// chunked coding (with trailer) or by the end of the stream; 100 Continue heads are
// skipped; messages follow each other on one stream.
//
// Limits: a head, chunk-size line or trailer above 64 KiB, or a chunk size that is
// negative or above 2^31 - 1, ends the message with OnError(1); a body beyond the
// body limit (announced by its Content-Length or a chunk size, or as it arrives) ends
// it with OnError(2) before its bytes are passed on. The receiver then drops every
// further byte of the stream until it is initialised again.
//
// Threads: the thread that owns the input stream; it reacts only to its callbacks.
#ifndef CORE_HTTP_HTTP_RECEIVER_H
#define CORE_HTTP_HTTP_RECEIVER_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/http.h"

namespace ZOLT {

// Most bytes a head, a chunk-size line or a trailer may take.
constexpr int32_t kHttpMaxLineBytes = 64 * 1024;
// Default bound of one response body: well above any reply of the service.
constexpr int32_t kHttpDefaultMaxBodyBytes = 16 * 1024 * 1024;

class THttpReceiver : public IHttpReceiver,
                      public IInputStreamOwner,
                      public IOutputStreamOwner,
                      public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                      public KVET::CComCoClass<THttpReceiver, &CLSID_HttpReceiver> {
 public:
  KVET_BEGIN_COM_MAP(THttpReceiver)
  KVET_COM_INTERFACE_ENTRY(IHttpReceiver)
  KVET_COM_INTERFACE_ENTRY(IInputStreamOwner)
  KVET_COM_INTERFACE_ENTRY(IOutputStreamOwner)
  KVET_END_COM_MAP()

  THttpReceiver() = default;
  THttpReceiver(const THttpReceiver&) = delete;
  THttpReceiver& operator=(const THttpReceiver&) = delete;
  void FinalRelease();

  HRESULT Init(IInputStream* input) override;
  HRESULT SetOwner(IHttpReceiverOwner* owner) override;
  HRESULT WasActivity() override;
  HRESULT SetMaxBodyBytes(int32_t bytes) override;

  HRESULT OnDataAvailable(IInputStream* stream, IUnknown* cookie) override;
  HRESULT OnClosed(IInputStream* stream, IUnknown* cookie) override;
  HRESULT OnReadyForData(IOutputStream* stream, IUnknown* cookie) override;
  HRESULT OnClosed(IOutputStream* stream, IUnknown* cookie) override;

 private:
  enum EState { kIdle = 0, kHead = 1, kChunkSize = 2, kBody = 3, kTrailer = 4, kFailed = 5 };

  int Consume(const uint8_t* data, int size);
  int ConsumeIdle(const uint8_t* data, int size);
  int ConsumeBody(const uint8_t* data, int size);
  // Appends bytes up to the end of the wanted line sequence; *done when it ended.
  int CollectLine(const uint8_t* data, int size, bool* done);
  void OnHeadCollected();
  void OnChunkSizeCollected();
  void StartBody(IHttpHeader* header, int32_t status);
  void CompleteMessage();
  // True (after failing) when n more body bytes would pass the limit.
  bool BeyondLimit(int64_t n);
  void Fail(HttpError error = HttpError_Read);
  void DropBodyOutput();
  void EmptyLine();
  int32_t LineBytes();

  IHttpReceiverOwner* m_owner = nullptr;
  KVET::CComPtr<IInputStream> m_input;
  KVET::CComPtr<IBuffer> m_line;
  KVET::CComPtr<IOutputStream> m_body;
  EState m_state = kIdle;
  int m_lineCounter = 0;
  int32_t m_contentLength = 0;
  int32_t m_chunkRemaining = 0;
  int32_t m_maxBody = kHttpDefaultMaxBodyBytes;
  int32_t m_bodyBytes = 0;  // of the current message, announced or received
  bool m_activity = false;
  bool m_chunked = false;
};

}  // namespace ZOLT

#endif  // CORE_HTTP_HTTP_RECEIVER_H
