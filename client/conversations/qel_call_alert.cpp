/*
 * Presents one interactive alert to a script host as VARIANT properties and sends the host's
 * answer back. Create stores references to the core's three objects before it binds the alert to
 * the session. get_Property clears the caller's VARIANT and then picks a source by id: the data
 * buffer as text, an entry of the TLV block, the 16-bit constructor value, or the tail as an array
 * or a stream. SendReply converts the host's arguments first and then passes them to the session
 * together with the alert's own data buffer. Both check the session before they touch their
 * arguments.
 */
#include "client/conversations/qel_call_alert.h"

#include "client/io/qel_stream_on_safe_array.h"
#include "client/session/qel_helpers.h"
#include "client/session/qel_session.h"
#include "interfaces/dwem_api.h"
#include "runtime/alloc_string.h"
#include "runtime/hex.h"

namespace QELOS {

namespace {

constexpr int32_t kTagText2004 = 2004;
constexpr int32_t kTagText2005 = 2005;
constexpr int32_t kTagId = 2006;
constexpr int32_t kTagValue2007 = 2007;
constexpr int32_t kTagValue2008 = 2008;
constexpr int32_t kTagText2010 = 2010;
constexpr int32_t kTagText2020 = 2020;
// Property 4 shows at most this many bytes of its TLV.
constexpr int32_t kIdBytes = 16;

}  // namespace

HRESULT TQelCallAlert::Create(TQelSession* session, IBuffer* data, uint16_t value16,
                              uint32_t value32, ITlvBlock* attributes, IBuffer* tail,
                              TQelCallAlert** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!data || !attributes || !tail) return E_UNEXPECTED;
  TQelCallAlert* alert = new TQelCallAlert(value16, value32);
  if (!alert) return E_OUTOFMEMORY;
  alert->m_data.Assign(data);
  alert->m_attributes.Assign(attributes);
  alert->m_tail.Assign(tail);
  HRESULT hr = alert->Init(session);
  if (FAILED(hr)) {
    // Gives up the reference the new object started with, which also lets go of the three objects
    // assigned above; *out is still null here.
    alert->Release();
    return hr;
  }
  *out = alert;
  return S_OK;
}

HRESULT TQelCallAlert::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The four ids share one IQelCallAlert pointer, so a host that asks for IUnknown twice gets the
  // same address.
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelAlert &&
      iid != IID_IQelCallAlert)
    return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IQelCallAlert*>(this);
  return S_OK;
}

HRESULT TQelCallAlert::get_Type(QelAlertType*) { return E_NOTIMPL; }

HRESULT TQelCallAlert::get_Property(int32_t, VARIANT*) { return E_NOTIMPL; }

HRESULT TQelCallAlert::get_Property(QelCallAlertProp id, VARIANT* out) {
  if (!GetSession()) return E_UNEXPECTED;
  if (!out) return E_POINTER;
  // Frees what the caller's VARIANT held, so it must arrive initialised. The string branches set
  // vt after the pointer is known to be good, so their failures leave the VARIANT empty.
  DwemVarClear(out);
  switch (id) {
    case QelCallAlertProp_Data: {
      int32_t total = 0;
      m_data->GetTotalBytes(&total);
      m_data->SetPosition(0);
      char16_t* text = nullptr;
      // The buffer is shared and has a read position, hence the rewind before this read. The
      // rewind after it comes ahead of the failure check, so a failed read also leaves the
      // position at the start for SendReply.
      HRESULT hr = m_data->GetStringData(total, &text);
      m_data->SetPosition(0);  // the data goes out whole with a reply
      if (FAILED(hr)) return hr;
      // A successful read may still give no text; the host then receives an empty string. A null
      // here therefore means that the allocation failed.
      out->bstrVal = text ? text : QuibAllocString(u"");
      if (!out->bstrVal) return E_OUTOFMEMORY;
      out->vt = VT_BSTR;
      return S_OK;
    }
    // A known id without a value: it answers "not found", whereas an unknown id gets E_INVALIDARG.
    case QelCallAlertProp_Unused: return QEL_E_NOT_FOUND;
    case QelCallAlertProp_Text2004: return GetText(kTagText2004, out);
    case QelCallAlertProp_Text2005: return GetText(kTagText2005, out);
    case QelCallAlertProp_Id: return GetId(out);
    case QelCallAlertProp_Value2008: return GetUnsigned(kTagValue2008, out);
    case QelCallAlertProp_Value2007: return GetUnsigned(kTagValue2007, out);
    case QelCallAlertProp_Value16:
      out->vt = VT_I4;
      // The field is unsigned, so widening keeps it positive: 0xFFFF arrives as 65535, not -1.
      out->lVal = m_value16;
      return S_OK;
    case QelCallAlertProp_Text2010: return GetText(kTagText2010, out);
    case QelCallAlertProp_Text2020: return GetText(kTagText2020, out);
    case QelCallAlertProp_Tail: return GetTail(out);
    case QelCallAlertProp_TailStream: return GetTailStream(out);
    default: return E_INVALIDARG;
  }
}

