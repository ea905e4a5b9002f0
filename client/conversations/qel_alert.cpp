/*
 * Keeps the values of one alert and answers for them by numeric property id. Create copies the
 * time and then, depending on the alert id, fills a fixed array of variants; get_Type and
 * get_Property work from those copies alone. A property id becomes an array slot by subtracting
 * the first id of its range, so the order in which the copy methods fill the slots is what gives
 * each id its meaning. m_count is the number of slots the kind has, and it bounds both lookups and
 * the final clearing.
 */
#include "client/conversations/qel_alert.h"

#include "interfaces/dwem_api.h"
#include "runtime/alloc_string.h"
#include "runtime/bstr.h"

namespace QELOS {

namespace {

constexpr int32_t kTime = 2;
// Ids 1000 to 1004 are slots 0 to 4 of CopyMail, and 1200 to 1207 are slots 0 to 7 of
// CopyRendered. Moving a slot there changes what the host reads under an id.
constexpr int32_t kMailFirst = 1000;
constexpr int32_t kMailNumber1 = 1001;
constexpr int32_t kMailNumber2 = 1002;
constexpr int32_t kMailLast = 1004;
constexpr int32_t kPicturesFirst = 1100;
constexpr int32_t kRenderedFirst = 1200;
constexpr int32_t kRenderedLast = 1207;

void SetBool(VARIANT& value, bool flag) {
  value.vt = VT_BOOL;
  value.boolVal = flag ? VARIANT_TRUE : VARIANT_FALSE;
}

void SetI4(VARIANT& value, int32_t number) {
  value.vt = VT_I4;
  value.lVal = number;
}

// A copy of text (an empty string for none).
HRESULT SetText(VARIANT& value, const char16_t* text) {
  value.bstrVal = QuibAllocString(text ? text : u"");
  if (!value.bstrVal) return E_OUTOFMEMORY;
  value.vt = VT_BSTR;
  return S_OK;
}

}  // namespace

HRESULT TQelAlert::Create(const GUID& alertId, const SAlertNotification* record, TQelAlert** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!record) return E_UNEXPECTED;
  TQelAlert* alert = new TQelAlert(alertId);
  if (!alert) return E_OUTOFMEMORY;
  alert->m_time = record->time;
  HRESULT hr = alert->CopyValues(*record);
  if (FAILED(hr)) {
    alert->Release();
    return hr;
  }
  *out = alert;
  return S_OK;
}

TQelAlert::~TQelAlert() {
  // Clears by m_count, which the copy methods set before filling, so a copy that failed halfway is
  // cleaned up too.
  for (int32_t i = 0; i < m_count; ++i) DwemVarClear(&m_values[i]);
}

HRESULT TQelAlert::CopyValues(const SAlertNotification& record) {
  // All slots are initialised before any copying, since the destructor and GetValue also touch
  // slots that were never filled.
  for (VARIANT& value : m_values) DwemVarInit(&value);
  if (m_alertId == ALID_Mail) return CopyMail(record);
  if (m_alertId == ALID_Rendered) return CopyRendered(record);
  if (m_alertId == ALID_Pictures) {
    m_count = 1;
    SetBool(m_values[0], record.kind.pictures.flag);
  }
  return S_OK;
}

HRESULT TQelAlert::CopyMail(const SAlertNotification& record) {
  m_count = 5;
  SetBool(m_values[0], record.kind.mail.flag);
  SetI4(m_values[1], record.kind.mail.number1);
  SetI4(m_values[2], record.kind.mail.number2);
  const char16_t* user = record.kind.mail.text1;
  const char16_t* domain = record.kind.mail.text2;
  // Slot 3 joins the two halves, so "a" and "b" give "a@b". If either half is null the slot stays
  // an empty variant, whereas a null text in slot 4 becomes an empty string.
  if (user && domain) {
    QUIB::TBstr address(user);
    if (!address.TryAppend(u"@") || !address.TryAppend(domain)) return E_OUTOFMEMORY;
    if (address.IsEmpty()) return E_OUTOFMEMORY;
    HRESULT hr = SetText(m_values[3], address.GetString());
    if (FAILED(hr)) return hr;
  }
  return SetText(m_values[4], record.kind.mail.texts[0]);
}

HRESULT TQelAlert::CopyRendered(const SAlertNotification& record) {
  // Eight slots are in range but two are filled, so ids 1202 to 1207 pass GetValue's index check
  // and copy out an initialised, unfilled variant.
  m_count = 8;
  HRESULT hr = SetText(m_values[0], record.kind.rendered.text4);
  return FAILED(hr) ? hr : SetText(m_values[1], record.kind.rendered.text3);
}

HRESULT TQelAlert::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelAlert) return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IQelAlert*>(this);
  return S_OK;
}

HRESULT TQelAlert::get_Type(QelAlertType* out) {
  if (!out) return E_POINTER;
  *out = -1;
  if (m_alertId == ALID_Mail)
    *out = QelAlertType_Mail;
  else if (m_alertId == ALID_Pictures)
    *out = QelAlertType_Pictures;
  else if (m_alertId == ALID_Rendered)
    *out = QelAlertType_Rendered;
  // The -1 set at the start survives when the alert is of none of the three kinds, and that
  // becomes E_FAIL.
  return *out < 0 ? E_FAIL : S_OK;
}

HRESULT TQelAlert::get_Property(int32_t id, VARIANT* out) {
  if (!out) return E_POINTER;
  // Clears the caller's variant before writing, so it must already be initialised when passed in.
  DwemVarClear(out);
  if (id == 0 || id == 1) return E_NOTIMPL;
  if (id == kTime) {
    // A time of zero counts as no time: the host gets S_OK and a cleared variant.
    if (m_time == 0) return S_OK;
    double date = 0;
    HRESULT hr = DwemUnixTimeToVarTime(static_cast<int32_t>(m_time), &date);
    if (FAILED(hr)) return hr;
    out->vt = VT_DATE;
    out->date = date;
    return S_OK;
  }
  if (id >= kMailFirst && id <= kMailLast) {
    HRESULT hr = GetValue(ALID_Mail, id - kMailFirst, out);
    // A stored -1 in either mail number means there is no number, so the host gets QEL_E_NOT_FOUND
    // and a cleared variant, not the -1.
    if (SUCCEEDED(hr) && (id == kMailNumber1 || id == kMailNumber2) && out->lVal == -1) {
      DwemVarClear(out);
      return QEL_E_NOT_FOUND;
    }
    return hr;
  }
  if (id == kPicturesFirst) return GetValue(ALID_Pictures, 0, out);
  if (id >= kRenderedFirst && id <= kRenderedLast)
    return GetValue(ALID_Rendered, id - kRenderedFirst, out);
  return E_INVALIDARG;
}

HRESULT TQelAlert::GetValue(const GUID& kind, int32_t index, VARIANT* out) {
  // The kind is checked as well as the index: asking a mail alert for id 1200 gives E_INVALIDARG
  // although it does have a slot 0.
  if (m_alertId != kind || index < 0 || index >= m_count) return E_INVALIDARG;
  return DwemVarCopy(out, &m_values[index]);
}

}  // namespace QELOS
