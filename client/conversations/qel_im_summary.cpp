/*
 * Wraps one core summary record as a host object: Create ties it to the session and takes the
 * reference that the destructor gives back, and get_Property reads the record afresh on each call.
 */
#include "client/conversations/qel_im_summary.h"

#include "interfaces/dwem_api.h"

namespace QELOS {

HRESULT TQelImSummary::Create(TQelSession* session, IImSummary* summary, TQelImSummary** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!session) return E_POINTER;
  TQelImSummary* object = new TQelImSummary();
  if (!object) return E_OUTOFMEMORY;
  // The record is attached only after Init succeeds, so on failure Release destroys an object
  // whose m_summary is still null and the caller's record keeps its count.
  HRESULT hr = object->Init(session);
  if (FAILED(hr)) {
    object->Release();
    return hr;
  }
  if (summary) summary->AddRef();
  object->m_summary = summary;
  *out = object;
  return S_OK;
}

TQelImSummary::~TQelImSummary() {
  if (m_summary) m_summary->Release();
}

HRESULT TQelImSummary::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelImSummary)
    return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IQelImSummary*>(this);
  return S_OK;
}

HRESULT TQelImSummary::get_Property(QelImSummaryProp id, VARIANT* out) {
  if (!m_summary) return E_UNEXPECTED;
  if (!out) return E_POINTER;
  // Clearing first means out must already be an initialised VARIANT; it stays empty when a read
  // fails or the id is unknown.
  DwemVarClear(out);
  switch (id) {
    case QelImSummaryProp_Id: {
      uint32_t value = 0;
      HRESULT hr = m_summary->GetId(&value);
      if (FAILED(hr)) return hr;
      out->vt = VT_UI4;
      out->ulVal = value;
      return S_OK;
    }
    case QelImSummaryProp_Sender: {
      char16_t* sender = nullptr;
      HRESULT hr = m_summary->GetSender(&sender);
      if (FAILED(hr)) return hr;
      out->vt = VT_BSTR;
      // The string is handed over without a copy, so the caller's clear of the VARIANT frees it.
      out->bstrVal = sender;
      return S_OK;
    }
    case QelImSummaryProp_Timestamp: {
      int32_t seconds = 0;
      HRESULT hr = m_summary->GetTimestamp(&seconds);
      if (FAILED(hr)) return hr;
      DATE date = 0;
      hr = DwemUnixTimeToVarTime(seconds, &date);
      if (FAILED(hr)) return hr;
      out->vt = VT_DATE;
      out->date = date;
      return S_OK;
    }
  }
  return E_INVALIDARG;
}

HRESULT TQelImSummary::put_Property(QelImSummaryProp, VARIANT) { return E_NOTIMPL; }

}  // namespace QELOS
