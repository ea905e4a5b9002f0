// TQelDimInputStreamServer: reads the embedded objects of an incoming direct IM from
// the direct-IM input stream: the framing "<BINARY>", per object
// "<DATA ID=\"id\" SIZE=\"n\">" with n raw bytes and "</DATA>", then "</BINARY>".
// Each object's bytes flow into the IM's stream of its id through a stream object that
// reads from this server; progress goes to the host as event 606 and the end as 612
// (posted once). Peer data is checked: SIZE must be a decimal from 0 to the framing
// bytes still expected, a tag may not pass kMaxTagBytes, stray bytes and unexpected
// tags end the reading (E_FAIL and clean-up).
//
// Ownership: made and held by the direct-IM conversation (raw link, cleared at the
// end); holds the direct-IM stream and the embeds strongly; its owner (the object
// stream reading through it) is held raw. Threads: the session's thread.
#ifndef CLIENT_CONVERSATIONS_QEL_DIM_INPUT_STREAM_SERVER_H
#define CLIENT_CONVERSATIONS_QEL_DIM_INPUT_STREAM_SERVER_H

#include <string>

#include "client/conversations/qel_dim_embeds_info.h"
#include "client/conversations/qel_dim_streams.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/net_stream.h"

namespace QELOS {

class TQelDimInputStreamServer final : public IInputStream,
                                       public IInputStreamOwner,
                                       public IQelDimInputServer,
                                       public TQelSessionSubscriber,
                                       public TQelRefCounted {
 public:
  static constexpr size_t kMaxTagBytes = 1024;
  enum EState { kWaitBinary = 0, kWaitData = 1, kObject = 2, kWaitDataEnd = 3, kFinished = 4 };

  // length: the bytes of the data part. E_POINTER for a null session, conversation,
  // stream or out.
  static HRESULT Create(TQelSession* session, IQelDimConversation* conversation,
                        IInputStream* dimStream, int64_t length, TQelDimInputStreamServer** out);
  // Collects the IM's embeds and makes a temporary stream per embed in the IM;
  // E_UNEXPECTED when it has embeds already; the first failure leaves none.
  HRESULT SetIm(TQelIm* im);
  // Becomes the direct-IM stream's owner; E_UNEXPECTED without a stream.
  HRESULT Start();
  // SetIm, then Start.
  HRESULT Start(TQelIm* im) override;
  // The IM with a reference; E_UNEXPECTED without embeds.
  HRESULT GetIm(TQelIm** out) override;
  EState State() const { return m_state; }

  // Detaches from the conversation (no events), then cleans up.
  void Abandon() override;
  void End() override { CleanUp(); }

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  // IInputStream: the current object's bytes (no more than it has left).
  HRESULT SetOwner(IInputStreamOwner* owner, IUnknown* cookie) override;
  HRESULT Read(int32_t size, uint8_t* data, int32_t* read) override;
  // IInputStreamOwner: reads what the direct-IM stream has; failures clean up.
  HRESULT OnDataAvailable(IInputStream* stream, IUnknown* cookie) override;
  HRESULT OnClosed(IInputStream* stream, IUnknown* cookie) override;

 private:
  TQelDimInputStreamServer() = default;
  ~TQelDimInputStreamServer() override = default;
  HRESULT Step();
  HRESULT ReadTag(std::u16string& tag);
  HRESULT StartData(const std::u16string& tag);
  HRESULT StartObject();
  void EndObject();
  void FireProgress();
  void CleanUp();

  IQelDimConversation* m_conversation = nullptr;
  EState m_state = kWaitBinary;
  int64_t m_framingLeft = 0;
  std::u16string m_currentId;
  int64_t m_objectLeft = 0;
  TQelPtr<IInputStream> m_stream;
  TQelPtr<TQelDimEmbedsInfo> m_embeds;
  std::string m_tag;
  IInputStreamOwner* m_owner = nullptr;
};

}  // namespace QELOS

#endif  // CLIENT_CONVERSATIONS_QEL_DIM_INPUT_STREAM_SERVER_H
