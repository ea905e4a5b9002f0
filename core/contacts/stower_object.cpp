/*
 * Keeps a record's attributes as one packed buffer and serves reads and writes by tag. Reindex
 * walks the buffer and fills m_index; Find turns an index entry into a value position and length,
 * from which the getters read. Setters end in WriteValue, which checks, notifies through OnModify,
 * makes room and stores the bytes, and removals shift the index entries behind the cut. The
 * order-list editors load attribute 200 into a temporary array, change it and write it back whole.
 * Separately, a process-wide linked list of owned records lets DetachAll clear owner pointers.
 */
#include "core/contacts/stower_object.h"

#include <mutex>

#include "core/component/com_ptr.h"
#include "core/net/kemo.h"
#include "runtime/memory.h"
#include "runtime/sort_array.h"

using KVET::CComPtr;

namespace ZOLT {

namespace {

constexpr int32_t kOrderTag = 200;
constexpr int32_t kMaxValueLength = 0xFFFF;
constexpr int32_t kStackIds = 128;

// Maximum value lengths of tags 300 to 354.
constexpr uint8_t kLimits[55] = {
    120, 120, 120, 3,   3,   64,  16, 0,  0,   120, 0,  97,  32, 32,  32,  0,  80, 2, 120,
    2,   120, 120, 120, 2,   16,  16, 16, 64,  0,   0,  0,   0,  16,  4,   0,  0,  0, 0,
    0,   0,   4,   0,   0,   255, 32, 32, 2,   255, 32, 8,   0,  1,   0,   255, 255};

// Tags outside this set can arrive in a list from the wire and be read, but WriteValue refuses
// them.
bool IsWritableTag(int32_t tag) { return tag == 102 || (tag >= 200 && tag <= 354); }

std::mutex s_ownedLock;
TStowerObject* s_owned = nullptr;  // the head of the list of records with an owner

// The order list read into a stack array of 128 ids, or the heap beyond.
class TIdArray {
 public:
  ~TIdArray() {
    if (m_ids != m_stack) QuibMemFree(m_ids);
  }
  // The extra argument reserves room for ids the caller will add: 127 stored ids plus 1 still fit
  // the stack array, 128 plus 1 go to the heap. A missing order list loads as zero ids and
  // succeeds.
  HRESULT Load(TStowerObject& object, int32_t extra) {
    object.OrderGetNumIds(&m_count);
    if (m_count + extra > kStackIds) {
      m_ids = static_cast<uint16_t*>(
          QuibMemAlloc(sizeof(uint16_t) * static_cast<size_t>(m_count + extra)));
      if (!m_ids) return E_OUTOFMEMORY;
    }
    if (m_count > 0) object.OrderGetIds(m_count, m_ids);
    return S_OK;
  }
  uint16_t* Ids() { return m_ids; }
  int32_t& Count() { return m_count; }

