/*
 * Passes a host's request for its stored IMs to the message service and turns the service's answer
 * into one event. The request carries a context object, which comes back with the answer and
 * supplies the transaction id that lets the host match the two. Success and error callbacks meet
 * in a single handler, and nothing about a pending request is kept in the manager.
 */
#include "client/conversations/qel_stored_im_manager.h"

#include "client/session/qel_context.h"
#include "client/session/qel_error_map.h"
#include "client/session/qel_event_args.h"
#include "client/session/qel_session.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"

namespace QELOS {

namespace {
// The message service's group, for mapping its errors.
constexpr int32_t kTolvGroup = 4;
}  // namespace

HRESULT TQelStoredImManager::Create(TQelSession* session, TQelStoredImManager** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!session) return E_POINTER;
  TQelStoredImManager* manager = new TQelStoredImManager();
  if (!manager) return E_OUTOFMEMORY;
  HRESULT hr = manager->Init(session);
  if (FAILED(hr)) {
    // The new object starts with one reference, so this release disposes of it when the session
    // link cannot be made.
    manager->Release();
    return hr;
  }
  *out = manager;
  return S_OK;
}

HRESULT TQelStoredImManager::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IUnknown* face = nullptr;
  // The two interfaces are separate bases with different addresses, so each needs its own cast.
  // IUnknown and IDispatch share the first one, which keeps the object's identity stable.
  if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IQelStoredImManager)
    face = static_cast<IQelStoredImManager*>(this);
  else if (iid == IID_ITolvDeliverStoredImRequestor)
    face = static_cast<ITolvDeliverStoredImRequestor*>(this);
  if (!face) return E_NOINTERFACE;
  face->AddRef();
  *out = face;
  return S_OK;
}

HRESULT TQelStoredImManager::RequestSummaries(int32_t*) { return E_NOTIMPL; }
HRESULT TQelStoredImManager::DeleteIms(VARIANT, int32_t*) { return E_NOTIMPL; }

HRESULT TQelStoredImManager::DeliverIms(VARIANT users, int32_t* id) {
  // Only "every stored IM" is offered.
  if (users.vt != VT_EMPTY) return E_NOTIMPL;
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  TQelPtr<ITolvManager> tolv;
  HRESULT hr = session->GetTolvManager(tolv.Out());
  if (FAILED(hr)) return hr;
  TQelPtr<TQelContext> context;
  hr = TQelContext::Create(id, context.Out());
  if (FAILED(hr)) return hr;
  TQelPtr<IStringList> names;
  // The list of names is left empty on purpose: no names stands for every user.
  hr = DwemCreateSimpleInstance(CLSID_StringList, IID_IStringList, names.OutVoid());
  if (FAILED(hr)) return hr;
  return tolv->DeliverStoredIms(this, names.Get(), context.Get());
}

HRESULT TQelStoredImManager::OnDeliveryComplete(IUnknown* context) {
  HandleDeliverImsResult(context, nullptr);
  return S_OK;
}

HRESULT TQelStoredImManager::OnDeliveryError(IUnknown* context, IError* error) {
  HandleDeliverImsResult(context, error);
  return S_OK;
}

void TQelStoredImManager::HandleDeliverImsResult(IUnknown* context, IError* error) {
  TQelSession* session = GetSession();
  // A late answer can find the session gone, and then there is nobody to notify.
  if (!session) return;
  HRESULT result = S_OK;
  if (error) {
    result = ZoltToQelError(error, kTolvGroup, 0);
    if (SUCCEEDED(result)) result = E_FAIL;  // an error is never reported as success
  }
  TQelEventArgs args;
  // The host receives the transaction id first and the result second.
  if (args.AddI4(TQelContext::TransIdOf(context)) && args.AddI4(result))
    session->Events().FireEvent(QelEvent_OnDeliverStoredImsResult, args);
}

}  // namespace QELOS
