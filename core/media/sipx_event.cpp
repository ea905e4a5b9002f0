/*
 * Carries library reports and outgoing tunnel messages over to the agent's queue. Each procedure
 * builds an event that owns copies of the data, and Post queues it only if every copy succeeded.
 * Dispatch later hands the copy to the agent, and the event's destructor frees it. The library's
 * own memory is not touched once the procedure has returned.
 */
#include "core/media/sipx_event.h"

#include <string.h>

#include "core/net/kemo.h"
#include "interfaces/dwem_api.h"
#include "runtime/memory.h"
#include "runtime/message_queue.h"

namespace ZOLT {

namespace {

// An owned copy of length bytes and a terminating 0 (so texts stay terminated); null
// for null. ok turns false when memory runs out.
const char* CopyBytes(const char* bytes, size_t length, bool* ok) {
  if (!bytes) return nullptr;
  // The extra byte holds the terminator, so 5 bytes of content take 6, and empty content still
  // gives a non-null copy.
  char* copy = static_cast<char*>(QuibMemAlloc(length + 1));
  if (!copy) {
    *ok = false;
    return nullptr;
  }
  memcpy(copy, bytes, length);
  copy[length] = '\0';
  return copy;
}

const char* CopyText(const char* text, bool* ok) {
  return text ? CopyBytes(text, strlen(text), ok) : nullptr;
}

void FreeCopy(const char* copy) { QuibMemFree(const_cast<char*>(copy)); }

// The owned copies inside each kind of record.
void OwnCopies(SIPX_CALLSTATE_INFO&, bool*) {}
// These kinds are copied by value alone, with no field to own; their FreeCopies overloads are
// empty to match.
void OwnCopies(SIPX_LINESTATE_INFO&, bool*) {}
void OwnCopies(SIPX_CONFIG_INFO&, bool*) {}
void OwnCopies(SIPX_MEDIA_INFO&, bool*) {}
// Every copied field is overwritten, with null if its copy failed, so the destructor never frees a
// pointer that belongs to the library.
void OwnCopies(SIPX_INFO_INFO& info, bool* ok) {
  info.fromUrl = CopyText(info.fromUrl, ok);
  info.userAgent = CopyText(info.userAgent, ok);
  info.contentType = CopyText(info.contentType, ok);
  info.content = CopyBytes(info.content, info.contentLength, ok);
}
void OwnCopies(SIPX_SUBSTATUS_INFO& info, bool* ok) {
  info.subscriptionServerUserAgent = CopyText(info.subscriptionServerUserAgent, ok);
}
void OwnCopies(SIPX_NOTIFY_INFO& info, bool* ok) {
  info.notifierUserAgent = CopyText(info.notifierUserAgent, ok);
  info.contentType = CopyText(info.contentType, ok);
  info.content = CopyBytes(info.content, info.contentLength, ok);
}

void FreeCopies(SIPX_CALLSTATE_INFO&) {}
void FreeCopies(SIPX_LINESTATE_INFO&) {}
void FreeCopies(SIPX_CONFIG_INFO&) {}
void FreeCopies(SIPX_MEDIA_INFO&) {}
// Must name the same fields as OwnCopies: one missing here leaks, and one missing there would free
// the library's memory.
void FreeCopies(SIPX_INFO_INFO& info) {
  FreeCopy(info.fromUrl);
  FreeCopy(info.userAgent);
  FreeCopy(info.contentType);
  FreeCopy(info.content);
}
void FreeCopies(SIPX_SUBSTATUS_INFO& info) { FreeCopy(info.subscriptionServerUserAgent); }
void FreeCopies(SIPX_NOTIFY_INFO& info) {
  FreeCopy(info.notifierUserAgent);
  FreeCopy(info.contentType);
  FreeCopy(info.content);
}

// This plain overload is preferred to the template, so line state reports pass through the queue
// and end here.
void Deliver(TRtavAgentImplSipX*, const SIPX_LINESTATE_INFO&) {}
template <class TInfo>
void Deliver(TRtavAgentImplSipX* agent, const TInfo& info) {
  agent->Event(info);
}

// Posts a made event to the agent's queue; the maker's reference is dropped either way.
template <class TEvent>
bool Post(TEvent* event, void* queue) {
  // The outcome is kept in a local because the event may be gone after Release. An event with a
  // failed copy is refused before it gets to the queue.
  if (!event) return false;
  event->AddRef();
  const bool posted = event->Complete() && DwemPostMessage2(queue, event) == S_OK;
  event->Release();
  return posted;
}

template <class TInfo>
bool PostRecord(TRtavAgentImplSipX* agent, const void* record) {
  // The cast trusts the caller to pair TInfo with the record's real type; the switch in
  // SipXEventProc sets that pairing.
  return Post(new TSipXRecordEvent<TInfo>(agent, *static_cast<const TInfo*>(record)),
              agent->MessageQueue());
}

}  // namespace

template <class TInfo>
TSipXRecordEvent<TInfo>::TSipXRecordEvent(TRtavAgentImplSipX* agent, const TInfo& info)
    : TSipXEvent(agent), m_info(info) {
  // Until this call m_info still holds the library's pointers. m_complete is already true by its
  // initializer and can only be turned false here.
  OwnCopies(m_info, &m_complete);
}

template <class TInfo>
TSipXRecordEvent<TInfo>::~TSipXRecordEvent() {
  FreeCopies(m_info);
}

template <class TInfo>
HRESULT TSipXRecordEvent<TInfo>::Dispatch() {
  Deliver(m_target, m_info);
  return S_OK;
}

// ok is not kept, since Complete judges by the pointers: null data with a length above 0 means a
// failed copy. A null destination becomes an empty text.
TSipXSendMsgEvent::TSipXSendMsgEvent(TRtavAgentImplSipX* agent, const char* destination,
                                     const void* data, size_t length)
    : TSipXEvent(agent), m_length(length) {
  bool ok = true;
  m_destination = const_cast<char*>(CopyText(destination ? destination : "", &ok));
  m_data = reinterpret_cast<uint8_t*>(
      const_cast<char*>(CopyBytes(static_cast<const char*>(data), data ? length : 0, &ok)));
}

TSipXSendMsgEvent::~TSipXSendMsgEvent() {
  QuibMemFree(m_destination);
  QuibMemFree(m_data);
}

HRESULT TSipXSendMsgEvent::Dispatch() {
  const QUIB::TBstr name =
      TRtavAgentImplSipX::UnescapeSipUsername(QUIB::TBstr(m_destination, u"utf-8"));
  // CreateBuffer takes a signed 32-bit length, and 0x80000000 would turn negative in the cast.
  if (m_length > 0x7FFFFFFF) return E_INVALIDARG;
  KVET::CComPtr<IBuffer> buffer;
  HRESULT hr = CreateBuffer(static_cast<int32_t>(m_length), m_data, &buffer);
  // Success without a buffer is also treated as a failure, so SendSipMessage gets a real one.
  if (hr < 0 || !buffer) return hr < 0 ? hr : E_FAIL;
  return m_target->SendSipMessage(name.GetString(), buffer);
}

bool SipXEventProc(SIPX_EVENT_CATEGORY category, void* info, void* userData) {
  auto* agent = static_cast<TRtavAgentImplSipX*>(userData);
  if (!agent || !info) return true;
  switch (category) {
    // The result of posting is ignored in all these cases: a report that can't be copied or queued
    // is dropped, and the library still gets true.
    case EVENT_CATEGORY_CALLSTATE: PostRecord<SIPX_CALLSTATE_INFO>(agent, info); break;
    case EVENT_CATEGORY_LINESTATE: PostRecord<SIPX_LINESTATE_INFO>(agent, info); break;
    case EVENT_CATEGORY_INFO: PostRecord<SIPX_INFO_INFO>(agent, info); break;
    case EVENT_CATEGORY_SUB_STATUS: PostRecord<SIPX_SUBSTATUS_INFO>(agent, info); break;
    case EVENT_CATEGORY_NOTIFY: PostRecord<SIPX_NOTIFY_INFO>(agent, info); break;
    case EVENT_CATEGORY_CONFIG: PostRecord<SIPX_CONFIG_INFO>(agent, info); break;
    case EVENT_CATEGORY_MEDIA: PostRecord<SIPX_MEDIA_INFO>(agent, info); break;
    default: break;  // INFO status, security and unknown reports are not used
  }
  return true;
}

bool SipXWriteCallbackProc(SIPX_TRANSPORT, const char* destination, int32_t, const char*,
                           int32_t, const void* data, size_t length, void* userData) {
  auto* agent = static_cast<TRtavAgentImplSipX*>(userData);
  // Null data is accepted only with length 0, which makes an empty message.
  if (!agent || !destination || (!data && length)) return false;
  return Post(new TSipXSendMsgEvent(agent, destination, data, length), agent->MessageQueue());
}

HRESULT PostSipXConfigEvent(TRtavAgentImplSipX* agent, SIPX_CONFIG_EVENT event) {
  SIPX_CONFIG_INFO info = {sizeof info, event, 0};
  // Uses the calling thread's queue, not the agent's as the other paths do, so the event is
  // dispatched wherever that queue is served.
  return Post(new TSipXRecordEvent<SIPX_CONFIG_INFO>(agent, info), QuibGetMessageQueue())
             ? S_OK
             : E_FAIL;
}

}  // namespace ZOLT
