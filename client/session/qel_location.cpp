/*
 * Maps the host's numbered properties onto tagged values in one TLV block and back. Each access
 * looks up the form and tag of the id, and the form picks the conversion: text and numbers are
 * kept as UTF-8 text, network addresses as integers, hardware addresses as six raw bytes. A
 * location made from a buffer, or from none, also lists its tags in order, and Dump writes from
 * that list; one made over a given block lets the block write itself. Code that stores a value
 * must therefore call NoteTag, or an ordered dump would lack it.
 */
#include "client/session/qel_location.h"

#include "client/session/qel_session.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "interfaces/session_session.h"
#include "runtime/alloc_string.h"
#include "runtime/inet.h"

namespace QELOS {
namespace {

constexpr char16_t kUtf8[] = u"utf-8";
constexpr char16_t kAuto[] = u"auto";
constexpr int32_t kHardwareBytes = 6;
constexpr int32_t kOwnAddressTag = 1001;
constexpr int32_t kOwnHardwareTag = 1002;
constexpr int32_t kGatewayHardwareTag = 1004;
constexpr int32_t kGatewayAddressTag = 1005;
constexpr int32_t kFlagsTag = 20;

// kNone marks an id that does not exist (E_INVALIDARG), kNotImplemented one that is known but has
// no value here (E_NOTIMPL).
enum EForm { kNone, kText, kNumber, kHardware, kAddress, kFlags, kNotImplemented };

struct SProperty {
  EForm form;
  int32_t tag;
};

// The form and TLV tag of a property id.
SProperty PropertyOf(int32_t id) {
  // Ids and tags are separate numberings: id 0 is stored under tag 4, id 4 under tag 10. The tags
  // are part of the stored form, so changing one makes values already stored under it unreachable.
  switch (id) {
    case 0: return {kText, 4};
    case 1: return {kNumber, 1};
    case 2: return {kNumber, 2};
    case 3: return {kNumber, 3};
    case 4: return {kText, 10};
    case 5: return {kText, 11};
    case 6: return {kText, 12};
    case 10: return {kText, 14};
    case 12: return {kText, 15};
    case 13: return {kText, 16};
    case 14: return {kText, 17};
    case QelLocationProp_HardwareAddress: return {kHardware, kOwnHardwareTag};
    case QelLocationProp_GatewayHardwareAddress: return {kHardware, kGatewayHardwareTag};
    case QelLocationProp_Address: return {kAddress, kOwnAddressTag};
    case QelLocationProp_GatewayAddress: return {kAddress, kGatewayAddressTag};
    case QelLocationProp_Name: return {kText, 22};
    case QelLocationProp_Flags: return {kFlags, kFlagsTag};
    case QelLocationProp_PhoneNumber: return {kText, 18};
    case 7: case 8: case 9: case 11: case 15: return {kNotImplemented, 0};
    default: return {kNone, 0};
  }
}

// The type is set only after the allocation worked, so a failure leaves out as it was. The old
// content is overwritten without being freed; callers pass an emptied VARIANT.
HRESULT PutBstr(const char16_t* text, VARIANT* out) {
  out->bstrVal = QuibAllocString(text);
  if (!out->bstrVal) return E_OUTOFMEMORY;
  out->vt = VT_BSTR;
  return S_OK;
}

// The value as text; VT_EMPTY is the empty text.
HRESULT TextOf(const VARIANT& value, QUIB::TBstr& out) {
  if (value.vt == VT_EMPTY) {
    out.Empty();
    return S_OK;
  }
  // Converts into a VARIANT of its own, so the caller's value stays untouched. It is cleared on
  // failure too, and a null string counts as empty text.
  VARIANT text;
  DwemVarInit(&text);
  HRESULT hr = DwemVarChangeType(&text, &value, VT_BSTR);
  if (SUCCEEDED(hr)) out = text.bstrVal ? text.bstrVal : u"";
  DwemVarClear(&text);
  return hr;
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// "0a-1b-2c": up to six groups of one or two hexadecimal digits; missing bytes stay 0.
HRESULT ParseHardwareAddress(const QUIB::TBstr& text, unsigned char* bytes) {
  // A '-' or the end closes a group, and a group without digits is refused, so empty text, "0a-"
  // and "0a--1b" all fail. The caller must pass zeroed bytes, because each digit is added to what
  // is there: "1b" makes 1, then 1 * 16 + 11 = 27.
  int32_t count = 0;
  int digits = 0;
  for (const char16_t* c = text.GetString(); ; ++c) {
    if (*c == u'-' || *c == 0) {
      if (digits == 0) return E_INVALIDARG;
      ++count;
      digits = 0;
      if (*c == 0) return S_OK;
      continue;
    }
    const int digit = HexDigit(*c);
    // Refuses a third digit in a group and the first digit of a seventh group; the check on count
    // also keeps the write below inside the six bytes.
    if (digit < 0 || digits == 2 || count == kHardwareBytes) return E_INVALIDARG;
    bytes[count] = static_cast<unsigned char>(bytes[count] * 16 + digit);
    ++digits;
  }
}

}  // namespace

// The stored bytes are walked twice: ReadOrder notes the tags and puts the cursor back, then
// GetTlvBlock reads the values from the same place. The local pointer releases the unfinished
// object on any failure, and out stays null.
HRESULT TQelLocation::Create(TQelSession* session, IBuffer* stored, TQelLocation** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TQelPtr<TQelLocation> location;
  // The cast picks the overload that takes a block. The object starts without one and receives it
  // below.
  HRESULT hr = Create(session, static_cast<ITlvBlock*>(nullptr), location.Out());
  if (SUCCEEDED(hr)) hr = location->ReadOrder(stored);
  if (SUCCEEDED(hr)) {
    hr = stored ? stored->GetTlvBlock(location->m_block.Out())
                : DwemCreateSimpleInstance(CLSID_TlvBlock, IID_ITlvBlock, location->m_block.OutVoid());
  }
  if (SUCCEEDED(hr) && !location->m_block) hr = E_FAIL;
  if (FAILED(hr)) return hr;
  *out = location.Detach();
  return S_OK;
}

// The tags of the stored TLVs in their order; the cursor is left where it was.
HRESULT TQelLocation::ReadOrder(IBuffer* stored) {
  // Must come before the first NoteTag, which ignores tags while this is false. It is set without
  // stored data as well, so that values added to an empty location are dumped in the order they
  // were first set.
  m_ordered = true;
  if (!stored) return S_OK;
  int32_t start = 0;
  HRESULT hr = stored->GetPosition(&start);
  while (SUCCEEDED(hr) && stored->AtEndOfBuffer() != S_OK) {
    uint16_t tag = 0;
    uint16_t length = 0;
    hr = stored->GetU16(&tag);
    if (SUCCEEDED(hr)) hr = stored->GetU16(&length);
    if (SUCCEEDED(hr)) hr = stored->SkipBytes(length);
    if (SUCCEEDED(hr)) NoteTag(tag);
  }
  // The cursor goes back even after a failed read, and the read's own error wins over one from
  // restoring it.
  HRESULT restored = stored->SetPosition(start);
  return FAILED(hr) ? hr : restored;
}

// A tag keeps its first place: stored tags 4, 1, 4 give the order 4, 1. A removed tag stays
// listed; DumpInOrder passes over it while it is absent, and setting it again brings it back at
// its old place.
void TQelLocation::NoteTag(int32_t tag) {
  if (!m_ordered) return;
  for (int i = 0; i < m_order.GetCount(); ++i)
    if (m_order[i] == tag) return;
  m_order.Add(tag);
}

HRESULT TQelLocation::Create(TQelSession* session, ITlvBlock* block, TQelLocation** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TQelLocation* location = new TQelLocation();
  if (!location) return E_OUTOFMEMORY;
  location->m_block.Assign(block);
  HRESULT hr = location->Bind(session);
  if (FAILED(hr)) {
    location->Release();
    return hr;
  }
  *out = location;
  return S_OK;
}

// Without a session the object stays unbound. Its properties still work, since they need only the
// block, but "auto" addresses then fail with E_UNEXPECTED.
HRESULT TQelLocation::Bind(TQelSession* session) { return session ? Init(session) : S_OK; }

HRESULT TQelLocation::GetBlock(ITlvBlock** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_block) return E_UNEXPECTED;
  m_block->AddRef();
  *out = m_block.Get();
  return S_OK;
}

HRESULT TQelLocation::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // This id returns the TQelLocation pointer itself, not an interface pointer, so the caller must
  // cast the result to exactly that class. It gives a holder of the interface access to GetBlock
  // and Dump.
  if (iid == IID_TQelLocation) {
    AddRef();
    *out = this;
    return S_OK;
  }
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelLocation) return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IQelLocation*>(this);
  return S_OK;
}

