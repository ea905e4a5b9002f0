// Test classes for the component runtime's tests: a small component class built with
// the object-model templates, a counting message object, and a scope that lets the
// core module serve a test entry list instead of its own object map.
#ifndef TESTS_CORE_COMPONENT_CORE_TEST_CLASSES_H
#define TESTS_CORE_COMPONENT_CORE_TEST_CLASSES_H

#include <atomic>
#include <thread>

#include "core/component/class_factory.h"
#include "core/component/com_module.h"
#include "core/component/dwem_api.h"
#include "core/component/event_message.h"

namespace ZoltTest {

inline const CLSID CLSID_TestGizmo = {0x6C1D7E01, 0x2B44, 0x4F0A, {0x91, 0x3E, 0x5A, 0x10, 0x22, 0x7C, 0x40, 0x01}};
inline const CLSID CLSID_TestOther = {0x6C1D7E02, 0x2B44, 0x4F0A, {0x91, 0x3E, 0x5A, 0x10, 0x22, 0x7C, 0x40, 0x02}};
inline const GUID IID_IGizmo = {0x6C1D7E10, 0x2B44, 0x4F0A, {0x91, 0x3E, 0x5A, 0x10, 0x22, 0x7C, 0x40, 0x10}};

struct IGizmo : public IUnknown {
  virtual int32_t Kind() = 0;
};

// Kind N; serves CLSID_TestGizmo unless another class id is given.
template <int N, const CLSID* kClsid = &CLSID_TestGizmo>
class TGizmo : public IGizmo,
               public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
               public KVET::CComCoClass<TGizmo<N, kClsid>, kClsid> {
 public:
  KVET_BEGIN_COM_MAP(TGizmo)
  KVET_COM_INTERFACE_ENTRY(IGizmo)
  KVET_END_COM_MAP()

  int32_t Kind() override { return N; }
};

// The kind of the object clsid creates, or the failure.
inline HRESULT KindOf(const CLSID& clsid, int32_t* kind) {
  IGizmo* gizmo = nullptr;
  const HRESULT hr = DwemCreateSimpleInstance(clsid, IID_IGizmo, reinterpret_cast<void**>(&gizmo));
  *kind = gizmo ? gizmo->Kind() : -1;
  if (gizmo) gizmo->Release();
  return hr;
}

// Lets the started core module serve map (ended by a zeroed entry) for the scope's
// life; the factories cached in map are released at the end.
class TCoreMapOverride {
 public:
  explicit TCoreMapOverride(KVET::KVET_OBJMAP_ENTRY* map)
      : m_map(map), m_saved(KVET::g_module.m_pObjMap) {
    KVET::g_module.m_pObjMap = map;
  }
  ~TCoreMapOverride() {
    for (KVET::KVET_OBJMAP_ENTRY* entry = m_map; entry->pclsid; ++entry) {
      if (entry->pCF) entry->pCF->Release();
      entry->pCF = nullptr;
    }
    KVET::g_module.m_pObjMap = m_saved;
  }
  TCoreMapOverride(const TCoreMapOverride&) = delete;
  TCoreMapOverride& operator=(const TCoreMapOverride&) = delete;

 private:
  KVET::KVET_OBJMAP_ENTRY* m_map;
  KVET::KVET_OBJMAP_ENTRY* m_saved;
};

// What happened to a TRecordingMessage.
struct SMessageRecord {
  std::atomic<int> dispatches{0};
  std::atomic<int> destroyed{0};
  std::thread::id dispatchedOn;
  std::thread::id destroyedOn;
};

// A message that records the thread it was dispatched and destroyed on.
class TRecordingMessage : public KVET::CComObject<KVET::TEventMessageBase> {
 public:
  explicit TRecordingMessage(SMessageRecord* record) : m_record(record) {}
  ~TRecordingMessage() override {
    m_record->destroyedOn = std::this_thread::get_id();
    ++m_record->destroyed;
  }
  HRESULT Dispatch() override {
    m_record->dispatchedOn = std::this_thread::get_id();
    ++m_record->dispatches;
    return S_OK;
  }
  int32_t Count() const { return m_dwRef; }

 private:
  SMessageRecord* m_record;
};

}  // namespace ZoltTest

#endif  // TESTS_CORE_COMPONENT_CORE_TEST_CLASSES_H
