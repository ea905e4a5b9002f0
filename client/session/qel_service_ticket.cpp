/*
 * Turns a core service ticket into VARIANT values for the host. Text properties go straight from
 * the core's getters into the out value. The binary ones pass through DataProperty, which gets a
 * positioned buffer from TicketData and shapes the bytes left in it as a number, a byte array,
 * base64 or URL-encoded base64. No result is cached: a binary request asks for the buffer again
 * and rewinds it, since reading moves its cursor.
 */
#include "client/session/qel_service_ticket.h"

#include <string.h>

#include "interfaces/dwem_api.h"
#include "runtime/alloc_string.h"
#include "runtime/base64.h"
#include "runtime/bstr.h"
#include "runtime/inet.h"
#include "runtime/memory.h"

namespace QELOS {
namespace {

// Moves a new string from the core into out (the core's result otherwise).
HRESULT PutString(HRESULT hr, char16_t* text, VARIANT* out) {
  // On success out takes over the string itself, not a copy. A null text becomes an empty string,
  // so a success never leaves a null bstrVal.
  if (FAILED(hr)) return hr;
  out->vt = VT_BSTR;
  out->bstrVal = text ? text : QuibAllocString(u"");
  return out->bstrVal ? S_OK : E_OUTOFMEMORY;
}

// The bytes in base64.
HRESULT Base64(const uint8_t* bytes, int32_t count, QUIB::TBstr& text) {
  // Four characters for each started group of three bytes, and one for the terminator: 4 bytes
  // give 4 * 2 + 1 = 9 units, 0 bytes give 1.
  const int32_t units = 4 * ((count + 2) / 3) + 1;
  char16_t* work = static_cast<char16_t*>(QuibMemAlloc(sizeof(char16_t) * static_cast<size_t>(units)));
  if (!work) return E_OUTOFMEMORY;
  work[0] = 0;
  QuibBinToBase64(bytes, count, work, units);
  text = work;
  QuibMemFree(work);
  return S_OK;
}

// A count of 0 still gives an array, one without elements, so the host gets the same variant type
// for empty data.
HRESULT ByteArray(const uint8_t* bytes, int32_t count, VARIANT* out) {
  SAFEARRAYBOUND bound = {static_cast<uint32_t>(count), 0};
  SAFEARRAY* array = DwemSafeArrayCreate(VT_UI1, 1, &bound);
  if (!array) return E_OUTOFMEMORY;
  void* data = nullptr;
  if (count > 0 && SUCCEEDED(DwemSafeArrayAccessData(array, &data))) {
    memcpy(data, bytes, static_cast<size_t>(count));
    DwemSafeArrayUnaccessData(array);
  }
  out->vt = VT_ARRAY | VT_UI1;
  out->parray = array;
  return S_OK;
}

}  // namespace

HRESULT TQelServiceTicket::Create(IServiceTicket* ticket, TQelServiceTicket** out) {
  if (!out) return E_POINTER;
  *out = new TQelServiceTicket();
  if (!*out) return E_OUTOFMEMORY;
  (*out)->m_ticket.Assign(ticket);
  return S_OK;
}

HRESULT TQelServiceTicket::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelServiceTicket)
    return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IQelServiceTicket*>(this);
  return S_OK;
}

HRESULT TQelServiceTicket::get_Property(QelServiceTicketProp id, VARIANT* out) {
  if (!out) return E_POINTER;
  // Clearing frees what out held, so the caller must pass an initialized VARIANT; after a failure
  // it stays empty.
  DwemVarClear(out);
  if (!m_ticket) return E_UNEXPECTED;
  char16_t* text = nullptr;
  HRESULT hr = S_OK;
  switch (id) {
    case QelServiceTicketProp_ScreenName:
      hr = m_ticket->GetScreenName(&text);
      return PutString(hr, text, out);
    case QelServiceTicketProp_ServiceName:
      hr = m_ticket->GetServiceName(&text);
      return PutString(hr, text, out);
    case QelServiceTicketProp_Realm:
      hr = m_ticket->GetRealm(&text);
      return PutString(hr, text, out);
    case QelServiceTicketProp_Value:
    case QelServiceTicketProp_EncodedTicket:
    case QelServiceTicketProp_Data:
    case QelServiceTicketProp_DataBase64:
      return DataProperty(id, out);
    default:
      // 101 is a stream over property 100; streams come with their own classes.
      return E_NOTIMPL;
  }
}

HRESULT TQelServiceTicket::put_Property(QelServiceTicketProp, VARIANT) { return E_UNEXPECTED; }

HRESULT TQelServiceTicket::TicketData(bool whole, TQelPtr<IBuffer>& buffer, int16_t* value) {
  HRESULT hr = m_ticket->GetTicket(buffer.Out());
  if (FAILED(hr)) return hr;
  if (!buffer) return E_UNEXPECTED;
  hr = buffer->SetPosition(0);
  if (FAILED(hr) || whole) return hr;
  uint16_t length = 0;
  int32_t remaining = 0;
  hr = buffer->GetS16(value);
  if (SUCCEEDED(hr)) hr = buffer->GetU16(&length);
  if (SUCCEEDED(hr)) hr = buffer->GetRemainingBytes(&remaining);
  if (FAILED(hr)) return hr;
  // The length field counts the bytes after the four header bytes and must match exactly: a
  // 14-byte ticket has to say 10.
  return remaining == length ? S_OK : E_UNEXPECTED;
}

HRESULT TQelServiceTicket::DataProperty(QelServiceTicketProp id, VARIANT* out) {
  TQelPtr<IBuffer> buffer;
  int16_t value = 0;
  HRESULT hr = TicketData(id == QelServiceTicketProp_EncodedTicket, buffer, &value);
  if (FAILED(hr)) return hr;
  // The length check in TicketData has already run, so a ticket of the wrong length yields no
  // value either.
  if (id == QelServiceTicketProp_Value) {
    out->vt = VT_I2;
    out->iVal = value;
    return S_OK;
  }
  int32_t count = 0;
  uint8_t* bytes = nullptr;
  hr = buffer->GetRemainingBytes(&count);
  // With nothing left to read, bytes stays null and count 0.
  if (SUCCEEDED(hr) && count > 0) hr = buffer->GetPointer(count, &bytes);
  if (FAILED(hr)) return hr;
  if (id == QelServiceTicketProp_Data) return ByteArray(bytes, count, out);
  QUIB::TBstr text;
  hr = Base64(bytes, count, text);
  if (FAILED(hr)) return hr;
  if (id == QelServiceTicketProp_EncodedTicket) {
    QUIB::TBstr encoded;
    // Base64 can hold plus, slash and equals signs, which have a meaning of their own in URLs.
    if (!QuibUrlEncode(text.GetString(), encoded)) return E_OUTOFMEMORY;
    text = encoded;
  }
  return PutString(S_OK, QuibAllocString(text.GetString()), out);
}

}  // namespace QELOS
