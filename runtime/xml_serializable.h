// The table-driven XML serializer. A record derives from QUIB::TXmlSerializable (as
// its first base) and describes its XML form in a static table of SXmlMapEntry rows,
// ended by a row whose name is null: attributes, child elements holding a number, a
// text or a truth value, nested records, optional (TXmlOptional) and repeated
// (TXmlMultiple) members, and namespace declarations. Serialize writes a record through
// a TXmlWriter; Deserialize fills it from a stream through a TXmlDeserializer.
//
//   class TPoint : public QUIB::TXmlSerializable {
//    public:
//     const char* GetXmlName() const override { return "point"; }
//     const SXmlMapEntry* GetXmlEntries() const override {
//       static const SXmlMapEntry kRows[] = {
//           {"", "x", QUIB::XmlMemberOffset(&TPoint::m_x), kAttribute | kTypeInt},
//           {"", "label", QUIB::XmlMemberOffset(&TPoint::m_label), kTypeString},
//           {nullptr, nullptr, 0, 0}};
//       return kRows;
//     }
//     int32_t m_x = 0;
//     QUIB::TBstr m_label;
//   };
//
// Numbers are written and read in the C locale whatever the host's locale: "%d", and
// six decimals for doubles (1.5 gives 1.500000). A text that the parser hands over in
// several pieces is joined before it is stored.
// Threads: none of its own; a record, writer or deserializer is used by one thread.
#ifndef RUNTIME_XML_SERIALIZABLE_H
#define RUNTIME_XML_SERIALIZABLE_H

#include <stddef.h>
#include <string.h>

#include <new>
#include <type_traits>

#include "runtime/array2.h"
#include "runtime/typed_containers.h"
#include "runtime/xml_parser.h"

namespace QUIB {

class TXmlWriter;
class TXmlDeserializer;

// What a table row reaches for an optional or repeated member.
class QUIB_API TXmlElemBase {
 public:
  // The value at index (created when create is true and index is the next free one),
  // or null.
  virtual void* Access(int index, bool create) = 0;
  virtual int Count() const = 0;

 protected:
  ~TXmlElemBase() = default;
};

class QUIB_API TXmlSerializable : public TQuibAllocated {
 public:
  // One table row. For a namespace row, ns is the URI declared and name the prefix
  // ("" for the default namespace), and offset is kNoOffset.
  struct SXmlMapEntry {
    const char* ns;      // "" for none (elements: the default namespace in force)
    const char* name;    // local name; null ends the table
    uint16_t offset;     // of the member in the record (XmlMemberOffset)
    uint8_t flags;       // a type, optionally with kOptional/kMultiple/kAttribute
  };
  enum EFlags : uint8_t {
    kTypeInt = 1,      // int32_t
    kTypeDouble = 2,   // double
    kTypeString = 3,   // TBstr
    kTypeBool = 4,     // bool
    kTypeRecord = 15,  // a nested TXmlSerializable
    kTypeMask = 0x0F,
    kOptional = 0x10,   // the member is a TXmlOptional of the type
    kMultiple = 0x20,   // the member is a TXmlMultiple of the type
    kAttribute = 0x40,  // an attribute of the record's element
    kNamespace = 0x80,  // a namespace declaration on the record's element
  };
  static constexpr uint16_t kNoOffset = 0xFFFF;

  virtual ~TXmlSerializable() {}
  // The element name of the record and its table (a static array owned by the class).
  virtual const char* GetXmlName() const = 0;
  virtual const SXmlMapEntry* GetXmlEntries() const = 0;

  // Writes the record as an element without a namespace prefix, with everything below
  // it; the caller writes the document's start and end. False at the first failure.
  bool Serialize(TXmlWriter& writer) const;
  // Fills the record from the reader's stream; false when the parse fails or the root
  // element has another local name (its namespace is not compared).
  bool Deserialize(TXmlDeserializer& reader);

 protected:
  friend class TXmlDeserializer;

