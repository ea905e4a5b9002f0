// The stand-in's process-wide state: live instances, lines and external transports by
// handle (handles count up from 1 and are never reused), and the audio settings.
//
// Threads: one lock guards the maps; instances are shared, so an entry keeps using an
// instance that another thread uninitialises meanwhile.
#ifndef TESTS_SUPPORT_SIPX_STANDIN_STANDIN_REGISTRY_H
#define TESTS_SUPPORT_SIPX_STANDIN_STANDIN_REGISTRY_H

#include <memory>
#include <string>

#include "tests/support/sipx_standin/standin_instance.h"

namespace SipxStandin {

struct TLine {
  SIPX_INST instance = 0;
  std::string url;
  bool registered = false;
};

struct TTransport {
  SIPX_INST instance = 0;
  std::string name;
  std::string localAddress;
  std::string routingId;
  SIPX_TRANSPORT_WRITE_PROC write = nullptr;
  void* userData = nullptr;
  std::string lastSource;
  std::string lastInput;
};

// The audio settings, process-wide.
struct TAudio {
  bool agc = false;
  int32_t gain = 50;
  int32_t volume[2] = {50, 50};
  bool muted = false;
  int32_t aecMode = 0;
  int32_t noiseReduction = 0;
  std::string inputDevice;  // the microphone: a WAV file
};

uintptr_t NewHandle();

// Instances.
void AddInstance(const std::shared_ptr<TInstance>& instance);
std::shared_ptr<TInstance> FindInstance(SIPX_INST handle);
// Takes the instance out, with its lines and transports; null when unknown.
std::shared_ptr<TInstance> TakeInstance(SIPX_INST handle);
int32_t InstanceCount();
// Every live instance (for process-wide events).
std::vector<std::shared_ptr<TInstance>> AllInstances();
// Whether another live instance is bound to the address.
bool AddressInUse(const std::string& address);

// Lines and transports: copies out, updates in place under the lock.
bool FindLine(SIPX_LINE handle, TLine* line);
void PutLine(SIPX_LINE handle, const TLine& line);
bool RemoveLine(SIPX_LINE handle);
bool FindTransport(SIPX_TRANSPORT handle, TTransport* transport);
// The instance's first external transport; 0 when it has none.
SIPX_TRANSPORT FirstTransportOf(SIPX_INST instance);
void PutTransport(SIPX_TRANSPORT handle, const TTransport& transport);

TAudio GetAudio();
void PutAudio(const TAudio& audio);

// Fault injection: the next call of the named entry fails (SIPX_RESULT_FAILURE).
void FailNext(const char* entry);
// True (once) when the entry's next call is to fail.
bool TakeFault(const char* entry);

// Stops and drops everything (the library is being unloaded).
void ClearAll();

}  // namespace SipxStandin

#endif  // TESTS_SUPPORT_SIPX_STANDIN_STANDIN_REGISTRY_H