HRESULT TQelLocation::get_Property(int32_t id, VARIANT* out) {
  if (!out) return E_POINTER;
  // Cleared before any check, so every failure below leaves an empty VARIANT.
  DwemVarClear(out);
  const SProperty property = PropertyOf(id);
  if (property.form == kNone) return E_INVALIDARG;
  if (property.form == kNotImplemented) return E_NOTIMPL;
  if (!m_block) return E_UNEXPECTED;
  // Flags that are absent or unreadable read as 0 with S_OK, whereas the other forms report
  // QEL_E_NOT_FOUND for a missing tag.
  if (property.form == kFlags) {
    uint32_t flags = 0;
    if (m_block->IsTagPresent(kFlagsTag) != S_OK ||
        FAILED(m_block->GetValueAsUnsignedInteger(kFlagsTag, &flags)))
      flags = 0;
    out->vt = VT_UI4;
    out->ulVal = flags;
    return S_OK;
  }
  if (m_block->IsTagPresent(property.tag) != S_OK) return QEL_E_NOT_FOUND;
  switch (property.form) {
    case kHardware: return GetHardwareAddress(property.tag, out);
    case kAddress: return GetAddress(property.tag, out);
    default: return GetText(property.tag, property.form == kNumber, out);
  }
}

// Numbers take the same path as text and are converted at the end: a stored "12.5" first becomes a
// string in out, then VT_R8 12.5.
HRESULT TQelLocation::GetText(int32_t tag, bool number, VARIANT* out) {
  char16_t* text = nullptr;
  HRESULT hr = m_block->GetValueAsEncodedString(tag, kUtf8, &text);
  if (SUCCEEDED(hr)) hr = PutBstr(text ? text : u"", out);
  QuibFreeString(text);
  if (SUCCEEDED(hr) && number) {
    // The number is taken before the clear, which frees the string it is read from.
    const double value = QUIB::TBstr(out->bstrVal).ToDouble();
    DwemVarClear(out);
    out->vt = VT_R8;
    out->dblVal = value;
  }
  return hr;
}