  // 1 for a plain member, else the wrapper's count.
  int GetCount(const SXmlMapEntry* row) const;
  // The member, or the wrapper's value at index (created by the non-const form).
  void* GetPointer(const SXmlMapEntry* row, int index);
  const void* GetPointer(const SXmlMapEntry* row, int index) const;
  // The URI of the table's default-namespace declaration, or null.
  const char* GetDefaultNamespace() const;
  // Chooses the row for a child element: the value row of a simple element, or the
  // nested record it fills. False when an optional member is already present.
  bool SelectElement(const char* ns, const char* name, const char* defaultNs,
                     const SXmlMapEntry** valueRow, TXmlSerializable** child);
  // Stores a text into the row's value at index (-1: the last item).
  bool DeserializeData(const SXmlMapEntry* row, int index, const char* data, int len);
  bool ApplyAttributes(const TXmlAttributes& attributes);
  bool SerializeData(const SXmlMapEntry* row, int index, TXmlWriter& writer) const;
  bool InternalSerialize(const char* ns, const char* name, TXmlWriter& writer) const;
};

// The offset of a data member for a table row, e.g. XmlMemberOffset(&TPoint::m_x). The
// record derives from TXmlSerializable as its first base, so offsets from the record's
// start are offsets from its TXmlSerializable part. (offsetof is not defined for
// classes with virtual functions; a pointer to data member holds the offset.)
template <class TRecord, class TMember>
uint16_t XmlMemberOffset(TMember TRecord::*member) {
  static_assert(std::is_base_of_v<TXmlSerializable, TRecord>, "members of records only");
  static_assert(sizeof(member) == sizeof(ptrdiff_t), "a data member pointer is an offset");
  ptrdiff_t offset;
  memcpy(&offset, &member, sizeof offset);
  return static_cast<uint16_t>(offset);
}

namespace XmlDetail {

// Values of the wrappers live in blocks of the runtime allocator.
template <class T>
T* NewValue() {
  void* block = QuibMemAlloc(sizeof(T));
  return (block == nullptr) ? nullptr : ::new (block) T();
}

template <class T>
T* CopyValue(const T& other) {
  void* block = QuibMemAlloc(sizeof(T));
  return (block == nullptr) ? nullptr : ::new (block) T(other);
}

template <class T>
void DeleteValue(T* value) {
  if (value == nullptr) return;
  value->~T();
  QuibMemFree(value);
}

}  // namespace XmlDetail

// A member that is absent or present once. Owns its value.
template <class T>
class TXmlOptional : public TXmlElemBase {
 public:
  TXmlOptional() = default;
  TXmlOptional(const TXmlOptional& other)
      : m_value(other.m_value ? XmlDetail::CopyValue(*other.m_value) : nullptr) {}
  TXmlOptional(TXmlOptional&& other) noexcept : m_value(other.m_value) {
    other.m_value = nullptr;
  }
  TXmlOptional& operator=(const TXmlOptional& other) {
    if (this != &other) {
      Reset();
      if (other.m_value != nullptr) m_value = XmlDetail::CopyValue(*other.m_value);
    }
    return *this;
  }
  ~TXmlOptional() { Reset(); }

  void* Access(int index, bool create) override {
    if (index != 0) return nullptr;
    if (m_value == nullptr && create) m_value = XmlDetail::NewValue<T>();
    return m_value;
  }
  int Count() const override { return (m_value == nullptr) ? 0 : 1; }

  // The value, or null when absent; owned by the wrapper.
  T* Get() const { return m_value; }
  // The value, made (default-constructed) when absent; null when memory runs out.
  T* Create() { return static_cast<T*>(Access(0, true)); }
  void Reset() {
    XmlDetail::DeleteValue(m_value);
    m_value = nullptr;
  }

 private:
  T* m_value = nullptr;
};

// A repeated member: values in order, held by value. Pointers and references to
// values are valid until the next Add.
template <class T>
class TXmlMultiple : public TXmlElemBase {
 public:
  TXmlMultiple() = default;
  TXmlMultiple(const TXmlMultiple& other) { m_values.Copy(other.m_values); }
  TXmlMultiple& operator=(const TXmlMultiple& other) {
    m_values.Copy(other.m_values);
    return *this;
  }
  ~TXmlMultiple() = default;

  void* Access(int index, bool create) override {
    const int count = m_values.GetCount();
    if (index < 0 || index > count) return nullptr;
    if (index < count) return &m_values[index];
    return create ? Add() : nullptr;
  }
  int Count() const override { return m_values.GetCount(); }

  const T& operator[](int index) const { return m_values[index]; }
  T& operator[](int index) { return m_values[index]; }
  // Appends a default-constructed value; null when memory runs out.
  T* Add() {
    const int index = m_values.Add();
    return (index < 0) ? nullptr : &m_values[index];
  }
  void RemoveAll() { m_values.RemoveAll(); }

 private:
  TArray2<T> m_values;
};

// Parses a stream into a record, walking the records' tables as elements arrive.
// Elements and attributes that match no row are skipped (with their content).
class QUIB_API TXmlDeserializer : public TXmlParser {
 public:
  // The stream is the caller's and must outlive the deserializer.
  explicit TXmlDeserializer(TStream& stream);
  ~TXmlDeserializer() override;

  // Fills root (the caller's) from the stream; run once per deserializer.
  bool Go(TXmlSerializable& root);

 protected:
  void OnStartElement(const char* ns, const char* name,
                      const TXmlAttributes& attributes) override;
  void OnEndElement(const char* ns, const char* name) override;
  void OnCharacterData(const char* data, int len) override;

 private:
  TXmlSerializable* Top() const;
  bool AppendText(const char* data, int len);
  void StoreText();
  TXmlSerializable* HolderBelowTop() const;

  TXmlSerializable* m_root = nullptr;
  TTypedPtrArray<TXmlSerializable*> m_stack;  // null for an element that is no record
  const TXmlSerializable::SXmlMapEntry* m_valueRow = nullptr;
  TXmlSerializable* m_namespaceHolder = nullptr;
  // The simple element's text so far (the parser may split it).
  char* m_text = nullptr;
  int m_textLength = 0;
  int m_textCapacity = 0;
  bool m_hasText = false;
};

}  // namespace QUIB

#endif  // RUNTIME_XML_SERIALIZABLE_H
