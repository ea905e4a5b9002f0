// The SIP media library's reports on their way to the engine's thread. EventProc and
// WriteCallbackProc run on the library's threads: they copy the report into a
// TSipXEvent (a message object holding a reference to the engine agent; the texts and
// content the record points to are copied into memory the event owns) and post it to
// the engine agent's queue, where its dispatch hands the copy to the agent.
//
// Threads: the two procedures on any thread; Dispatch on the engine's thread.
#ifndef CORE_MEDIA_SIPX_EVENT_H
#define CORE_MEDIA_SIPX_EVENT_H

#include "core/component/event_message.h"
#include "core/media/rtav_agent_impl_sipx.h"

namespace ZOLT {

class TSipXEvent : public KVET::TEventMessage<TRtavAgentImplSipX> {
 public:
  explicit TSipXEvent(TRtavAgentImplSipX* agent) : TEventMessage(agent) {}
};

// A copied event record of one category; its pointer fields point at owned copies
// (null stays null).
template <class TInfo>
class TSipXRecordEvent : public TSipXEvent {
 public:
  TSipXRecordEvent(TRtavAgentImplSipX* agent, const TInfo& info);
  ~TSipXRecordEvent() override;
  // False when a copy could not be allocated.
  bool Complete() const { return m_complete; }
  HRESULT Dispatch() override;

 private:
  TInfo m_info;
  bool m_complete = true;
};

// An outgoing message of the tunnel transport: the destination (the peer's escaped SIP
// user) and the bytes, owned copies.
class TSipXSendMsgEvent : public TSipXEvent {
 public:
  TSipXSendMsgEvent(TRtavAgentImplSipX* agent, const char* destination, const void* data,
                    size_t length);
  ~TSipXSendMsgEvent() override;
  bool Complete() const { return m_destination && (m_data || m_length == 0); }
  HRESULT Dispatch() override;

 private:
  char* m_destination = nullptr;
  uint8_t* m_data = nullptr;
  size_t m_length = 0;
};

// The event procedure given to sipxEventListenerAdd (user data: the engine agent).
// Always true.
bool SipXEventProc(SIPX_EVENT_CATEGORY category, void* info, void* userData);
// The write procedure of the external "tunnel" transport (user data: the engine agent):
// true when the message was posted.
bool SipXWriteCallbackProc(SIPX_TRANSPORT transport, const char* destination,
                           int32_t destinationPort, const char* localAddress, int32_t localPort,
                           const void* data, size_t length, void* userData);
// Posts a configuration event for the agent to the calling thread's queue.
HRESULT PostSipXConfigEvent(TRtavAgentImplSipX* agent, SIPX_CONFIG_EVENT event);

}  // namespace ZOLT

#endif  // CORE_MEDIA_SIPX_EVENT_H
