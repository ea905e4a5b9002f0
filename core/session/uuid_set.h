// ZOLT::TUuidSet (CLSID_UuidSet): a set of GUIDs (capability sets and the like), each
// at most once, in the order of its hash map. Answers IUuidSet and IBufferable: kind 1
// is the short form (a U16 per GUID of the {0946xxxx-4C7F-11D1-8222-444553540000}
// family), every other kind 16 bytes per GUID; no count in either. The contract is in
// interfaces/session_values.h. Used on one thread.
#ifndef CORE_SESSION_UUID_SET_H
#define CORE_SESSION_UUID_SET_H

#include "core/component/class_factory.h"
#include "interfaces/class_ids.h"
#include "interfaces/session_values.h"
#include "runtime/ptr_map.h"

namespace ZOLT {

class TUuidSet : public IUuidSet,
                 public IBufferable,
                 public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                 public KVET::CComCoClass<TUuidSet, &CLSID_UuidSet> {
 public:
  KVET_BEGIN_COM_MAP(TUuidSet)
  KVET_COM_INTERFACE_ENTRY(IUuidSet)
  KVET_COM_INTERFACE_ENTRY(IBufferable)
  KVET_END_COM_MAP()

  // The short form's kind.
  static constexpr int32_t kShortForm = 1;

  TUuidSet() = default;
  TUuidSet(const TUuidSet&) = delete;
  TUuidSet& operator=(const TUuidSet&) = delete;

  HRESULT GetCount(int32_t* out) override;
  HRESULT GetUuids(int32_t count, GUID* out) override;
  HRESULT AddUuid(const GUID& uuid) override;
  HRESULT RemoveUuid(const GUID& uuid) override;
  HRESULT ContainsUuid(const GUID& uuid) override;
  HRESULT Clone(IUuidSet** out) override;
  HRESULT IsEqual(IUuidSet* other) override;

  // A null buffer gives 1; a failing read ends the load with its error, keeping the
  // GUIDs read before it.
  HRESULT Load(IBuffer* buffer, int32_t kind) override;
  HRESULT Dump(IBuffer* buffer, int32_t kind) override;

 private:
  bool Contains(const GUID& uuid);

  QUIB::TPtrFromGuidMap m_map;
};

}  // namespace ZOLT

#endif  // CORE_SESSION_UUID_SET_H
