// libFuzzer target: SIP text from the service's tunnel into the SIP media library. One
// instance with a tunnel takes every input as a message from the peer "peer", through
// the library's message checks into libre; the library's answers go nowhere. Each input
// is followed by a round trip to the library's loop, and a second message of the same
// input (after the first zero byte, if any) comes from another peer. Any crash or
// read outside a buffer is a finding.
#include <dlfcn.h>
#include <stdlib.h>

#include <cstring>

#include "interfaces/media_sipx.h"

namespace {

struct TLibrary {
  sipxInitialize_Proc initialize = nullptr;
  sipxUnInitialize_Proc unInitialize = nullptr;
  sipxEventListenerAdd_Proc listen = nullptr;
  sipxConfigExternalTransportAdd_Proc addTransport = nullptr;
  sipxConfigExternalTransportHandleMessage_Proc handle = nullptr;
  sipxConfigGetLocalSipUdpPort_Proc port = nullptr;
  SIPX_INST instance = 0;
  SIPX_TRANSPORT transport = 0;
};

TLibrary g_library;

bool Drop(SIPX_TRANSPORT, const char*, int32_t, const char*, int32_t, const void*, size_t, void*) {
  return true;
}

bool Ignore(SIPX_EVENT_CATEGORY, void*, void*) { return true; }

void Stop() {
  if (g_library.instance) g_library.unInitialize(g_library.instance, true);
}

bool Start() {
#ifdef ZOLT_FUZZ_SIPXCALL
  void* library = dlopen(ZOLT_FUZZ_SIPXCALL, RTLD_NOW | RTLD_LOCAL);
  if (!library) return false;
  g_library.initialize = reinterpret_cast<sipxInitialize_Proc>(dlsym(library, "sipxInitialize"));
  g_library.unInitialize =
      reinterpret_cast<sipxUnInitialize_Proc>(dlsym(library, "sipxUnInitialize"));
  g_library.listen = reinterpret_cast<sipxEventListenerAdd_Proc>(dlsym(library, "sipxEventListenerAdd"));
  g_library.addTransport = reinterpret_cast<sipxConfigExternalTransportAdd_Proc>(
      dlsym(library, "sipxConfigExternalTransportAdd"));
  g_library.handle = reinterpret_cast<sipxConfigExternalTransportHandleMessage_Proc>(
      dlsym(library, "sipxConfigExternalTransportHandleMessage"));
  g_library.port =
      reinterpret_cast<sipxConfigGetLocalSipUdpPort_Proc>(dlsym(library, "sipxConfigGetLocalSipUdpPort"));
  if (g_library.initialize(&g_library.instance, 0, 0, -1, 30000, 4, "fuzz", "127.0.0.1", true,
                           nullptr, nullptr, nullptr) != SIPX_RESULT_SUCCESS)
    return false;
  atexit(Stop);
  g_library.listen(g_library.instance, Ignore, nullptr);
  return g_library.addTransport(g_library.instance, &g_library.transport, true, "tunnel",
                                "127.0.0.1", 0, Drop, "fuzz", nullptr) == SIPX_RESULT_SUCCESS;
#else
  return false;
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = Start();
  if (!started) return 0;
  const void* zero = std::memchr(data, 0, size);
  const size_t first = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - data) : size;
  g_library.handle(g_library.transport, "peer", 0, "127.0.0.1", 0, data, first);
  if (zero) {
    g_library.handle(g_library.transport, "other", 0, "127.0.0.1", 0, data + first + 1,
                     size - first - 1);
  }
  int32_t port = 0;
  g_library.port(g_library.instance, &port);
  return 0;
}
