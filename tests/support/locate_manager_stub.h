// A locate manager (group 2) that answers everything without a server: set-ups and
// resets succeed, published items are passed to SetUserInfo (which does nothing here),
// and requests answer "not implemented". Tests derive from it to record what a session
// publishes. Counted, never freed by its count (the test owns it).
#ifndef TESTS_SUPPORT_LOCATE_MANAGER_STUB_H
#define TESTS_SUPPORT_LOCATE_MANAGER_STUB_H

#include "interfaces/contacts_locate_manager.h"

namespace QelTest {

class TLocateManagerStub : public ILocateManager {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (iid != IID_IUnknown && iid != IID_IManager && iid != IID_ILocateManager)
      return E_NOINTERFACE;
    AddRef();
    *out = static_cast<ILocateManager*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return static_cast<uint32_t>(++refs); }
  uint32_t Release() override { return static_cast<uint32_t>(--refs); }
  HRESULT Init(ISession*, IService*) override { return S_OK; }
  HRESULT InitCache(IUnknown*, const char16_t*) override { return S_OK; }
  HRESULT GetUserInfo(LocateInfoType, IUnknown**) override { return E_NOTIMPL; }
  HRESULT SetUserInfo(LocateInfoType, IUnknown*, LocateInfoFlags) override { return S_OK; }
  HRESULT RequestUserInfo(ILocateInfoRequestor*, const char16_t*, uint32_t, IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT RequestGroupInfo(ILocateGroupInfoRequestor*, IStringList*, IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT SetDirectoryInfo(ILocateDirectoryRequestor*, DirectoryInfoType, IUnknown*,
                           IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT RequestDirectoryInfo(ILocateDirectoryRequestor*, const char16_t*, DirectoryInfoType,
                               IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT Reset() override { return S_OK; }
  HRESULT GetMaxInfoSize(LocateInfoType, int32_t*) override { return E_NOTIMPL; }
  HRESULT GetMaxGroupInfos(int32_t*) override { return E_NOTIMPL; }
  HRESULT RequestLocationInfo(ILocateLocationRequestor*, IUnknown*, uint32_t, IUnknown*) override {
    return E_NOTIMPL;
  }
  int refs = 0;
};

}  // namespace QelTest

#endif  // TESTS_SUPPORT_LOCATE_MANAGER_STUB_H
