// A fake stored-list manager (IStowbinManagerInternal) for tests of the client copy:
// fixed limits, a per-class item limit table (by class number; classes not in the
// table have no limit), a Transact recorder that keeps each batch's records as dumps
// with their kinds, and scripted Transact answers (0 once the script is used up).
// Lives on the test's stack; the copy keeps it as a raw pointer.
#ifndef TESTS_SUPPORT_FAKE_STOWBIN_MANAGER_H
#define TESTS_SUPPORT_FAKE_STOWBIN_MANAGER_H

#include <deque>
#include <map>
#include <vector>

#include "core/component/com_ptr.h"
#include "interfaces/contacts_stowbin_manager.h"
#include "tests/support/fake_object.h"
#include "tests/support/fake_stowbin_owner.h"

namespace ZoltTest {

// Plays the manager that a client copy sends its changes to. Transact takes its scripted answer
// first and files a batch only when that answer is S_OK, so batches holds the accepted calls
// alone, in call order. The name, attribute and class limits come from public fields read at each
// call, so a test can change them between two calls. The session and authorization operations
// answer E_NOTIMPL.
class TFakeStowbinManager : public IStowbinManagerInternal {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IStowbinManagerInternal,
                          static_cast<IStowbinManagerInternal*>(this)},
                         {&IID_IStowbinManager, static_cast<IStowbinManager*>(this)})
 public:
  struct SRecord {
    // Index 0 to 2 of the Transact array that the record came in.
    int32_t kind;
    bool isClass;
    std::vector<uint8_t> dump;
  };
  // One accepted Transact call. Within records the order is the classes of kind 0, its items, then
  // the same for kinds 1 and 2; classes and items hold references to the same records by kind.
  struct SBatch {
    std::vector<SRecord> records;
    bool more = false;
    bool import = false;
    std::vector<KVET::CComPtr<IStowerClass>> classes[3];
    std::vector<KVET::CComPtr<IStowerItem>> items[3];
    // Adds up the dumps alone, with no framing: records of 20 and 35 bytes give 55.
    size_t Bytes() const {
      size_t total = 0;
      for (const SRecord& record : records) total += record.dump.size();
      return total;
    }
  };

  int32_t maxNameLen = 48;
  int32_t maxClassAttributesLen = 200;
  int32_t maxItemAttributesLen = 1000;
  std::map<uint16_t, int32_t> maxItems;  // class number -> limit
  int32_t defaultMaxItems = 1000;
  std::deque<HRESULT> answers;
  std::vector<SBatch> batches;

  HRESULT Transact(int32_t classCounts[3], IStowerClass** classes[3], int32_t itemCounts[3],
                   IStowerItem** items[3], bool more, bool import) override {
    HRESULT answer = S_OK;
    // Each call uses up one answer, also when that answer is S_OK. With E_FAIL and S_OK queued,
    // the first call fails and the second is recorded.
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    // S_FALSE ends the call here too, before any record is dumped, so a refused batch leaves no
    // trace in batches.
    if (answer != S_OK) return answer;
    SBatch batch;
    batch.more = more;
    batch.import = import;
    for (int32_t k = 0; k < 3; ++k) {
      for (int32_t i = 0; i < classCounts[k]; ++i) {
        // The dump fixes the bytes as they are during this call, while the reference kept below
        // shows whatever the record becomes later.
        batch.records.push_back({k, true, TFakeStowbinOwner::DumpOf(classes[k][i])});
        batch.classes[k].push_back(classes[k][i]);
      }
      for (int32_t i = 0; i < itemCounts[k]; ++i) {
        batch.records.push_back({k, false, TFakeStowbinOwner::DumpOf(items[k][i])});
        batch.items[k].push_back(items[k][i]);
      }
    }
    batches.push_back(std::move(batch));
    return S_OK;
  }
  // Gives the score back without decay; the time has no effect.
  HRESULT ComputeFrequencyScore(double score, int32_t, double* out) override {
    *out = score;
    return S_OK;
  }
  // The table key is the low 16 bits of Data1, so 0x00010004 and 0x00000004 share one limit. A
  // class that is not in the table gets defaultMaxItems. A uuid that fails the known check gives
  // S_FALSE with 0 in the out value.
  HRESULT GetMaxItemsOfClass(const GUID& uuid, int32_t* out) override {
    if (!out) return E_POINTER;
    *out = 0;
    if (StowbinIsKnownUuid(uuid) != S_OK) return S_FALSE;
    auto found = maxItems.find(static_cast<uint16_t>(uuid.Data1 & 0xFFFF));
    *out = found == maxItems.end() ? defaultMaxItems : found->second;
    // A limit of 5 for class number 1 is reported as 4, and a limit of 0 stays 0 instead of
    // turning negative.
    if ((uuid.Data1 & 0xFFFF) == 1 && *out > 0) --*out;  // the group-order item's place
    return S_OK;
  }
  HRESULT GetMaxItemNameLen(int32_t* out) override { return Give(maxNameLen, out); }
  HRESULT GetMaxClassAttributesLen(int32_t* out) override {
    return Give(maxClassAttributesLen, out);
  }
  HRESULT GetMaxItemAttributesLen(int32_t* out) override { return Give(maxItemAttributesLen, out); }
  // Fixed at 1000; no field changes it.
  HRESULT GetMaxItemsPerGroup(int32_t* out) override { return Give(1000, out); }

  HRESULT Init(ISession*, IService*) override { return E_NOTIMPL; }
  HRESULT SetCapsFlags(uint32_t) override { return E_NOTIMPL; }
  HRESULT EnableAuthorization() override { return E_NOTIMPL; }
  HRESULT EnableInteropNames() override { return E_NOTIMPL; }
  HRESULT InitStowbin(IStowbinCache*, const char16_t*) override { return E_NOTIMPL; }
  HRESULT GetStowbin(IStowbin**) override { return E_NOTIMPL; }
  HRESULT UseStowbin() override { return E_NOTIMPL; }
  HRESULT SendAuthorizationRequest(const char16_t*, const char16_t*, const char16_t*) override {
    return E_NOTIMPL;
  }
  HRESULT AcceptAuthorizationRequest(const char16_t*) override { return E_NOTIMPL; }
  HRESULT RejectAuthorizationRequest(const char16_t*, const char16_t*, const char16_t*) override {
    return E_NOTIMPL;
  }
  HRESULT PreauthorizeUser(const char16_t*, const char16_t*, const char16_t*) override {
    return E_NOTIMPL;
  }
  HRESULT RemoveSelfFromStowbin(const char16_t*) override { return E_NOTIMPL; }
  HRESULT ReportInteraction(InteractionType, IStringList*) override { return E_NOTIMPL; }

 private:
  // A null out gives E_POINTER here, so the limit getters that pass through need no check of their
  // own.
  static HRESULT Give(int32_t value, int32_t* out) {
    if (!out) return E_POINTER;
    *out = value;
    return S_OK;
  }
};

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_FAKE_STOWBIN_MANAGER_H
