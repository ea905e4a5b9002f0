/*
 * Holds one statistics record that is filled property by property and then written out as bytes.
 * Each write converts the value to the field's type, and texts are measured in UTF-8 before they
 * are kept, so GetBuffer finds only texts that fit their length counts. A refused write leaves the
 * field as it was. FromUnknown gets from a host's interface pointer back to the record, through an
 * interface id that QueryInterface answers with the object itself.
 */
#include "client/session/qel_stats.h"

#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "runtime/alloc_string.h"

namespace QELOS {

namespace {

constexpr int32_t kMaxNameBytes = 0xFF;
constexpr int32_t kMaxValueBytes = 0xFFFF;

// The UTF-8 length of a UTF-16 text, counted up to limit + 1 (a pair of surrogates
// takes 4 bytes, a lone one the 3 of its replacement).
int32_t Utf8Length(const char16_t* text, int32_t limit) {
  int32_t bytes = 0;
  // Counting stops once the limit is passed, so a huge text is not read to its end. With limit 255
  // and 254 counted, a surrogate pair gives 258, so the result only serves for comparing with the
  // limit.
  for (const char16_t* p = text; p && *p && bytes <= limit; ++p) {
    const char16_t unit = *p;
    if (unit < 0x80) {
      bytes += 1;
    } else if (unit < 0x800) {
      bytes += 2;
    } else if (unit >= 0xD800 && unit <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      bytes += 4;
      // Skips the low surrogate, whose bytes are already in the 4.
      ++p;
    } else {
      bytes += 3;
    }
  }
  return bytes;
}

HRESULT SetText(VARIANT* out, const QUIB::TBstr& text) {
  out->bstrVal = QuibAllocString(text.GetString() ? text.GetString() : u"");
  if (!out->bstrVal) return E_OUTOFMEMORY;
  // The type is set only once the string exists, so a failed allocation leaves the VARIANT empty
  // as get_Property cleared it.
  out->vt = VT_BSTR;
  return S_OK;
}

}  // namespace

HRESULT TQelStats::Create(TQelStats** out) {
  if (!out) return E_POINTER;
  *out = new TQelStats();
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT TQelStats::Create(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TQelStats* stats = nullptr;
  HRESULT hr = Create(&stats);
  if (FAILED(hr)) return hr;
  hr = stats->QueryInterface(iid, out);
  // Drops the creation reference. After a successful query the caller's reference remains; after a
  // failed one this frees the record.
  stats->Release();
  return hr;
}

TQelStats* TQelStats::FromUnknown(IUnknown* object) {
  if (!object) return nullptr;
  void* found = nullptr;
  if (FAILED(object->QueryInterface(IID_TQelStats, &found)) || !found) return nullptr;
  TQelStats* stats = static_cast<TQelStats*>(found);
  stats->Release();  // borrowed: the caller holds the object
  return stats;
}

HRESULT TQelStats::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Hands out the TQelStats pointer itself, not its IQelStats base, because FromUnknown casts the
  // void pointer straight back to TQelStats.
  if (iid == IID_TQelStats) {
    AddRef();
    *out = this;
    return S_OK;
  }
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelStats) return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IQelStats*>(this);
  return S_OK;
}

HRESULT TQelStats::get_Property(QelStatsProp id, VARIANT* out) {
  if (!out) return E_POINTER;
  DwemVarClear(out);
  switch (id) {
    case QelStatsProp_Type:
      out->vt = VT_UI1;
      out->bVal = m_type;
      return S_OK;
    case QelStatsProp_Version:
      out->vt = VT_I4;
      out->lVal = m_version;
      return S_OK;
    case QelStatsProp_Name: return SetText(out, m_name);
    case QelStatsProp_Value: return SetText(out, m_value);
    default: return E_INVALIDARG;
  }
}

HRESULT TQelStats::put_Property(QelStatsProp id, VARIANT value) {
  if (id == QelStatsProp_Name) return PutText(value, kMaxNameBytes, m_name);
  if (id == QelStatsProp_Value) return PutText(value, kMaxValueBytes, m_value);
  if (id != QelStatsProp_Type && id != QelStatsProp_Version) return E_INVALIDARG;
  VARIANT number;
  DwemVarInit(&number);
  // The value is converted in a temporary, so a failed conversion changes neither field.
  HRESULT hr = DwemVarChangeType(&number, &value, id == QelStatsProp_Type ? VT_UI1 : VT_UI2);
  if (FAILED(hr)) return hr;
  if (id == QelStatsProp_Type)
    m_type = number.bVal;
  else
    m_version = number.uiVal;
  return S_OK;
}

// A text whose UTF-8 form does not fit the wire's count is refused; the old one stays.
HRESULT TQelStats::PutText(const VARIANT& value, int32_t maxBytes, QUIB::TBstr& kept) {
  VARIANT text;
  DwemVarInit(&text);
  HRESULT hr = DwemVarChangeType(&text, &value, VT_BSTR);
  if (FAILED(hr)) return hr;
  if (Utf8Length(text.bstrVal, maxBytes) > maxBytes) {
    DwemVarClear(&text);
    return QEL_E_TOO_LARGE;
  }
  QUIB::TBstr copy(text.bstrVal);
  // An empty copy of a text that was not empty means that the allocation failed. It is tested
  // before the assignment so that the kept text survives.
  const bool lost = text.bstrVal && text.bstrVal[0] != 0 && copy.IsEmpty();
  DwemVarClear(&text);
  if (lost) return E_OUTOFMEMORY;
  kept = copy;
  return S_OK;
}

HRESULT TQelStats::GetBuffer(IBuffer** out) const {
  if (!out) return E_POINTER;
  *out = nullptr;
  TQelPtr<IBuffer> buffer;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, buffer.OutVoid());
  if (FAILED(hr)) return hr;
  if (!buffer) return E_FAIL;
  // The order of the calls is the wire layout. Name "ab" and value "xyz" take 1 + (1 + 2) + 2 + (2
  // + 3) = 11 bytes. The final SetPosition lets a reader start at the first byte.
  if (FAILED(buffer->PutU08(m_type)) || FAILED(buffer->PutUtf8Name(m_name.GetString())) ||
      FAILED(buffer->PutU16(m_version)) || FAILED(buffer->PutUtf8String(m_value.GetString())) ||
      FAILED(buffer->SetPosition(0)))
    return E_FAIL;
  *out = buffer.Detach();
  return S_OK;
}

}  // namespace QELOS