HRESULT TQelCallAlert::GetText(int32_t tag, VARIANT* out) {
  // Compared with S_OK and not tested with SUCCEEDED, so S_FALSE and failures both count as an
  // absent tag.
  if (m_attributes->IsTagPresent(tag) != S_OK) return QEL_E_NOT_FOUND;
  char16_t* text = nullptr;
  HRESULT hr = m_attributes->GetValueAsCharArray(tag, u"utf-8", &text);
  if (FAILED(hr)) return hr;
  out->bstrVal = text ? text : QuibAllocString(u"");
  if (!out->bstrVal) return E_OUTOFMEMORY;
  out->vt = VT_BSTR;
  return S_OK;
}

// The first 16 bytes of TLV 2006 in upper-case hexadecimal; QEL_E_NOT_FOUND without it.
HRESULT TQelCallAlert::GetId(VARIANT* out) {
  TQelPtr<IBuffer> value;
  if (m_attributes->IsTagPresent(kTagId) != S_OK ||
      FAILED(m_attributes->GetValueAsBuffer(kTagId, value.Out())) || !value)
    return QEL_E_NOT_FOUND;
  int32_t length = 0;
  value->GetTotalBytes(&length);
  // Longer values are cut and shorter ones are shown as they are: 20 bytes give 32 digits, 3 bytes
  // give 6.
  if (length > kIdBytes) length = kIdBytes;
  unsigned char bytes[kIdBytes] = {};
  for (int32_t i = 0; i < length; ++i)
    if (FAILED(value->GetU08AtPosition(i, &bytes[i]))) return E_FAIL;
  // Two digits per byte plus a terminator make 33 characters. The conversion is given a limit of
  // 32, which leaves the last zero in place.
  char16_t digits[2 * kIdBytes + 1] = {};
  QuibBinToHex(bytes, length, digits, 2 * kIdBytes);
  out->bstrVal = QuibAllocString(digits);
  if (!out->bstrVal) return E_OUTOFMEMORY;
  out->vt = VT_BSTR;
  return S_OK;
}

HRESULT TQelCallAlert::GetUnsigned(int32_t tag, VARIANT* out) {
  // Unlike GetText, a missing or unreadable tag is no error here: the host gets 0 with S_OK and
  // cannot tell it from a stored 0.
  uint32_t value = 0;
  if (m_attributes->IsTagPresent(tag) == S_OK &&
      FAILED(m_attributes->GetValueAsUnsignedInteger(tag, &value)))
    value = 0;
  out->vt = VT_UI4;
  out->ulVal = value;
  return S_OK;
}

HRESULT TQelCallAlert::GetTail(VARIANT* out) {
  SAFEARRAY* bytes = nullptr;
  if (FAILED(BufferToSafeArray(*m_tail.Get(), &bytes)) || !bytes) return E_FAIL;
  out->vt = VT_ARRAY | VT_UI1;
  out->parray = bytes;
  return S_OK;
}

HRESULT TQelCallAlert::GetTailStream(VARIANT* out) {
  VARIANT bytes;
  DwemVarInit(&bytes);
  HRESULT hr = GetTail(&bytes);
  // The stream is built from the same array that GetTail would hand out. The local VARIANT is
  // cleared on success and on failure, and each failure reaches the host as E_FAIL.
  if (SUCCEEDED(hr)) hr = TQelStreamOnSafeArray::CreateAndTransfer(bytes, out);
  DwemVarClear(&bytes);
  return FAILED(hr) ? E_FAIL : S_OK;
}

HRESULT TQelCallAlert::SendReply(VARIANT value32, VARIANT a, VARIANT b, VARIANT tail) {
  TQelSession* session = GetSession();
  if (!session) return E_UNEXPECTED;
  uint32_t value = 0;
  uint32_t first = 0;
  uint32_t second = 0;
  HRESULT hr = ToU32(value32, value);
  if (SUCCEEDED(hr)) hr = ToU32(a, first);
  if (SUCCEEDED(hr)) hr = ToU32(b, second);
  if (FAILED(hr)) return hr;
  TQelPtr<IBuffer> bytes;
  // The numbers and the tail are converted before the session is called, so an argument that
  // cannot be converted means nothing is sent.
  hr = TailToBuffer(tail, bytes);
  if (FAILED(hr)) return hr;
  // The session takes a before value32, unlike the order of this method's own parameters.
  return session->SendCallAlert(m_data.Get(), static_cast<uint16_t>(first), value,
                                static_cast<uint16_t>(second), nullptr, bytes.Get());
}

HRESULT TQelCallAlert::ToU32(const VARIANT& value, uint32_t& out) {
  VARIANT converted;
  DwemVarInit(&converted);
  HRESULT hr = DwemVarChangeType(&converted, &value, VT_UI4);
  if (FAILED(hr)) return hr;
  // Written on success alone. The converted VARIANT needs no clearing because a VT_UI4 owns no
  // memory.
  out = converted.ulVal;
  return S_OK;
}

// VT_EMPTY: no tail; an array of VARIANTs: one byte per element.
HRESULT TQelCallAlert::TailToBuffer(const VARIANT& tail, TQelPtr<IBuffer>& out) {
  // Leaves out null, so SendReply passes a null tail to the session.
  if (tail.vt == VT_EMPTY) return S_OK;
  // The type must match exactly: a VT_UI1 array, the form GetTail produces, is answered with
  // E_INVALIDARG.
  if (tail.vt != (VT_ARRAY | VT_VARIANT)) return E_INVALIDARG;
  if (!tail.parray) return E_POINTER;
  return FAILED(VariantByteArrayToBuffer(tail.parray, out.Out())) ? E_FAIL : S_OK;
}

}  // namespace QELOS
