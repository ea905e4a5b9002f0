// Test doubles that implement component interfaces: ZOLT_TEST_FAKE_UNKNOWN(...) gives a
// class QueryInterface over the listed {iid, interface pointer} pairs and a reference
// count that never deletes (the double lives on the test's stack or in a fixture), so
// a test can also check that code gave back every reference it took.
#ifndef TESTS_SUPPORT_FAKE_OBJECT_H
#define TESTS_SUPPORT_FAKE_OBJECT_H

#include <initializer_list>

#include "interfaces/unknown.h"

namespace ZoltTest {

struct SAnswer {
  const GUID* iid;
  IUnknown* part;
};

// Answers iid from the pairs (IID_IUnknown with the first part).
inline HRESULT AnswerFrom(const GUID& iid, void** out, std::initializer_list<SAnswer> answers) {
  if (!out) return E_POINTER;
  *out = nullptr;
  for (const SAnswer& answer : answers) {
    if (IsEqualGUID(iid, *answer.iid) || IsEqualGUID(iid, IID_IUnknown)) {
      answer.part->AddRef();
      *out = answer.part;
      return S_OK;
    }
  }
  return E_NOINTERFACE;
}

}  // namespace ZoltTest

// Inside the class body: ZOLT_TEST_FAKE_UNKNOWN({&IID_IFoo, static_cast<IFoo*>(this)}, ...)
#define ZOLT_TEST_FAKE_UNKNOWN(...)                                        \
 public:                                                                   \
  HRESULT QueryInterface(const GUID& iid, void** out) override {           \
    return ZoltTest::AnswerFrom(iid, out, {__VA_ARGS__});                  \
  }                                                                        \
  uint32_t AddRef() override { return static_cast<uint32_t>(++refs); }     \
  uint32_t Release() override { return static_cast<uint32_t>(--refs); }   \
  int32_t refs = 0;

#endif  // TESTS_SUPPORT_FAKE_OBJECT_H
