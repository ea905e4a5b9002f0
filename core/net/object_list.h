// ZOLT::TObjectList (CLSID_ObjectList): an ordered list of objects, each held by its
// IUnknown identity with one reference of the list's own. Threads: one thread.
// Contract: interfaces/net_lists.h.
#ifndef CORE_NET_OBJECT_LIST_H
#define CORE_NET_OBJECT_LIST_H

#include "core/component/class_factory.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_lists.h"
#include "runtime/typed_containers.h"

namespace ZOLT {

class TObjectList : public IObjectList,
                    public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                    public KVET::CComCoClass<TObjectList, &CLSID_ObjectList> {
 public:
  KVET_BEGIN_COM_MAP(TObjectList)
  KVET_COM_INTERFACE_ENTRY(IObjectList)
  KVET_END_COM_MAP()

  HRESULT GetCount(int32_t* out) override;
  HRESULT GetObject(int32_t index, IUnknown** out) override;
  HRESULT GetObjectWithInterface(int32_t index, const GUID& iid, void** out) override;
  HRESULT SetObject(int32_t index, IUnknown* object) override;
  HRESULT AddObject(IUnknown* object) override;
  HRESULT InsertObject(int32_t index, IUnknown* object) override;
  HRESULT RemoveObject(int32_t index) override;
  HRESULT RemoveAll() override;
  HRESULT FindObject(IUnknown* object, int32_t start, int32_t* index) override;
  HRESULT Clone(IObjectList** out) override;

 private:
  bool InRange(int32_t index) const { return index >= 0 && index < m_objects.GetCount(); }

  QUIB::TTypedComPtrArray<IUnknown*> m_objects;
};

}  // namespace ZOLT

#endif  // CORE_NET_OBJECT_LIST_H
