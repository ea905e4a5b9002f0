// ZOLT::TStowerObject, the part every stored-list record shares: the name, the 16-bit
// id, the owner link and the attribute list (a TLV buffer adopted from the wire, with
// an index from tag to the position of the tag's length field), the write path with
// its limits, the repair of damaged lists and the order list (attribute 200).
//
// Every write checks the tag and the sizes first, then calls OnModify (the owner takes
// its snapshot there), and only then changes bytes. Lists from the server are never
// refused: a repeated tag reads its last copy, a truncated last TLV is not indexed,
// and VerifyAttributeIntegrity cuts both out.
//
// Threads: the session's message-queue thread only.
#ifndef CORE_CONTACTS_STOWER_OBJECT_H
#define CORE_CONTACTS_STOWER_OBJECT_H

#include "interfaces/contacts_stowbin.h"
#include "interfaces/session_session.h"
#include "runtime/bstr.h"
#include "runtime/map2.h"

namespace ZOLT {

// Stored-list results.
constexpr HRESULT kStowbinLimitReached = ZOLT_E_LIMIT_REACHED;
constexpr HRESULT kStowbinNameTooLong = ZOLT_E_TOO_LARGE;
constexpr HRESULT kStowbinAlreadyPresent = ZOLT_E_ALREADY_EXISTS;
constexpr HRESULT kStowbinNotSet = ZOLT_E_NOT_FOUND;

// The UTF-8 byte count of a text (null is empty).
int32_t StowbinUtf8Length(const char16_t* text);

class TStowerObject {
 public:
  TStowerObject() = default;
  virtual ~TStowerObject();
  TStowerObject(const TStowerObject&) = delete;
  TStowerObject& operator=(const TStowerObject&) = delete;

  // The owner's maximum list length for this kind of record, and the owner's notice
  // that the record is about to change; both E_UNEXPECTED without an owner.
  virtual HRESULT GetMaxAttributesLen(int32_t* out) = 0;
  virtual HRESULT OnModify() = 0;

  // Adopts the buffer (shared, not copied) and indexes its TLVs; null: no attributes
  // and 1.
  HRESULT InitAttributes(IBuffer* attributes);
  // U16 list length, then the list.
  HRESULT DumpAttributes(IBuffer* out);
  // Name, id and owner, and a clone of the other's list.
  HRESULT Copy(const TStowerObject& other);
  // Sets the owner once: 1 for the same owner again, E_UNEXPECTED for another.
  HRESULT SetOwner(IStowbinInternal* owner);
  // Sets the owner whatever was set (null: none).
  void AssignOwner(IStowbinInternal* owner);
  // Called by the copy as it goes: every record that names it as owner (in the copy,
  // removed from it, or a clone of one of its records) forgets it, so that a record
  // that outlives the copy answers E_UNEXPECTED where it needs the copy instead of
  // reaching freed memory.
  static void DetachAll(IStowbinInternal* owner);

  // Reads; an absent tag E_INVALIDARG.
  HRESULT GetName(char16_t** out);
  HRESULT GetUnsigned(int32_t tag, uint32_t* out);
  HRESULT GetString(int32_t tag, char16_t** out);
  HRESULT GetBuffer(int32_t tag, IBuffer** out);
  HRESULT GetSize(int32_t tag, int32_t* out);
  HRESULT GetData(int32_t tag, int32_t capacity, uint8_t* data, int32_t* length);
  HRESULT GetListLen(int32_t* out);
  HRESULT GetListBuffer(IBuffer** out);
  HRESULT IsPresent(int32_t tag);
  HRESULT GetIdOut(uint16_t* out);

  // Writes through the write path (no read-only gate here).
  HRESULT SetUnsigned(int32_t tag, uint32_t value, int32_t width);
  HRESULT SetString(int32_t tag, const char16_t* text);
  HRESULT SetBuffer(int32_t tag, IBuffer* value);
  HRESULT SetData(int32_t tag, int32_t length, const uint8_t* data);
  HRESULT Remove(int32_t tag);
  HRESULT VerifyAttributeIntegrity();

  // The write path's steps.
  HRESULT InternalCheckAttribute(int32_t tag, int32_t length);
  HRESULT InternalPositionAttribute(int32_t tag, int32_t length, int32_t* valuePos);
  HRESULT InternalRemoveAttribute(int32_t tag);
  HRESULT InternalRemoveAttributeAtPosition(int32_t position);

  // Order list (attribute 200).
  HRESULT OrderGetNumIds(int32_t* out);
  HRESULT OrderGetIds(int32_t max, uint16_t* ids);
  HRESULT OrderGetId(int32_t index, uint16_t* out);
  HRESULT OrderGetIndex(uint16_t id, int32_t* out);
  HRESULT OrderSetIds(int32_t count, const uint16_t* ids);
  HRESULT OrderSortIds(int (*compare)(uint16_t, uint16_t, void*), void* context);
  HRESULT OrderRemoveId(int32_t index);
  HRESULT OrderMoveId(int32_t from, int32_t to);
  HRESULT OrderInsertId(int32_t index, uint16_t id);

  const QUIB::TBstr& Name() const { return m_name; }
  uint16_t Id() const { return m_id; }
  IStowbinInternal* Owner() const { return m_owner; }
  bool NeedsRepair() const { return m_repair; }

 protected:
  // Checks, hook, position and bytes; hookError passes OnModify's own failure on.
  HRESULT WriteValue(int32_t tag, int32_t length, const uint8_t* bytes, bool hookError);
  // The value's position and length; false when the tag is absent.
  bool Find(int32_t tag, int32_t* valuePos, int32_t* length);
  int32_t TotalBytes() const;
  void Reindex();

  QUIB::TBstr m_name;
  QUIB::TMap2<int32_t, int32_t> m_index;  // tag -> position of its length field
  IBuffer* m_attributes = nullptr;
  bool m_repair = false;
  uint16_t m_id = 0;
  IStowbinInternal* m_owner = nullptr;

 private:
  void UnlinkLocked();

  // The records that have an owner, in one list for the process (guarded by a lock:
  // each session's records live on the session's thread).
  TStowerObject* m_prevOwned = nullptr;
  TStowerObject* m_nextOwned = nullptr;
};

}  // namespace ZOLT

#endif  // CORE_CONTACTS_STOWER_OBJECT_H
