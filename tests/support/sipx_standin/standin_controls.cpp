// The stand-in's test controls (sipx_standin_controls.h) and its unload hook.
#include <cstdio>
#include <cstring>

#include "tests/support/sipx_standin/sipx_standin_controls.h"
#include "tests/support/sipx_standin/standin_calls.h"
#include "tests/support/sipx_standin/standin_media.h"
#include "tests/support/sipx_standin/standin_recorder.h"
#include "tests/support/sipx_standin/standin_registry.h"

#define ZOLT_SIPX_STANDIN_CONTROL extern "C" __attribute__((visibility("default")))

ZOLT_SIPX_STANDIN_CONTROL SIPX_RESULT ZoltSipxStandinPostEvent(SIPX_INST instance,
                                                               SIPX_EVENT_CATEGORY category,
                                                               const void* record) {
  const auto found = SipxStandin::FindInstance(instance);
  // An unknown handle and a record that Post turns down give the same result, so a test cannot
  // tell the two apart.
  if (!found || !found->Post(category, record)) return SIPX_RESULT_INVALID_ARGS;
  return SIPX_RESULT_SUCCESS;
}

ZOLT_SIPX_STANDIN_CONTROL SIPX_RESULT ZoltSipxStandinRecorded(uintptr_t handle, const char* entry,
                                                              char* text, size_t length) {
  std::string recorded;
  if (!entry || !text || length == 0) return SIPX_RESULT_INVALID_ARGS;
  // Emptied before the lookup, so that after a failure the buffer holds an empty text and not old
  // bytes.
  text[0] = '\0';
  if (!SipxStandin::Recorded(handle, entry, &recorded)) return SIPX_RESULT_FAILURE;
  std::snprintf(text, length, "%s", recorded.c_str());
  // The closing NUL needs room too, so an equal size is already too small: 4 characters fit a
  // buffer of 5, but a buffer of 4 receives the first 3 and the insufficient-buffer result.
  return recorded.size() < length ? SIPX_RESULT_SUCCESS : SIPX_RESULT_INSUFFICIENT_BUFFER;
}

ZOLT_SIPX_STANDIN_CONTROL SIPX_RESULT ZoltSipxStandinAddContact(SIPX_INST instance,
                                                                SIPX_CONTACT_TYPE type,
                                                                const char* address, int32_t port,
                                                                SIPX_CONTACT_ID* id) {
  // The contact is plain UDP and belongs to no external transport, so its last two texts stay
  // empty; sipxConfigExternalTransportAdd fills them with the transport's name and routing id.
  const auto found = SipxStandin::FindInstance(instance);
  if (!found || !address || !id ||
      (type != CONTACT_LOCAL && type != CONTACT_NAT_MAPPED && type != CONTACT_RELAY))
    return SIPX_RESULT_INVALID_ARGS;
  *id = found->AddContact(type, TRANSPORT_UDP, address, port, "", "");
  return SIPX_RESULT_SUCCESS;
}

ZOLT_SIPX_STANDIN_CONTROL SIPX_RESULT ZoltSipxStandinTransportWrite(SIPX_TRANSPORT transport,
                                                                    const char* destination,
                                                                    const void* data,
                                                                    size_t length) {
  SipxStandin::TTransport found;
  // Null data is accepted only together with a zero length.
  if (!SipxStandin::FindTransport(transport, &found) || !destination || (!data && length))
    return SIPX_RESULT_INVALID_ARGS;
  const auto instance = SipxStandin::FindInstance(found.instance);
  // The bytes are copied into a string here, so the caller may reuse its buffer after the return.
  // The callback and its user data are the ones registered with the transport.
  if (!instance ||
      !instance->PostWrite(found.write, transport, destination, found.localAddress,
                           std::string(static_cast<const char*>(data), length), found.userData))
    return SIPX_RESULT_FAILURE;
  return SIPX_RESULT_SUCCESS;
}

