// The session's registries of IM and chat conversations, the IM channel it holds and
// the route of that channel's events, and the kept away message. One
// instance per session, made on first use and freed when the session goes.
//
// Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_CONVERSATIONS_H
#define CLIENT_SESSION_QEL_CONVERSATIONS_H

#include <utility>
#include <vector>

#include "client/session/qel_object.h"
#include "interfaces/messaging_im_channel.h"
#include "interfaces/qel_conversation.h"
#include "runtime/bstr.h"

namespace QELOS {

class TQelSession;
class TQelIm;
class TQelImSession;

// The session's IM-channel listener: hands each event to the conversation of the peer
// (an incoming IM from a new, not ignored sender makes one). Counted with the session.
class TQelImRoute : public IImChannelListener {
 public:
  explicit TQelImRoute(TQelSession* session) : m_session(session) {}
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  HRESULT OnMessageReceived(IImChannel* channel, IUser* sender, IIm* im) override;
  HRESULT OnClientError(IImChannel* channel, const char16_t* name, const tagKemoCookie& cookie,
                        ClientErrorCode code, IBuffer* data) override;
  HRESULT OnInputStateChange(IImChannel* channel, const char16_t* name, InputState state) override;
  HRESULT OnHostAck(IImChannel* channel, const char16_t* name, IUnknown* context) override;
  HRESULT OnHostError(IImChannel* channel, const char16_t* name, IUnknown* context,
                      IError* error) override;
  HRESULT OnSessionEnded(IImChannel* channel, const char16_t* name) override;

 private:
  TQelSession* m_session;
};

struct TQelConversations {
  explicit TQelConversations(TQelSession* session) : route(session) {}
  ~TQelConversations();
  TQelConversations(const TQelConversations&) = delete;
  TQelConversations& operator=(const TQelConversations&) = delete;

  TQelImRoute route;
  TQelPtr<IImChannel> channel;
  // IM conversations by normalised peer name, in registration order (raw).
  std::vector<std::pair<QUIB::TBstr, TQelImSession*>> ims;
  // Chat conversations, in registration order (raw).
  std::vector<TQelImSession*> chats;
  // The kept away message (one reference) and whether going idle set it.
  TQelIm* away = nullptr;
  bool idleAway = false;
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_CONVERSATIONS_H