 private:
  uint16_t m_stack[kStackIds] = {};
  uint16_t* m_ids = m_stack;
  int32_t m_count = 0;
};

}  // namespace

int32_t StowbinUtf8Length(const char16_t* text) {
  QUIB::TBstr value(text);
  return value.IsEmpty() ? 0 : value.GetEncodedByteLength(u"utf-8");
}

TStowerObject::~TStowerObject() {
  {
    // The lock covers only the unlinking; the buffer is released after the scope ends.
    std::lock_guard<std::mutex> lock(s_ownedLock);
    UnlinkLocked();
  }
  if (m_attributes) m_attributes->Release();
}

HRESULT TStowerObject::SetOwner(IStowbinInternal* owner) {
  if (m_owner) return m_owner == owner ? S_FALSE : E_UNEXPECTED;
  AssignOwner(owner);
  return S_OK;
}

void TStowerObject::AssignOwner(IStowbinInternal* owner) {
  std::lock_guard<std::mutex> lock(s_ownedLock);
  // Unlinking comes first because UnlinkLocked reads the old m_owner to tell whether the record is
  // listed. It also leaves both links null, which the insertion at the head relies on.
  UnlinkLocked();
  m_owner = owner;
  if (!owner) return;
  m_nextOwned = s_owned;
  if (s_owned) s_owned->m_prevOwned = this;
  s_owned = this;
}

// A record is listed exactly while it has an owner.
void TStowerObject::UnlinkLocked() {
  // The caller must hold s_ownedLock and change m_owner only afterwards, since m_owner doubles as
  // the membership flag. This method does not clear it.
  if (!m_owner) return;
  if (m_prevOwned) {
    m_prevOwned->m_nextOwned = m_nextOwned;
  } else {
    s_owned = m_nextOwned;
  }
  if (m_nextOwned) m_nextOwned->m_prevOwned = m_prevOwned;
  m_prevOwned = m_nextOwned = nullptr;
}

void TStowerObject::DetachAll(IStowbinInternal* owner) {
  std::lock_guard<std::mutex> lock(s_ownedLock);
  for (TStowerObject* record = s_owned; record;) {
    // The successor is saved first because UnlinkLocked nulls m_nextOwned.
    TStowerObject* next = record->m_nextOwned;
    // The owner is only compared as a pointer and never called, so this works while the owner is
    // being destroyed.
    if (record->m_owner == owner) {
      record->UnlinkLocked();
      record->m_owner = nullptr;
    }
    record = next;
  }
}

int32_t TStowerObject::TotalBytes() const {
  int32_t total = 0;
  if (m_attributes) m_attributes->GetTotalBytes(&total);
  return total;
}

// The index points at the length field, so the value starts two bytes later. The outputs are
// written only on success, which lets callers preset defaults.
bool TStowerObject::Find(int32_t tag, int32_t* valuePos, int32_t* length) {
  int32_t position = 0;
  uint16_t value = 0;
  if (!m_attributes || !m_index.Lookup(tag, position)) return false;
  if (m_attributes->GetU16AtPosition(position, &value) != S_OK) return false;
  *valuePos = position + 2;
  *length = value;
  return true;
}

// Each TLV is a U16 tag, a U16 length and the value. With tag 102 of length 3 at position 0, the
// index gets 102 -> 2 and the walk goes on at 0 + 4 + 3 = 7.
void TStowerObject::Reindex() {
  m_index.RemoveAll();
  const int32_t total = TotalBytes();
  int32_t position = 0;
  while (position < total) {
    uint16_t tag = 0;
    uint16_t length = 0;
    // At least four bytes must remain before the header is read, and the value must fit in what
    // follows it. Stopping here keeps indexed values inside the buffer.
    if (total - position < 4 || m_attributes->GetU16AtPosition(position, &tag) != S_OK ||
        m_attributes->GetU16AtPosition(position + 2, &length) != S_OK ||
        total - position - 4 < length) {
      m_repair = true;  // the last TLV is cut short: not indexed
      return;
    }
    // The lookup must precede SetAt, which overwrites the entry so that the later copy wins. The
    // flag leaves the removal of the earlier copy to VerifyAttributeIntegrity.
    if (m_index.Lookup(tag)) m_repair = true;
    m_index.SetAt(tag, position + 2);
    position += 4 + length;
  }
}

// Later writes to this record change the adopted buffer itself, so other holders of it see them.
// Index and repair flag are reset first because both describe the previous buffer.
HRESULT TStowerObject::InitAttributes(IBuffer* attributes) {
  m_index.RemoveAll();
  m_repair = false;
  if (m_attributes) m_attributes->Release();
  m_attributes = attributes;
  if (!attributes) return S_FALSE;
  attributes->AddRef();
  attributes->SetPosition(0);
  Reindex();
  return S_OK;
}

HRESULT TStowerObject::DumpAttributes(IBuffer* out) {
  if (!out) return E_POINTER;
  const int32_t total = TotalBytes();
  HRESULT hr = out->PutU16(static_cast<uint16_t>(total));
  if (hr == S_OK && total > 0) hr = out->PutBuffer(m_attributes);
  return hr;
}

HRESULT TStowerObject::Copy(const TStowerObject& other) {
  m_name = other.m_name;
  m_id = other.m_id;
  // The copy joins the owned list too, so DetachAll reaches it as well. This happens before the
  // buffer is cloned, so a failed clone leaves name, id and owner already set.
  AssignOwner(other.m_owner);
  CComPtr<IBuffer> clone;
  if (other.m_attributes) {
    HRESULT hr = other.m_attributes->Clone(&clone);
    if (FAILED(hr)) return hr;
  }
  // InitAttributes takes its own reference, so the buffer outlives the local pointer. Its S_FALSE
  // for a record without attributes is not an error here.
  InitAttributes(clone);
  return S_OK;
}

HRESULT TStowerObject::GetName(char16_t** out) {
  if (!out) return E_POINTER;
  *out = QuibAllocString(m_name.GetString());
  return *out ? S_OK : E_OUTOFMEMORY;
}

// Reads a big-endian number of 0 to 4 bytes, whatever width it was stored with: the bytes 01 2C
// give 300, and an empty value gives 0.
HRESULT TStowerObject::GetUnsigned(int32_t tag, uint32_t* out) {
  if (!out) return E_POINTER;
  *out = 0;
  int32_t position = 0, length = 0;
  if (!Find(tag, &position, &length)) return E_INVALIDARG;
  if (length > 4) return E_FAIL;
  uint32_t value = 0;
  for (int32_t i = 0; i < length; ++i) {
    uint8_t byte = 0;
    if (m_attributes->GetU08AtPosition(position + i, &byte) != S_OK) return E_FAIL;
    value = (value << 8) | byte;
  }
  *out = value;
  return S_OK;
}

HRESULT TStowerObject::GetString(int32_t tag, char16_t** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  int32_t position = 0, length = 0;
  if (!Find(tag, &position, &length)) return E_INVALIDARG;
  if (m_attributes->SetPosition(position) != S_OK) return E_FAIL;
  return m_attributes->GetUtf8StringData(length, out);
}

HRESULT TStowerObject::GetBuffer(int32_t tag, IBuffer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  int32_t position = 0, length = 0;
  if (!Find(tag, &position, &length)) return E_INVALIDARG;
  uint8_t* bytes = nullptr;
  if (m_attributes->SetPosition(position) != S_OK ||
      (length > 0 && m_attributes->GetPointer(length, &bytes) != S_OK)) {
    return E_FAIL;
  }
  CComPtr<IBuffer> copy;
  // The bytes are copied into a new buffer, so the caller can keep or alter the result without
  // touching the record.
  if (CreateBuffer(length, bytes, &copy) != S_OK) return E_FAIL;
  copy->SetPosition(0);
  *out = copy.Detach();
  return S_OK;
}

HRESULT TStowerObject::GetSize(int32_t tag, int32_t* out) {
  if (!out) return E_POINTER;
  *out = 0;
  int32_t position = 0;
  return Find(tag, &position, out) ? S_OK : E_INVALIDARG;
}

HRESULT TStowerObject::GetData(int32_t tag, int32_t capacity, uint8_t* data, int32_t* length) {
  if (!data) return E_POINTER;
  int32_t position = 0, size = 0;
  if (!Find(tag, &position, &size)) return E_INVALIDARG;
  // The size is reported before the capacity check, so a caller whose array was too small learns
  // how much to allocate.
  if (length) *length = size;
  if (capacity < size) return E_INVALIDARG;
  if (m_attributes->SetPosition(position) != S_OK) return E_FAIL;
  return size == 0 ? S_OK : m_attributes->GetBlock(size, data);
}

HRESULT TStowerObject::GetListLen(int32_t* out) {
  if (!out) return E_POINTER;
  *out = TotalBytes();
  return S_OK;
}

HRESULT TStowerObject::GetListBuffer(IBuffer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_attributes) return E_FAIL;
  return m_attributes->Clone(out);
}