HRESULT TQelLocation::GetHardwareAddress(int32_t tag, VARIANT* out) {
  uint8_t bytes[kHardwareBytes] = {};
  HRESULT hr = m_block->GetValueData(tag, 0, kHardwareBytes, bytes);
  if (FAILED(hr)) return hr;
  QUIB::TBstr text;
  // Two lower-case digits per byte, a form that ParseHardwareAddress accepts back unchanged.
  if (!text.Format(u"%02x-%02x-%02x-%02x-%02x-%02x", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5]))
    return E_OUTOFMEMORY;
  return PutBstr(text.GetString(), out);
}

HRESULT TQelLocation::GetAddress(int32_t tag, VARIANT* out) {
  uint32_t address = 0;
  HRESULT hr = m_block->GetValueAsUnsignedInteger(tag, &address);
  if (FAILED(hr)) return hr;
  QUIB::TBstr text;
  QuibInetNtoA(address, text);
  return PutBstr(text.GetString(), out);
}

HRESULT TQelLocation::put_Property(int32_t id, VARIANT value) {
  // The upper bound applies to writing only: an id above it that the table knows can be read but
  // not set.
  if (id < 0 || id > QelLocationProp_Name) return E_INVALIDARG;
  const SProperty property = PropertyOf(id);
  if (property.form == kNotImplemented) return E_NOTIMPL;
  if (property.form == kNone) return E_INVALIDARG;
  if (!m_block) return E_UNEXPECTED;
  QUIB::TBstr text;
  HRESULT hr = TextOf(value, text);
  if (FAILED(hr)) return hr;
  switch (property.form) {
    case kHardware: return PutHardwareAddress(property.tag, text);
    case kAddress: return PutAddress(property.tag, text);
    default: break;
  }
  // Reached by text and numbers. A number is stored as the text it converts to and is parsed only
  // when read. Empty text goes to the block as a value here; only the two address forms take it as
  // a removal.
  hr = m_block->SetValueAsEncodedString(property.tag, kUtf8, text.GetString());
  if (SUCCEEDED(hr)) NoteTag(property.tag);
  return hr;
}

HRESULT TQelLocation::PutHardwareAddress(int32_t tag, const QUIB::TBstr& text) {
  if (text.IsEmpty()) return m_block->RemoveTag(tag);
  // "auto" is not limited to this tag: it asks for both network addresses and both hardware
  // addresses at once.
  if (text.Compare(kAuto) == 0) return FillAddresses();
  unsigned char bytes[kHardwareBytes] = {};
  HRESULT hr = ParseHardwareAddress(text, bytes);
  return FAILED(hr) ? hr : SetHardwareBytes(tag, bytes);
}