ZOLT_SIPX_STANDIN_CONTROL SIPX_RESULT ZoltSipxStandinTransportInput(SIPX_TRANSPORT transport,
                                                                    char* source,
                                                                    size_t sourceLength,
                                                                    void* data, size_t length,
                                                                    size_t* copied) {
  // Reads what sipxConfigExternalTransportHandleMessage last stored for the transport. Nothing is
  // consumed, so a second read without new input gives the same message.
  SipxStandin::TTransport found;
  if (!SipxStandin::FindTransport(transport, &found) || !source || !sourceLength || !copied ||
      (!data && length))
    return SIPX_RESULT_INVALID_ARGS;
  // Source and data are both cut to fit and the result is still success. The count is what was
  // copied, not the full size: a 10-byte message read with a length of 4 reports 4.
  std::snprintf(source, sourceLength, "%s", found.lastSource.c_str());
  *copied = found.lastInput.size() < length ? found.lastInput.size() : length;
  // Skipped for zero bytes, because data may then be null.
  if (*copied) std::memcpy(data, found.lastInput.data(), *copied);
  return SIPX_RESULT_SUCCESS;
}

ZOLT_SIPX_STANDIN_CONTROL SIPX_RESULT ZoltSipxStandinFailNext(const char* entry) {
  if (!entry || !*entry) return SIPX_RESULT_INVALID_ARGS;
  // The name has to equal the entry's __func__, and the fault is taken only by entries that ask
  // for it, as those with ZOLT_SIPX_SCRIPTED_FAULT do.
  SipxStandin::FailNext(entry);
  return SIPX_RESULT_SUCCESS;
}

ZOLT_SIPX_STANDIN_CONTROL SIPX_RESULT ZoltSipxStandinRefuseCalls(SIPX_INST instance,
                                                                 int32_t cause) {
  if (!SipxStandin::FindInstance(instance)) return SIPX_RESULT_INVALID_ARGS;
  SipxStandin::SetRefusal(instance, cause);
  return SIPX_RESULT_SUCCESS;
}

ZOLT_SIPX_STANDIN_CONTROL SIPX_RESULT ZoltSipxStandinSetSpeaker(SIPX_INST instance,
                                                                const char* path) {
  if (!SipxStandin::FindInstance(instance)) return SIPX_RESULT_INVALID_ARGS;
  return SipxStandin::SetSpeakerFile(instance, path) ? SIPX_RESULT_SUCCESS : SIPX_RESULT_FAILURE;
}

ZOLT_SIPX_STANDIN_CONTROL void ZoltSipxStandinSetMediaPace(int32_t microseconds) {
  SipxStandin::SetMediaPace(microseconds);
}

ZOLT_SIPX_STANDIN_CONTROL int32_t ZoltSipxStandinCallCount(SIPX_INST instance) {
  return SipxStandin::CallCountOf(instance);
}

ZOLT_SIPX_STANDIN_CONTROL SIPX_RESULT ZoltSipxStandinPublication(size_t index, char* text,
                                                                 size_t length) {
  std::string published;
  if (!text || length == 0) return SIPX_RESULT_INVALID_ARGS;
  text[0] = '\0';
  if (!SipxStandin::PublicationAt(index, &published)) return SIPX_RESULT_FAILURE;
  std::snprintf(text, length, "%s", published.c_str());
  // A cut document has its own result, so a test walking the indexes does not mistake it for the
  // end of the list.
  return published.size() < length ? SIPX_RESULT_SUCCESS : SIPX_RESULT_INSUFFICIENT_BUFFER;
}

ZOLT_SIPX_STANDIN_CONTROL int32_t ZoltSipxStandinInstanceCount(void) {
  return SipxStandin::InstanceCount();
}

// Before the library is unmapped: no event thread may outlive it, and the log closes.
__attribute__((destructor)) static void ZoltSipxStandinUnload() {
  // Instances go first: their event threads handle messages that use the call tables, so the
  // tables are dropped once no such thread can fill them again. The log closes last, so the
  // earlier steps can still write to it.
  SipxStandin::ClearAll();
  SipxStandin::ForgetAllCalls();
  SipxStandin::StopMediaThread();
  SipxStandin::SetLogFile(nullptr);
}