HRESULT TStowerObject::IsPresent(int32_t tag) {
  int32_t position = 0, length = 0;
  return Find(tag, &position, &length) ? S_OK : S_FALSE;
}

HRESULT TStowerObject::GetIdOut(uint16_t* out) {
  if (!out) return E_POINTER;
  *out = m_id;
  return S_OK;
}

HRESULT TStowerObject::InternalCheckAttribute(int32_t tag, int32_t length) {
  if (!IsWritableTag(tag) || length < 0 || length > kMaxValueLength) return E_INVALIDARG;
  // Tags 300 and up have their own limit: 303 takes at most 3 bytes, and 307, with limit 0, only
  // an empty value. Tags 200 to 299 are bound by kMaxValueLength alone.
  if (tag >= 300 && length > kLimits[tag - 300]) return E_INVALIDARG;
  int32_t position = 0, old = 0;
  const int64_t total = TotalBytes();
  // Computes the list size after the write. In a 20-byte list, growing a 3-byte value to 5 gives
  // 22, while a new 5-byte value gives 29 because its header adds 4. The 64-bit type keeps the
  // sums from overflowing.
  const int64_t after = Find(tag, &position, &old) ? total - old + length : total + length + 4;
  int32_t maximum = 0;
  if (FAILED(GetMaxAttributesLen(&maximum))) return S_OK;  // OnModify refuses anyway
  return after > maximum ? kStowbinLimitReached : S_OK;
}

