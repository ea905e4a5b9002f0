/*
 * Reads and writes class and item records as bytes, and maps class GUIDs to wire numbers and back.
 * Both readers run their field reads inside Guarded, which rewinds the cursor when a read fails;
 * fields filled before the failure keep their new values, so the caller has to discard the record
 * then. The writer puts the fields in the order the item reader takes them and has no such rewind.
 */
#include "core/contacts/stowbin_records.h"

namespace ZOLT {

namespace {

HRESULT ReadText(IBuffer* in, QUIB::TBstr& text) {
  text.Empty();
  return in->GetUtf8String(text.GetBstrPtr()) == S_OK ? S_OK : E_FAIL;
}

HRESULT ReadAttributes(IBuffer* in, KVET::CComPtr<IBuffer>& attributes) {
  uint16_t length = 0;
  attributes.Release();
  if (in->GetU16(&length) != S_OK) return E_FAIL;
  // No bytes follow a zero length, so GetBuffer is skipped and the read still succeeds.
  if (length == 0) return S_OK;
  return in->GetBuffer(length, &attributes) == S_OK ? S_OK : E_FAIL;
}

// Runs read; on failure the cursor goes back to where it was.
template <class TRead>
HRESULT Guarded(IBuffer* in, TRead read) {
  if (!in) return E_POINTER;
  int32_t start = 0;
  in->GetPosition(&start);
  HRESULT hr = read();
  if (hr != S_OK) in->SetPosition(start);
  return hr;
}

}  // namespace

HRESULT StowbinReadClassRecord(IBuffer* in, SStowbinClassRecord& record) {
  return Guarded(in, [&] {
    if (in->GetU16(&record.number) != S_OK || ReadText(in, record.name) != S_OK ||
        in->GetUuid(&record.uuid) != S_OK || ReadText(in, record.url) != S_OK) {
      return E_FAIL;
    }
    return ReadAttributes(in, record.attributes);
  });
}

HRESULT StowbinReadItemRecord(IBuffer* in, SStowbinItemRecord& record) {
  return Guarded(in, [&] {
    if (ReadText(in, record.name) != S_OK || in->GetU16(&record.groupId) != S_OK ||
        in->GetU16(&record.itemId) != S_OK || in->GetU16(&record.classNumber) != S_OK) {
      return E_FAIL;
    }
    return ReadAttributes(in, record.attributes);
  });
}

HRESULT StowbinWriteItemRecord(IBuffer* out, const QUIB::TBstr& name, uint16_t groupId,
                               uint16_t itemId, uint16_t classNumber, TStowerObject& object) {
  if (out->PutUtf8String(name.GetString()) != S_OK || out->PutU16(groupId) != S_OK ||
      out->PutU16(itemId) != S_OK || out->PutU16(classNumber) != S_OK ||
      object.DumpAttributes(out) != S_OK) {
    return E_FAIL;
  }
  return S_OK;
}

uint16_t StowbinClassNumber(IStowbinInternal* owner, const GUID& uuid) {
  if (StowbinIsKnownUuid(uuid) == S_OK) return static_cast<uint16_t>(uuid.Data1 & 0xFFFF);
  KVET::CComPtr<IStowerClass> record;
  uint16_t id = 0;
  if (owner && owner->GetClass(uuid, &record) == S_OK && record) record->GetId(&id);
  return id;
}

GUID StowbinFamilyUuid(uint16_t number) {
  // Keeps SBID_Buddy except for the low 16 bits of Data1, which become the number: 5 gives a GUID
  // that StowbinClassNumber turns back into 5 if it is a known one.
  GUID uuid = SBID_Buddy;
  uuid.Data1 = (uuid.Data1 & 0xFFFF0000u) | number;
  return uuid;
}

}  // namespace ZOLT
