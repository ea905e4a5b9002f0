// TQelDimOutputStreamServer: writes the embedded objects of an outgoing direct IM to
// the direct-IM output stream in the framing the input server reads ("<BINARY>", per
// object "<DATA ID=\"id\" SIZE=\"n\">", its bytes and "</DATA>", then "</BINARY>"),
// the objects in the order of the IMG tags. Each object's bytes come from the IM's
// stream of its id through a stream object writing into this server; progress goes to
// the host as event 607 and the end as 613 (posted once). An object of 2 GiB or more
// cannot be framed and fails with E_FAIL.
//
// Ownership: made and held by the direct-IM conversation (raw link, cleared at the
// end); holds the direct-IM stream and the embeds strongly; its owner (the object
// stream writing through it) is held raw. Threads: the session's thread; after the
// last byte of an object it goes on through a message posted to that thread's queue.
#ifndef CLIENT_CONVERSATIONS_QEL_DIM_OUTPUT_STREAM_SERVER_H
#define CLIENT_CONVERSATIONS_QEL_DIM_OUTPUT_STREAM_SERVER_H

#include <string>

#include "client/conversations/qel_dim_embeds_info.h"
#include "client/conversations/qel_dim_streams.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/net_stream.h"

namespace QELOS {

class TQelDimOutputStreamServer final : public IOutputStream,
                                        public IOutputStreamOwner,
                                        public IQelDimOutputServer,
                                        public TQelSessionSubscriber,
                                        public TQelRefCounted {
 public:
  static constexpr int32_t kMaxPiece = 1024;
  enum EState {
    kNothingWritten = 0,
    kHeaderDue = 1,
    kWritingFraming = 2,
    kObject = 3,
    kObjectDone = 4,
    kEndDue = 5,
    kWritingTail = 6,
    kFinished = 7
  };

  // E_POINTER for a null session, conversation, IM or out; the embeds' failure.
  static HRESULT Create(TQelSession* session, IQelDimConversation* conversation, TQelIm* im,
                        TQelDimOutputStreamServer** out);
  // The bytes of the data part to announce: 0 without objects; E_UNEXPECTED without
  // embeds; E_FAIL for an id without a stream or an object of 2 GiB or more.
  HRESULT GetTotalLen(int64_t* out) override;
  // Keeps the stream and becomes its owner (its SetOwner result); E_POINTER for null.
  HRESULT Start(IOutputStream* dimStream) override;
  EState State() const { return m_state; }

  // Detaches from the conversation (no events), then cleans up.
  void Abandon() override;
  void End() override { CleanUp(); }

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  // IOutputStream: the current object's bytes (no more than it has left).
  HRESULT SetOwner(IOutputStreamOwner* owner, IUnknown* cookie) override;
  HRESULT Write(int32_t size, const uint8_t* data, int32_t* written) override;
  // IOutputStreamOwner: runs the writer; failures clean up.
  HRESULT OnReadyForData(IOutputStream* stream, IUnknown* cookie) override;
  HRESULT OnClosed(IOutputStream* stream, IUnknown* cookie) override;

 private:
  TQelDimOutputStreamServer() = default;
  ~TQelDimOutputStreamServer() override = default;
  HRESULT Run();
  HRESULT Flush(bool* done);
  HRESULT AppendHeader();
  HRESULT StartObject();
  void EndObject();
  void FireProgress();
  HRESULT PostContinue();
  void CleanUp();

  IQelDimConversation* m_conversation = nullptr;
  EState m_state = kNothingWritten;
  int32_t m_index = 0;
  int64_t m_objectLeft = 0;
  TQelPtr<IOutputStream> m_stream;
  TQelPtr<TQelDimEmbedsInfo> m_embeds;
  std::string m_framing;
  size_t m_framingPos = 0;
  IOutputStreamOwner* m_owner = nullptr;
};

}  // namespace QELOS

#endif  // CLIENT_CONVERSATIONS_QEL_DIM_OUTPUT_STREAM_SERVER_H