// Makes room for a value and returns where it goes; the caller must then write the bytes. A value
// of unchanged length is reused in place, while any other length removes the old TLV and appends a
// new one at the end.
HRESULT TStowerObject::InternalPositionAttribute(int32_t tag, int32_t length,
                                                 int32_t* valuePos) {
  if (!m_attributes && CreateBuffer(&m_attributes) != S_OK) return E_FAIL;
  int32_t position = 0, old = 0;
  if (Find(tag, &position, &old)) {
    if (old == length) {
      *valuePos = position;
      return S_OK;
    }
    InternalRemoveAttribute(tag);
  }
  // The end is measured after the removal, which may have shortened the buffer.
  const int32_t end = TotalBytes();
  if (m_attributes->SetPosition(end) != S_OK ||
      m_attributes->PutU16(static_cast<uint16_t>(tag)) != S_OK ||
      m_attributes->PutU16(static_cast<uint16_t>(length)) != S_OK) {
    return E_FAIL;
  }
  if (!m_index.SetAt(tag, end + 2)) return E_OUTOFMEMORY;
  *valuePos = end + 4;
  return S_OK;
}

// The position is that of the length field, so the TLV starts two bytes before it and spans length
// + 4 bytes. The index entry of the removed TLV is not erased here: InternalRemoveAttribute drops
// it beforehand, and during repair the entry belongs to another copy of the tag.
HRESULT TStowerObject::InternalRemoveAttributeAtPosition(int32_t position) {
  uint16_t length = 0;
  if (!m_attributes || m_attributes->GetU16AtPosition(position, &length) != S_OK) return E_FAIL;
  const int32_t cut = length + 4;
  if (m_attributes->SetPosition(position - 2) != S_OK || m_attributes->RemoveBytes(cut) != S_OK)
    return E_FAIL;
  for (QUIB::POSITION pos = m_index.GetStartPosition(); pos;) {
    QUIB::POSITION here = pos;
    int32_t tag = 0, at = 0;
    m_index.GetNextAssoc(pos, tag, at);
    // Entries behind the cut move down by its size: removing a 3-byte value whose length field is
    // at 2 cuts 7 bytes, so an entry at 9 becomes 2. GetNextAssoc has already advanced pos, hence
    // the saved one.
    if (at > position) QUIB::TMap2<int32_t, int32_t>::GetValueAt(here) = at - cut;
  }
  return S_OK;
}

HRESULT TStowerObject::InternalRemoveAttribute(int32_t tag) {
  int32_t position = 0;
  if (!m_index.Lookup(tag, position)) return S_FALSE;
  m_index.RemoveKey(tag);
  return InternalRemoveAttributeAtPosition(position);
}

// The bytes must not point into m_attributes, since making room can shift its contents. Check
// results such as kStowbinLimitReached are returned as they are; a failed OnModify becomes
// E_UNEXPECTED unless hookError is set, as the order list does.
HRESULT TStowerObject::WriteValue(int32_t tag, int32_t length, const uint8_t* bytes,
                                  bool hookError) {
  HRESULT hr = InternalCheckAttribute(tag, length);
  if (hr != S_OK) return hr;
  hr = OnModify();
  if (FAILED(hr)) return hookError ? hr : E_UNEXPECTED;
  int32_t position = 0;
  hr = InternalPositionAttribute(tag, length, &position);
  if (hr != S_OK) return hr;
  if (length == 0) return S_OK;
  if (m_attributes->SetPosition(position) != S_OK ||
      m_attributes->PutBlock(length, bytes) != S_OK) {
    return E_FAIL;
  }
  return S_OK;
}

