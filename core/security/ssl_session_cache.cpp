/*
 * Keeps sessions in a fixed array that is searched linearly, with every access under one mutex.
 * Each Add stamps its entry from a rising counter, and the lowest stamp marks the entry to replace
 * when no slot is free.
 */
#include "core/security/ssl_session_cache.h"

#include <string.h>

#include <mutex>

#include "runtime/alloc_string.h"

namespace ZOLT {
namespace {

struct SEntry {
  char16_t* key = nullptr;  // null: free slot
  uint64_t age = 0;
  SSslSessionInfo info;
};

struct SCache {
  std::mutex lock;
  SEntry entries[TSslSessionCache::kCapacity];
  uint64_t clock = 0;
};

SCache& Cache() {
  static SCache cache;
  return cache;
}

bool SameKey(const char16_t* a, const char16_t* b) {
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

void FreeEntry(SEntry& entry) {
  QuibFreeString(entry.key);
  entry.key = nullptr;
  explicit_bzero(&entry.info, sizeof(entry.info));
}

}  // namespace

bool TSslSessionCache::Lookup(const char16_t* key, SSslSessionInfo* out) {
  if (!key || !out) return false;
  SCache& cache = Cache();
  std::lock_guard<std::mutex> hold(cache.lock);
  for (SEntry& entry : cache.entries) {
    if (entry.key && SameKey(entry.key, key)) {
      *out = entry.info;
      return true;
    }
  }
  return false;
}

void TSslSessionCache::Add(const char16_t* key, const SSslSessionInfo& info) {
  if (!key) return;
  SCache& cache = Cache();
  std::lock_guard<std::mutex> hold(cache.lock);
  SEntry* slot = nullptr;
  for (SEntry& entry : cache.entries) {
    if (entry.key && SameKey(entry.key, key)) {
      slot = &entry;
      break;
    }
    // Prefers the first free slot, otherwise the lowest age: with ages 7, 3 and 5 the second entry
    // is taken. The loop continues past a free slot because the key may still turn up later.
    if (!slot || (slot->key && (!entry.key || entry.age < slot->age))) slot = &entry;
  }
  if (!slot->key || !SameKey(slot->key, key)) {
    FreeEntry(*slot);
    slot->key = QuibAllocString(key);
    // The slot is left free, and the entry it held is already gone.
    if (!slot->key) return;
  }
  slot->info = info;
  // Lookup does not touch the age, so replacement follows the last Add, not the last use.
  slot->age = ++cache.clock;
}

void TSslSessionCache::Clear() {
  SCache& cache = Cache();
  std::lock_guard<std::mutex> hold(cache.lock);
  for (SEntry& entry : cache.entries) FreeEntry(entry);
}

}  // namespace ZOLT
