// ZOLT::TStowerObjectImpl<I>: the IStowerObject operations of a record interface I
// (IStowerItem, IStowerClassInternal, IStowerGroupInternal, IStowerItemInternal),
// forwarded to the embedded TStowerObject. Writes are refused with E_ACCESSDENIED on a
// read-only record (IsReadOnly answers 0) before anything else, except that the
// collapsed flag (attribute 308) may be set and removed on any record.
//
// Threads: the session's message-queue thread only.
#ifndef CORE_CONTACTS_STOWER_OBJECT_IMPL_H
#define CORE_CONTACTS_STOWER_OBJECT_IMPL_H

#include "core/contacts/stower_object.h"

namespace ZOLT {

// Only SetAttributeAsBuffer and RemoveAttribute test for this tag. The string, integer and
// raw-data setters refuse it like the others on a read-only record.
constexpr int32_t kCollapsedTag = 308;
// English is stored as the absence of this attribute: SetLanguage removes it for "en", so
// GetLanguage then gives whatever GetString answers for a missing tag.
constexpr int32_t kLanguageTag = 206;

template <class I>
class TStowerObjectImpl : public I, public TStowerObject {
 public:
  HRESULT GetName(char16_t** out) override { return TStowerObject::GetName(out); }
  HRESULT GetLanguage(char16_t** out) override { return GetString(kLanguageTag, out); }
  HRESULT SetLanguage(const char16_t* language) override {
    if (ReadOnly()) return E_ACCESSDENIED;
    if (QuibCompareString(language, u"en") == 0) return Remove(kLanguageTag);
    return SetString(kLanguageTag, language);
  }
  HRESULT GetAttributeAsUnsignedInteger(int32_t tag, uint32_t* out) override {
    return GetUnsigned(tag, out);
  }
  HRESULT GetAttributeAsString(int32_t tag, char16_t** out) override { return GetString(tag, out); }
  HRESULT GetAttributeAsBuffer(int32_t tag, IBuffer** out) override { return GetBuffer(tag, out); }
  HRESULT GetAttributeSize(int32_t tag, int32_t* out) override { return GetSize(tag, out); }
  HRESULT GetAttributeData(int32_t tag, int32_t capacity, uint8_t* data,
                           int32_t* length) override {
    return GetData(tag, capacity, data, length);
  }
  // The three sized setters make no read-only check of their own, because
  // SetAttributeAsUnsignedInteger makes it for them. The last argument is the width in bytes: a
  // U16 value passes 2.
  HRESULT SetAttributeAsU08(int32_t tag, uint8_t value) override {
    return SetAttributeAsUnsignedInteger(tag, value, 1);
  }
  HRESULT SetAttributeAsU16(int32_t tag, uint16_t value) override {
    return SetAttributeAsUnsignedInteger(tag, value, 2);
  }
  HRESULT SetAttributeAsU32(int32_t tag, uint32_t value) override {
    return SetAttributeAsUnsignedInteger(tag, value, 4);
  }
  HRESULT SetAttributeAsString(int32_t tag, const char16_t* text) override {
    return ReadOnly() ? E_ACCESSDENIED : SetString(tag, text);
  }
  // The condition groups as (tag is not 308 and the record is read-only). For tag 308 it stops at
  // the first half and goes on to SetBuffer without asking IsReadOnly.
  HRESULT SetAttributeAsBuffer(int32_t tag, IBuffer* value) override {
    return tag != kCollapsedTag && ReadOnly() ? E_ACCESSDENIED : SetBuffer(tag, value);
  }
  HRESULT SetAttributeData(int32_t tag, int32_t length, const uint8_t* data) override {
    return ReadOnly() ? E_ACCESSDENIED : SetData(tag, length, data);
  }
  HRESULT GetAttributesLen(int32_t* out) override { return GetListLen(out); }
  HRESULT GetAttributesBuffer(IBuffer** out) override { return GetListBuffer(out); }
  HRESULT IsAttributePresent(int32_t tag) override { return IsPresent(tag); }
  HRESULT RemoveAttribute(int32_t tag) override {
    return tag != kCollapsedTag && ReadOnly() ? E_ACCESSDENIED : Remove(tag);
  }
  HRESULT GetId(uint16_t* out) override { return GetIdOut(out); }
  // The default is a writable record. A derived record that overrides this to answer S_OK turns on
  // the refusals in the setters above, since ReadOnly makes a virtual call.
  HRESULT IsReadOnly() override { return S_FALSE; }

  // Class-level operations after the interface's slots.
  virtual HRESULT SetAttributeAsUnsignedInteger(int32_t tag, uint32_t value, int32_t width) {
    return ReadOnly() ? E_ACCESSDENIED : SetUnsigned(tag, value, width);
  }
  // The base must be named in the call; the bare name would find this method again and recurse
  // without end.
  virtual HRESULT VerifyAttributeIntegrity() { return TStowerObject::VerifyAttributeIntegrity(); }
  // Declaring this overload would hide the Dump overloads of I, hence the using declaration after
  // it.
  virtual HRESULT Dump() { return E_NOTIMPL; }
  using I::Dump;

 protected:
  // S_OK alone means read-only; S_FALSE and failure codes leave the record writable.
  bool ReadOnly() { return this->IsReadOnly() == S_OK; }
};

}  // namespace ZOLT

#endif  // CORE_CONTACTS_STOWER_OBJECT_IMPL_H