HRESULT TStowerObject::SetUnsigned(int32_t tag, uint32_t value, int32_t width) {
  if (width != 1 && width != 2 && width != 4) return E_INVALIDARG;
  int32_t position = 0, length = 0;
  uint32_t current = 0;
  // The same value in the same width returns S_FALSE without calling OnModify. The same number in
  // another width is still rewritten.
  if (Find(tag, &position, &length) && length == width && GetUnsigned(tag, &current) == S_OK &&
      current == value) {
    return S_FALSE;
  }
  uint8_t bytes[4];
  for (int32_t i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
  return WriteValue(tag, width, bytes, false);
}

HRESULT TStowerObject::SetString(int32_t tag, const char16_t* text) {
  QUIB::TBstr value(text);
  const int32_t length = value.IsEmpty() ? 0 : value.GetEncodedByteLength(u"utf-8");
  const char* bytes = value.GetEncodedString(u"utf-8");
  return WriteValue(tag, length, reinterpret_cast<const uint8_t*>(bytes), false);
}

// A null or empty buffer stores the tag with an empty value; it does not remove the tag.
HRESULT TStowerObject::SetBuffer(int32_t tag, IBuffer* value) {
  int32_t length = 0;
  uint8_t* bytes = nullptr;
  if (value) {
    value->GetTotalBytes(&length);
    if (length > kMaxValueLength) return E_INVALIDARG;
    if (length > 0 && (value->SetPosition(0) != S_OK || value->GetPointer(length, &bytes) != S_OK))
      return E_FAIL;
  }
  return WriteValue(tag, length, bytes, false);
}

HRESULT TStowerObject::SetData(int32_t tag, int32_t length, const uint8_t* data) {
  if (length != 0 && !data) return E_POINTER;
  return WriteValue(tag, length, data, false);
}

HRESULT TStowerObject::Remove(int32_t tag) {
  // Removal accepts tag 109, which WriteValue refuses.
  if (tag <= 199 && tag != 102 && tag != 109) return E_INVALIDARG;
  if (IsPresent(tag) != S_OK) return S_FALSE;
  if (FAILED(OnModify())) return E_UNEXPECTED;
  return InternalRemoveAttribute(tag) == S_OK ? S_OK : E_FAIL;
}

// Returns S_OK when there was nothing to repair and S_FALSE after a repair. If OnModify refuses,
// m_repair stays set and a later call can try again.
HRESULT TStowerObject::VerifyAttributeIntegrity() {
  if (!m_repair) return S_OK;
  HRESULT hr = OnModify();
  if (FAILED(hr)) return hr;
  int32_t position = 0;
  while (position < TotalBytes()) {
    // The total is read anew on every pass because removals shrink the buffer.
    const int32_t total = TotalBytes();
    uint16_t tag = 0, length = 0;
    if (total - position < 4 || m_attributes->GetU16AtPosition(position, &tag) != S_OK ||
        m_attributes->GetU16AtPosition(position + 2, &length) != S_OK ||
        total - position - 4 < length) {
      m_attributes->SetTotalBytes(position, 0);
      break;
    }
    int32_t indexed = -1;
    // Only the copy the index points to is kept. With two 3-byte copies of tag 102 at 0 and 7, the
    // index holds 9, so the first is cut, the entry moves to 2, and the next pass, still at
    // position 0, accepts the survivor.
    if (m_index.Lookup(tag, indexed) && indexed == position + 2) {
      position += 4 + length;
    } else if (InternalRemoveAttributeAtPosition(position + 2) != S_OK) {
      break;
    }
  }
  m_repair = false;
  return S_FALSE;
}

HRESULT TStowerObject::OrderGetNumIds(int32_t* out) {
  if (!out) return E_POINTER;
  int32_t position = 0, length = 0;
  *out = 0;
  // Each id takes two bytes, so an odd trailing byte is ignored: a length of 7 counts as 3 ids.
  if (!Find(kOrderTag, &position, &length)) return S_FALSE;
  *out = length / 2;
  return S_OK;
}

HRESULT TStowerObject::OrderGetIds(int32_t max, uint16_t* ids) {
  int32_t position = 0, length = 0;
  if (!Find(kOrderTag, &position, &length)) return E_UNEXPECTED;
  if (!ids || max < 0) return E_POINTER;
  const int32_t count = length / 2 < max ? length / 2 : max;
  for (int32_t i = 0; i < count; ++i) {
    if (m_attributes->GetU16AtPosition(position + 2 * i, &ids[i]) != S_OK) return E_FAIL;
  }
  return S_OK;
}

HRESULT TStowerObject::OrderGetId(int32_t index, uint16_t* out) {
  if (!out) return E_POINTER;
  *out = 0;
  int32_t position = 0, length = 0;
  if (!Find(kOrderTag, &position, &length)) return E_UNEXPECTED;
  if (index < 0 || index >= length / 2) return E_INVALIDARG;
  return m_attributes->GetU16AtPosition(position + 2 * index, out) == S_OK ? S_OK : E_FAIL;
}

HRESULT TStowerObject::OrderGetIndex(uint16_t id, int32_t* out) {
  if (!out) return E_POINTER;
  *out = -1;
  int32_t position = 0, length = 0;
  if (!Find(kOrderTag, &position, &length)) return E_FAIL;
  for (int32_t i = 0; i < length / 2; ++i) {
    uint16_t value = 0;
    if (m_attributes->GetU16AtPosition(position + 2 * i, &value) == S_OK && value == id) {
      *out = i;
      return S_OK;
    }
  }
  return E_FAIL;
}

HRESULT TStowerObject::OrderSetIds(int32_t count, const uint16_t* ids) {
  // The bound of 32767 ids keeps the byte count at 65534 or less, within a U16 length, and is
  // tested before the count is doubled.
  if (count < 0 || count > kMaxValueLength / 2 || (count > 0 && !ids)) return E_INVALIDARG;
  uint8_t stack[2 * kStackIds] = {};
  uint8_t* bytes = stack;
  if (count > kStackIds) {
    bytes = static_cast<uint8_t*>(QuibMemAlloc(2 * static_cast<size_t>(count)));
    if (!bytes) return E_OUTOFMEMORY;
  }
  for (int32_t i = 0; i < count; ++i) {
    // Ids are stored high byte first, matching the U16 reads elsewhere: 0x0102 becomes 01 02.
    bytes[2 * i] = static_cast<uint8_t>(ids[i] >> 8);
    bytes[2 * i + 1] = static_cast<uint8_t>(ids[i]);
  }
  HRESULT hr = WriteValue(kOrderTag, 2 * count, bytes, true);
  if (bytes != stack) QuibMemFree(bytes);
  return hr;
}

HRESULT TStowerObject::OrderSortIds(int (*compare)(uint16_t, uint16_t, void*), void* context) {
  TIdArray ids;
  HRESULT hr = ids.Load(*this, 0);
  if (hr != S_OK) return hr;
  QUIB::QuibSortArray(
      ids.Ids(), ids.Count(),
      [compare](const uint16_t& a, const uint16_t& b, void* c) { return compare(a, b, c); },
      context);
  return OrderSetIds(ids.Count(), ids.Ids());
}

HRESULT TStowerObject::OrderRemoveId(int32_t index) {
  TIdArray ids;
  HRESULT hr = ids.Load(*this, 0);
  if (hr != S_OK) return hr;
  if (index < 0 || index >= ids.Count()) return E_INVALIDARG;
  for (int32_t i = index; i + 1 < ids.Count(); ++i) ids.Ids()[i] = ids.Ids()[i + 1];
  // Removing the last id leaves attribute 200 present with an empty value.
  return OrderSetIds(ids.Count() - 1, ids.Ids());
}

// The target is the index the id has afterwards: moving 0 to 2 in 10, 20, 30, 40 gives 20, 30, 10,
// 40.
HRESULT TStowerObject::OrderMoveId(int32_t from, int32_t to) {
  TIdArray ids;
  HRESULT hr = ids.Load(*this, 0);
  if (hr != S_OK) return hr;
  if (from < 0 || to < 0 || from >= ids.Count() || to >= ids.Count()) return E_INVALIDARG;
  if (from == to) return S_FALSE;
  uint16_t* list = ids.Ids();
  const uint16_t moved = list[from];
  if (from < to) {
    for (int32_t i = from; i < to; ++i) list[i] = list[i + 1];
  } else {
    for (int32_t i = from; i > to; --i) list[i] = list[i - 1];
  }
  list[to] = moved;
  return OrderSetIds(ids.Count(), list);
}

HRESULT TStowerObject::OrderInsertId(int32_t index, uint16_t id) {
  TIdArray ids;
  HRESULT hr = ids.Load(*this, 1);
  if (hr != S_OK) return hr;
  // An index equal to the count is allowed and appends.
  if (index < 0 || index > ids.Count()) return E_INVALIDARG;
  uint16_t* list = ids.Ids();
  // Shifting runs from the end down so that no id is overwritten before it is copied; the slot
  // past the old end was reserved by Load.
  for (int32_t i = ids.Count(); i > index; --i) list[i] = list[i - 1];
  list[index] = id;
  return OrderSetIds(ids.Count() + 1, list);
}

}  // namespace ZOLT