HRESULT TQelLocation::PutAddress(int32_t tag, const QUIB::TBstr& text) {
  if (text.IsEmpty()) return m_block->RemoveTag(tag);
  if (text.Compare(kAuto) == 0) return FillAddresses();
  uint32_t address = 0;
  int32_t port = 0;
  // A port or anything else than an address leaves the tag as it was.
  if (text.Find(u':') >= 0 || !QuibInetAtoN(text.GetString(), &address, &port)) return E_INVALIDARG;
  HRESULT hr = m_block->SetValueAsUnsignedInteger(tag, address, -1);
  if (SUCCEEDED(hr)) NoteTag(tag);
  return hr;
}

HRESULT TQelLocation::SetHardwareBytes(int32_t tag, const unsigned char* bytes) {
  TQelPtr<IBuffer> buffer;
  HRESULT hr = DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, buffer.OutVoid());
  if (SUCCEEDED(hr) && !buffer) hr = E_OUTOFMEMORY;
  if (SUCCEEDED(hr)) hr = buffer->PutBlock(kHardwareBytes, bytes);
  if (SUCCEEDED(hr)) hr = m_block->SetValueAsBuffer(tag, buffer.Get());
  if (SUCCEEDED(hr)) NoteTag(tag);
  return hr;
}

// The addresses of the connection in use: the own address from the core session, the
// gateway's and both hardware addresses from the platform.
HRESULT TQelLocation::FillAddresses() {
  // Only "auto" needs the session, and it must have a core session to ask for the address in use.
  TQelSession* session = GetSession();
  if (!session || !session->CoreSession()) return E_UNEXPECTED;
  char16_t* own = nullptr;
  HRESULT hr = session->CoreSession()->GetActualNetworkInterface(&own);
  QUIB::TBstr ownText(own ? own : u"");
  QuibFreeString(own);
  if (FAILED(hr)) return hr;
  QUIB::TBstr gateway;
  unsigned char first[kHardwareBytes] = {};
  unsigned char second[kHardwareBytes] = {};
  // The lookup comes before the first write, so when it fails the block is unchanged. If a later
  // step fails, the tags written before it stay set. An empty gateway text would remove the
  // gateway's tag, as PutAddress does for any empty text.
  hr = GetGatewayIpAndMacPS(ownText, gateway, first, second);
  if (SUCCEEDED(hr)) hr = PutAddress(kOwnAddressTag, ownText);
  if (SUCCEEDED(hr)) hr = PutAddress(kGatewayAddressTag, gateway);
  if (SUCCEEDED(hr)) hr = SetHardwareBytes(kOwnHardwareTag, first);
  if (SUCCEEDED(hr)) hr = SetHardwareBytes(kGatewayHardwareTag, second);
  return hr;
}

// With this answer FillAddresses stops before it writes, so setting "auto" returns E_NOTIMPL and
// leaves the stored addresses alone.
HRESULT TQelLocation::GetGatewayIpAndMacPS(const QUIB::TBstr&, QUIB::TBstr&, unsigned char*,
                                           unsigned char*) {
  return E_NOTIMPL;
}

HRESULT TQelLocation::Dump(IBuffer* buffer) {
  if (!buffer) return E_POINTER;
  if (!m_block) return E_UNEXPECTED;
  if (m_ordered) return DumpInOrder(buffer);
  IBufferable* bufferable = nullptr;
  HRESULT hr = m_block->QueryInterface(IID_IBufferable, reinterpret_cast<void**>(&bufferable));
  if (FAILED(hr)) return hr;
  // Takes over the reference that QueryInterface returned, without adding another.
  auto form = TQelPtr<IBufferable>::Adopt(bufferable);
  return form->Dump(buffer, 0);
}

// Each entry is a 16-bit tag, a 16-bit length and the value's bytes: a four-byte value under tag 4
// is written as 4, 4 and the bytes. An error stops the loop, and the entries already written stay
// in the buffer.
HRESULT TQelLocation::DumpInOrder(IBuffer* buffer) {
  HRESULT hr = S_OK;
  for (int i = 0; i < m_order.GetCount() && SUCCEEDED(hr); ++i) {
    const int32_t tag = m_order[i];
    // A tag whose value was removed is still listed, so presence is checked here.
    if (m_block->IsTagPresent(tag) != S_OK) continue;
    TQelPtr<IBuffer> value;
    int32_t length = 0;
    hr = m_block->GetValueAsBuffer(tag, value.Out());
    if (SUCCEEDED(hr)) hr = value->GetTotalBytes(&length);
    if (SUCCEEDED(hr)) hr = buffer->PutU16(static_cast<uint16_t>(tag));
    if (SUCCEEDED(hr)) hr = buffer->PutU16(static_cast<uint16_t>(length));
    // An empty value consists of its tag and length alone.
    if (SUCCEEDED(hr) && length > 0) hr = buffer->PutBuffer(value.Get());
  }
  return hr;
}

}  // namespace QELOS
