// Pointer map and array against the standard containers.
#include <benchmark/benchmark.h>

#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/ptr_array.h"
#include "runtime/ptr_list.h"
#include "runtime/ptr_map.h"

namespace {

// Makes a pointer out of a plain number. The containers only store and compare such pointers;
// nothing here dereferences them. P(0) is null, so entry 0 has a null value and a hit must be told
// from the result of Lookup.
void* P(uintptr_t v) { return reinterpret_cast<void*>(v); }

// Keys spread like heap addresses: 16-byte aligned.
uintptr_t Key(int64_t i) { return 0x10000 + static_cast<uintptr_t>(i) * 16; }

void BM_PtrMapInsert(benchmark::State& state) {
  for (auto _ : state) {
    // Starts empty in each pass, so growing the map and destroying it are both timed.
    QUIB::TPtrFromPtrMap map;
    for (int64_t i = 0; i < state.range(0); ++i) map.SetAt(P(Key(i)), P(i));
    benchmark::DoNotOptimize(map.GetCount());
  }
  // Counts entries rather than passes, which makes the rates of the different sizes comparable.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PtrMapInsert_Baseline_StdMap(benchmark::State& state) {
  for (auto _ : state) {
    std::unordered_map<void*, void*> map;
    for (int64_t i = 0; i < state.range(0); ++i) map[P(Key(i))] = P(i);
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PtrMapLookup(benchmark::State& state) {
  QUIB::TPtrFromPtrMap map;
  // Filled before timing begins with the same keys that are asked for later, so every lookup is a
  // hit.
  for (int64_t i = 0; i < state.range(0); ++i) map.SetAt(P(Key(i)), P(i));
  for (auto _ : state) {
    for (int64_t i = 0; i < state.range(0); ++i) {
      // Only an output slot for Lookup; it is not read afterwards.
      void* value;
      benchmark::DoNotOptimize(map.Lookup(P(Key(i)), value));
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PtrMapLookup_Baseline_StdMap(benchmark::State& state) {
  std::unordered_map<void*, void*> map;
  for (int64_t i = 0; i < state.range(0); ++i) map[P(Key(i))] = P(i);
  for (auto _ : state) {
    for (int64_t i = 0; i < state.range(0); ++i) benchmark::DoNotOptimize(map.find(P(Key(i))));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Fill, then erase every entry (the map shrinks on the way down).
void BM_PtrMapErase(benchmark::State& state) {
  for (auto _ : state) {
    // Leaves the fill out of the timing. Pausing and resuming cost something themselves, which
    // weighs most on the 10-entry run.
    state.PauseTiming();
    QUIB::TPtrFromPtrMap map;
    for (int64_t i = 0; i < state.range(0); ++i) map.SetAt(P(Key(i)), P(i));
    state.ResumeTiming();
    // Keys go in the order they were inserted, and the map is empty by the time it is destroyed
    // inside the timed part.
    for (int64_t i = 0; i < state.range(0); ++i) map.RemoveKey(P(Key(i)));
    benchmark::DoNotOptimize(map.GetCount());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PtrMapErase_Baseline_StdMap(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::unordered_map<void*, void*> map;
    for (int64_t i = 0; i < state.range(0); ++i) map[P(Key(i))] = P(i);
    state.ResumeTiming();
    for (int64_t i = 0; i < state.range(0); ++i) map.erase(P(Key(i)));
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Screen-name keys: the map folds case and spaces itself; the baseline is handed keys
// already in normal form.
std::u16string ScreenName(int64_t i, bool display) {
  std::u16string name = display ? u"Buddy " : u"buddy";
  // Digits are appended lowest first, so 123 gives "Buddy 321" or "buddy321", and 0 adds no digit
  // at all. Names stay distinct because the last digit appended is never 0: 1 gives "1" and 10
  // gives "01".
  for (int64_t v = i; v; v /= 10) name += static_cast<char16_t>(u'0' + v % 10);
  return name;
}

void BM_ScreenNameMapLookup(benchmark::State& state) {
  QUIB::TPtrFromBstrMapT<QUIB::TBstrCompNTraits> map;
  std::vector<std::u16string> asked;
  for (int64_t i = 0; i < state.range(0); ++i) {
    // The temporary name lives until the end of this statement, so its characters are valid for
    // the whole SetAt call.
    map.SetAt(const_cast<char16_t*>(ScreenName(i, true).c_str()), P(i));
    // Stored as "Buddy 7" but asked for as "buddy7", so a hit depends on the map's own folding.
    // The names are built ahead of the loop to keep string building out of the timing.
    asked.push_back(ScreenName(i, false));
  }
  for (auto _ : state) {
    for (const auto& name : asked) {
      void* value;
      benchmark::DoNotOptimize(map.Lookup(const_cast<char16_t*>(name.c_str()), value));
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ScreenNameMapLookup_Baseline_StdMap(benchmark::State& state) {
  std::unordered_map<std::u16string, void*> map;
  std::vector<std::u16string> asked;
  for (int64_t i = 0; i < state.range(0); ++i) {
    // Stored and asked keys are spelled alike here, so the standard map hashes and compares them
    // with no folding step.
    map[ScreenName(i, false)] = P(i);
    asked.push_back(ScreenName(i, false));
  }
  for (auto _ : state) {
    for (const auto& name : asked) benchmark::DoNotOptimize(map.find(name));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PtrArrayAdd(benchmark::State& state) {
  for (auto _ : state) {
    // Neither this array nor the baseline vector is given a size up front, so both include the
    // cost of regrowth.
    QUIB::TPtrArray array;
    for (int64_t i = 0; i < state.range(0); ++i) array.Add(P(i));
    benchmark::DoNotOptimize(array.GetData());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PtrArrayAdd_Baseline_StdVector(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<void*> array;
    for (int64_t i = 0; i < state.range(0); ++i) array.push_back(P(i));
    benchmark::DoNotOptimize(array.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A queue of range(0) entries turned over: each step adds at the tail and removes the
// head, so nodes are reused from the blocks.
void BM_PtrListChurn(benchmark::State& state) {
  QUIB::TPtrList list(10);
  // The list is filled before the loop, and each pass adds one and removes one, so the length
  // returns to range(0). Adding first means it never runs empty, even with a single entry.
  for (int64_t i = 0; i < state.range(0); ++i) list.AddTail(P(i));
  for (auto _ : state) {
    list.AddTail(P(1));
    benchmark::DoNotOptimize(list.RemoveHead());
  }
  // One item is one turn of the queue, an add together with a removal.
  state.SetItemsProcessed(state.iterations());
}

void BM_PtrListChurn_Baseline_StdList(benchmark::State& state) {
  std::list<void*> list;
  for (int64_t i = 0; i < state.range(0); ++i) list.push_back(P(i));
  for (auto _ : state) {
    list.push_back(P(1));
    // pop_front() returns nothing, so the head is read beforehand to match RemoveHead, which hands
    // back its value.
    benchmark::DoNotOptimize(list.front());
    list.pop_front();
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// One entry against a thousand shows whether a turn costs more when the queue is long.
BENCHMARK(BM_PtrListChurn)->Arg(1)->Arg(1000);
BENCHMARK(BM_PtrListChurn_Baseline_StdList)->Arg(1)->Arg(1000);
// Runs at 10, 100, 1000, 10000 and 100000 entries.
BENCHMARK(BM_PtrMapInsert)->RangeMultiplier(10)->Range(10, 100000);
BENCHMARK(BM_PtrMapInsert_Baseline_StdMap)->RangeMultiplier(10)->Range(10, 100000);
BENCHMARK(BM_PtrMapLookup)->RangeMultiplier(10)->Range(10, 100000);
BENCHMARK(BM_PtrMapLookup_Baseline_StdMap)->RangeMultiplier(10)->Range(10, 100000);
BENCHMARK(BM_PtrMapErase)->RangeMultiplier(10)->Range(10, 100000);
BENCHMARK(BM_PtrMapErase_Baseline_StdMap)->RangeMultiplier(10)->Range(10, 100000);
// The library steps through powers of the multiplier between the two bounds and adds the bounds
// themselves, so this runs at 10, 100, 10000 and 100000.
BENCHMARK(BM_ScreenNameMapLookup)->RangeMultiplier(100)->Range(10, 100000);
BENCHMARK(BM_ScreenNameMapLookup_Baseline_StdMap)->RangeMultiplier(100)->Range(10, 100000);
BENCHMARK(BM_PtrArrayAdd)->RangeMultiplier(10)->Range(10, 100000);
BENCHMARK(BM_PtrArrayAdd_Baseline_StdVector)->RangeMultiplier(10)->Range(10, 100000);
