/*
 * Maps handles to shared instances and to records of lines and transports, all under one mutex.
 * Lookups of lines and transports hand out copies, and a change takes effect when the whole record
 * is put back. Removing an instance also removes the lines and transports that name it and their
 * recorded arguments. The recorder is called with this mutex held and takes its own, so the lock
 * order is registry first, then recorder.
 */
#include "tests/support/sipx_standin/standin_registry.h"

#include <map>
#include <set>
#include <string>
#include <mutex>

#include "tests/support/sipx_standin/standin_recorder.h"

namespace SipxStandin {

namespace {

std::mutex g_mutex;
uintptr_t g_lastHandle = 0;
std::map<SIPX_INST, std::shared_ptr<TInstance>> g_instances;
std::map<SIPX_LINE, TLine> g_lines;
std::map<SIPX_TRANSPORT, TTransport> g_transports;
TAudio g_audio;
// A multiset, so asking twice for the same entry to fail makes its next two calls fail.
std::multiset<std::string> g_faults;

// The caller must already hold g_mutex, which is not recursive. The handle is forgotten before the
// erase, because the key dies with the map node.
template <class TMap>
void EraseOfInstance(TMap& map, SIPX_INST instance) {
  for (auto it = map.begin(); it != map.end();) {
    if (it->second.instance == instance) {
      ForgetRecorded(it->first);
      it = map.erase(it);
    } else {
      ++it;
    }
  }
}

// Copies the record of handle out of map under the lock; false when there is none.
template <class TMap, class TRecord>
bool FindIn(const TMap& map, uintptr_t handle, TRecord* record) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto found = map.find(handle);
  if (found == map.end()) return false;
  *record = found->second;
  return true;
}

// Creates the record or replaces it whole, so a caller changing one field must start from a copy
// that holds the others.
template <class TMap, class TRecord>
void PutIn(TMap& map, uintptr_t handle, const TRecord& record) {
  std::lock_guard<std::mutex> lock(g_mutex);
  map[handle] = record;
}

}  // namespace

void FailNext(const char* entry) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_faults.insert(entry);
}

bool TakeFault(const char* entry) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto found = g_faults.find(entry);
  if (found == g_faults.end()) return false;
  // Erasing by iterator removes one pending fault; erasing by name would remove all of that name.
  g_faults.erase(found);
  return true;
}

uintptr_t NewHandle() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return ++g_lastHandle;
}

void AddInstance(const std::shared_ptr<TInstance>& instance) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_instances[instance->Handle()] = instance;
}

std::shared_ptr<TInstance> FindInstance(SIPX_INST handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto found = g_instances.find(handle);
  return found == g_instances.end() ? nullptr : found->second;
}

std::shared_ptr<TInstance> TakeInstance(SIPX_INST handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto found = g_instances.find(handle);
  if (found == g_instances.end()) return nullptr;
  // This reference keeps the instance alive past the erase, so its destructor cannot run under the
  // lock here. Stopping it is left to the caller.
  std::shared_ptr<TInstance> instance = found->second;
  g_instances.erase(found);
  EraseOfInstance(g_lines, handle);
  EraseOfInstance(g_transports, handle);
  ForgetRecorded(handle);
  return instance;
}

int32_t InstanceCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return static_cast<int32_t>(g_instances.size());
}

std::vector<std::shared_ptr<TInstance>> AllInstances() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<std::shared_ptr<TInstance>> all;
  for (const auto& entry : g_instances) all.push_back(entry.second);
  return all;
}

bool AddressInUse(const std::string& address) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const auto& entry : g_instances) {
    // Address() runs under g_mutex, so it must not call back into the registry.
    if (entry.second->Address() == address) return true;
  }
  return false;
}

bool FindLine(SIPX_LINE handle, TLine* line) { return FindIn(g_lines, handle, line); }

void PutLine(SIPX_LINE handle, const TLine& line) { PutIn(g_lines, handle, line); }

bool RemoveLine(SIPX_LINE handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ForgetRecorded(handle);
  return g_lines.erase(handle) == 1;
}

bool FindTransport(SIPX_TRANSPORT handle, TTransport* transport) {
  return FindIn(g_transports, handle, transport);
}

SIPX_TRANSPORT FirstTransportOf(SIPX_INST instance) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The map is ordered by handle, so the first match is the instance's lowest transport handle.
  for (const auto& [handle, transport] : g_transports) {
    if (transport.instance == instance) return handle;
  }
  return 0;
}

void PutTransport(SIPX_TRANSPORT handle, const TTransport& transport) {
  PutIn(g_transports, handle, transport);
}

TAudio GetAudio() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_audio;
}

void PutAudio(const TAudio& audio) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_audio = audio;
}

void ClearAll() {
  std::map<SIPX_INST, std::shared_ptr<TInstance>> instances;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Instances are swapped out under the lock and stopped after it is released, so a Stop that
    // uses the registry, or waits for a thread that does, cannot deadlock. The handle counter is
    // kept, so later handles stay unique.
    instances.swap(g_instances);
    g_lines.clear();
    g_transports.clear();
  }
  for (auto& entry : instances) entry.second->Stop();
}

}  // namespace SipxStandin
