// The wire forms of stored-list records, shared by the records' Dump, the list body,
// reflected changes and snapshots. All integers big-endian; texts are a U16 byte count
// and UTF-8 bytes.
//   class record: U16 number, name, GUID, URL, U16 list length, attribute list;
//   item record:  name, U16 group id, U16 item id, U16 class number, U16 list length,
//                 attribute list.
// The readers take server bytes: a record that runs past the buffer fails with
// E_FAIL and leaves the cursor where it was; the attribute list is a buffer that
// shares the input's storage (null when empty). Threads: the caller's.
#ifndef CORE_CONTACTS_STOWBIN_RECORDS_H
#define CORE_CONTACTS_STOWBIN_RECORDS_H

#include "core/component/com_ptr.h"
#include "core/contacts/stower_object.h"

namespace ZOLT {

struct SStowbinClassRecord {
  uint16_t number = 0;
  QUIB::TBstr name;
  GUID uuid = {};
  QUIB::TBstr url;
  KVET::CComPtr<IBuffer> attributes;
};

struct SStowbinItemRecord {
  QUIB::TBstr name;
  uint16_t groupId = 0;
  uint16_t itemId = 0;
  uint16_t classNumber = 0;
  KVET::CComPtr<IBuffer> attributes;
};

HRESULT StowbinReadClassRecord(IBuffer* in, SStowbinClassRecord& record);
HRESULT StowbinReadItemRecord(IBuffer* in, SStowbinItemRecord& record);
// An item record with the attributes of object; E_FAIL when a write fails.
HRESULT StowbinWriteItemRecord(IBuffer* out, const QUIB::TBstr& name, uint16_t groupId,
                               uint16_t itemId, uint16_t classNumber, TStowerObject& object);
// The wire number of a class: a family class's own number, else the id of the owner's
// class record for the GUID (0 when there is none).
uint16_t StowbinClassNumber(IStowbinInternal* owner, const GUID& uuid);
// The family GUID of a class number below 1024.
GUID StowbinFamilyUuid(uint16_t number);

}  // namespace ZOLT

#endif  // CORE_CONTACTS_STOWBIN_RECORDS_H
