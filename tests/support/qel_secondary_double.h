// A recording double of a host-visible secondary session (IQelSecondarySession): a
// fixed service id and peer name, and the Accept / Reject / EndSession calls it got.
// Lives on the test's stack: its count never deletes it.
//
// Test's thread only.
#ifndef TESTS_SUPPORT_QEL_SECONDARY_DOUBLE_H
#define TESTS_SUPPORT_QEL_SECONDARY_DOUBLE_H

#include <string>
#include <vector>

#include "interfaces/dwem_api.h"
#include "runtime/alloc_string.h"
#include "interfaces/qel_conversation.h"

namespace QelTest {

// Plays one secondary session for code that accepts, rejects or ends it, and logs those calls by
// name in the order they came. Reject also stores its reason, so the nth entry of rejectReasons
// belongs to the nth "Reject" in calls. A test sets acceptResult before Accept is called; a
// failing result is still logged. Inviting, cancelling and ejecting are not scripted and leave no
// trace.
class TSecondarySessionDouble : public IQelSecondarySession {
 public:
  TSecondarySessionDouble(int32_t serviceId, std::u16string peer)
      : serviceId(serviceId), peer(std::move(peer)) {}

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // IID_IDispatch is answered although the four dispatch methods return E_NOTIMPL: a caller can
    // hold the object as IDispatch but can't call it by name or id.
    if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelSecondarySession)
      return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IQelSecondarySession*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return static_cast<uint32_t>(++refs); }
  uint32_t Release() override { return static_cast<uint32_t>(--refs); }
  HRESULT GetTypeInfoCount(uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(uint32_t, uint32_t, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(const GUID&, char16_t**, uint32_t, uint32_t, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT Invoke(DISPID, const GUID&, uint32_t, uint16_t, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                 uint32_t*) override {
    return E_NOTIMPL;
  }
  HRESULT get_ServiceId(QelSecondarySessionServiceId* out) override {
    *out = serviceId;
    return S_OK;
  }
  HRESULT get_Property(int32_t id, VARIANT* out) override {
    // Any other property id fails before out is written. For the peer name the caller receives a
    // new string to free.
    if (id != QelSecondarySessionProp_RemoteUserName) return E_INVALIDARG;
    out->vt = VT_BSTR;
    out->bstrVal = QuibAllocString(peer.c_str());
    return S_OK;
  }
  HRESULT put_Property(int32_t, VARIANT) override { return E_INVALIDARG; }
  HRESULT Accept() override {
    calls.push_back("Accept");
    return acceptResult;
  }
  HRESULT Reject(int32_t reason) override {
    calls.push_back("Reject");
    rejectReasons.push_back(reason);
    return S_OK;
  }
  HRESULT Invite(const char16_t*, const char16_t*, int32_t*) override { return E_NOTIMPL; }
  HRESULT CancelProposal(const char16_t*) override { return E_NOTIMPL; }
  HRESULT Eject(const char16_t*, const char16_t*, int32_t*) override { return E_NOTIMPL; }
  HRESULT EndSession() override {
    calls.push_back("EndSession");
    return S_OK;
  }

  int refs = 0;
  int32_t serviceId;
  std::u16string peer;
  HRESULT acceptResult = S_OK;
  std::vector<std::string> calls;
  std::vector<int32_t> rejectReasons;
};

}  // namespace QelTest

#endif  // TESTS_SUPPORT_QEL_SECONDARY_DOUBLE_H
