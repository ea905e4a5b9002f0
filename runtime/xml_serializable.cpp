/*
 * Turns records into XML and back by walking each record's row table and reaching the members
 * through their byte offsets. Writing goes over a table twice, first for attributes and namespace
 * declarations, then for child elements, and recurses into nested records. Reading is driven by
 * parser events: a stack holds one entry per open element, either the record it fills or null, and
 * a start tag picks the row that its text belongs to. That text is gathered in a buffer and stored
 * into the owning record when the element ends or a nested one starts.
 */
#include "runtime/xml_serializable.h"

#include <charconv>

#include "runtime/encoding.h"
#include "runtime/xml_writer.h"

namespace QUIB {

namespace {

using SXmlMapEntry = TXmlSerializable::SXmlMapEntry;

constexpr int kMaxNumberText = 255;
// Room for any double with six decimals ("%lf" of 1e308 has 309 digits before them).
constexpr int kNumberBufferSize = 400;

bool IsWrapper(const SXmlMapEntry* row) {
  return (row->flags & (TXmlSerializable::kOptional | TXmlSerializable::kMultiple)) != 0;
}

bool IsElementRow(const SXmlMapEntry* row) {
  return (row->flags & (TXmlSerializable::kAttribute | TXmlSerializable::kNamespace)) == 0;
}

int TypeOf(const SXmlMapEntry* row) { return row->flags & TXmlSerializable::kTypeMask; }

const char* OrEmpty(const char* text) { return (text == nullptr) ? "" : text; }

// atoi/atof-style reading in the C locale: leading white space and a sign are taken,
// reading stops at the first character that does not fit, no digits give 0. False for
// a number out of the type's range.
template <class TNumber>
bool ReadNumber(const char* data, int len, TNumber* out) {
  const char* end = data + len;
  while (data < end && (*data == ' ' || (*data >= '\t' && *data <= '\r'))) ++data;
  // from_chars takes no plus sign, so one is skipped here and "+5" gives 5. In "+-5" the plus
  // stays, which makes the reading fail and give 0 instead of -5.
  if (data < end && *data == '+' && data + 1 < end && data[1] != '-') ++data;
  TNumber value = 0;
  const std::from_chars_result result = std::from_chars(data, end, value);
  if (result.ec == std::errc::result_out_of_range) return false;
  *out = (result.ec == std::errc()) ? value : 0;
  return true;
}

}  // namespace

// ---- writing ----

bool TXmlSerializable::Serialize(TXmlWriter& writer) const {
  return InternalSerialize(nullptr, GetXmlName(), writer);
}

bool TXmlSerializable::InternalSerialize(const char* ns, const char* name,
                                         TXmlWriter& writer) const {
  if (!writer.WriteStartElement(OrEmpty(ns), name)) return false;
  const SXmlMapEntry* entries = GetXmlEntries();
  // Attributes and declarations fit only into a start tag that is still open, so they come before
  // the child elements. A namespace row must stand before the attribute rows that use its URI,
  // because the writer looks the prefix up among the declarations made so far.
  for (const SXmlMapEntry* row = entries; row->name != nullptr; ++row) {
    if (!IsElementRow(row) && GetCount(row) > 0 && !SerializeData(row, 0, writer)) return false;
  }
  for (const SXmlMapEntry* row = entries; row->name != nullptr; ++row) {
    if (!IsElementRow(row)) continue;
    const int count = GetCount(row);
    for (int i = 0; i < count; ++i) {
      bool written;
      if (TypeOf(row) == kTypeRecord) {
        const TXmlSerializable* child = static_cast<const TXmlSerializable*>(GetPointer(row, i));
        // The child's start tag is written before the child's own rows, so a namespace in row->ns
        // must be declared by this record or one around it.
        written = child != nullptr && child->InternalSerialize(row->ns, row->name, writer);
      } else {
        written = SerializeData(row, i, writer);
      }
      if (!written) return false;
    }
  }
  return writer.WriteEndElement();
}

bool TXmlSerializable::SerializeData(const SXmlMapEntry* row, int index,
                                     TXmlWriter& writer) const {
  // A namespace row has no member behind it, so this must return before the row's offset is used.
  if ((row->flags & kNamespace) != 0) return writer.WriteNamespace(row->name, row->ns);
  const void* value = GetPointer(row, index);
  if (value == nullptr) return false;
  char number[kNumberBufferSize];
  const char* text = number;
  // Starts out as a success, so that the text and truth-value cases pass the check below. The
  // number cases hold back one byte of the buffer for the terminator.
  std::to_chars_result written{number, std::errc()};
  switch (TypeOf(row)) {
    case kTypeInt:
      written = std::to_chars(number, number + sizeof number - 1,
                              *static_cast<const int32_t*>(value));
      break;
    case kTypeDouble:
      written = std::to_chars(number, number + sizeof number - 1,
                              *static_cast<const double*>(value), std::chars_format::fixed, 6);
      break;
    case kTypeString:
      text = static_cast<const TBstr*>(value)->GetEncodedString(kUtf8Encoding);
      break;
    case kTypeBool:
      text = *static_cast<const bool*>(value) ? "true" : "false";
      break;
    default:
      return false;
  }
  if (written.ec != std::errc()) return false;
  if (text == number) *written.ptr = 0;
  if ((row->flags & kAttribute) != 0) return writer.WriteAttribute(row->ns, row->name, text);
  return writer.WriteStartElement(row->ns, row->name) && writer.WriteCharacterData(text) &&
         writer.WriteEndElement();
}

// ---- shared helpers ----

int TXmlSerializable::GetCount(const SXmlMapEntry* row) const {
  if (!IsWrapper(row)) return 1;
  const void* member = reinterpret_cast<const char*>(this) + row->offset;
  return static_cast<const TXmlElemBase*>(member)->Count();
}

void* TXmlSerializable::GetPointer(const SXmlMapEntry* row, int index) {
  void* member = reinterpret_cast<char*>(this) + row->offset;
  // A plain member ignores the index. For a wrapper, an index equal to its count makes a new
  // value; a lower one reaches what exists.
  return IsWrapper(row) ? static_cast<TXmlElemBase*>(member)->Access(index, true) : member;
}

const void* TXmlSerializable::GetPointer(const SXmlMapEntry* row, int index) const {
  void* member = const_cast<char*>(reinterpret_cast<const char*>(this)) + row->offset;
  return IsWrapper(row) ? static_cast<TXmlElemBase*>(member)->Access(index, false) : member;
}

const char* TXmlSerializable::GetDefaultNamespace() const {
  for (const SXmlMapEntry* row = GetXmlEntries(); row->name != nullptr; ++row) {
    if ((row->flags & kNamespace) != 0 && *row->name == 0) return OrEmpty(row->ns);
  }
  return nullptr;
}

// ---- reading ----

bool TXmlSerializable::Deserialize(TXmlDeserializer& reader) { return reader.Go(*this); }

bool TXmlSerializable::SelectElement(const char* ns, const char* name, const char* defaultNs,
                                     const SXmlMapEntry** valueRow, TXmlSerializable** child) {
  *valueRow = nullptr;
  *child = nullptr;
  for (const SXmlMapEntry* row = GetXmlEntries(); row->name != nullptr; ++row) {
    if (!IsElementRow(row) || strcmp(row->name, name) != 0) continue;
    // A row without a namespace takes the default one declared by the records' tables: with
    // "urn:a" as that default, it matches an element in urn:a even if the document writes it with
    // a prefix. defaultNs must not be null.
    const char* rowNs = (row->ns == nullptr || *row->ns == 0) ? defaultNs : row->ns;
    if (strcmp(rowNs, ns) != 0) continue;
    // With two values in a TXmlMultiple the index is 2 and a third is added. A filled TXmlOptional
    // is asked for index 1 and gives null, so a repeated element does not overwrite it.
    void* target = GetPointer(row, GetCount(row));  // the next item of a wrapper
    if (target == nullptr) return false;
    if (TypeOf(row) == kTypeRecord) {
      *child = static_cast<TXmlSerializable*>(target);
    } else {
      *valueRow = row;
    }
  }
  return true;
}

bool TXmlSerializable::DeserializeData(const SXmlMapEntry* row, int index, const char* data,
                                       int len) {
  // SelectElement has already added the item being filled, so it is the last one: index 2 when
  // there are three.
  if (index < 0) index = GetCount(row) - 1;
  void* target = GetPointer(row, index);
  if (target == nullptr) return false;
  switch (TypeOf(row)) {
    case kTypeInt:
      return len <= kMaxNumberText && ReadNumber(data, len, static_cast<int32_t*>(target));
    case kTypeDouble:
      return len <= kMaxNumberText && ReadNumber(data, len, static_cast<double*>(target));
    case kTypeString:
      if (!static_cast<TBstr*>(target)->TryAssign(data, len, kUtf8Encoding)) return false;
      return true;
    // Only the exact text "false" gives false; every other text gives true.
    case kTypeBool:
      *static_cast<bool*>(target) = !(len == 5 && memcmp(data, "false", 5) == 0);
      return true;
    default:
      return false;
  }
}

bool TXmlSerializable::ApplyAttributes(const TXmlAttributes& attributes) {
  for (const SXmlMapEntry* row = GetXmlEntries(); row->name != nullptr; ++row) {
    if ((row->flags & kAttribute) == 0) continue;
    const char* value = attributes.GetValue(row->ns, row->name);
    if (value != nullptr &&
        !DeserializeData(row, 0, value, static_cast<int>(strlen(value)))) {
      return false;
    }
  }
  return true;
}

TXmlDeserializer::TXmlDeserializer(TStream& stream) : TXmlParser(stream) {}

TXmlDeserializer::~TXmlDeserializer() { QuibMemFree(m_text); }

bool TXmlDeserializer::Go(TXmlSerializable& root) {
  m_root = &root;
  return TXmlParser::Go();
}

TXmlSerializable* TXmlDeserializer::Top() const {
  const int count = m_stack.GetCount();
  return (count == 0) ? nullptr : m_stack[count - 1];
}

void TXmlDeserializer::OnStartElement(const char* ns, const char* name,
                                      const TXmlAttributes& attributes) {
  StoreText();  // text of a simple element ends where a nested element starts
  TXmlSerializable* record = nullptr;
  if (m_stack.GetCount() == 0) {
    if (strcmp(name, m_root->GetXmlName()) != 0) {
      Stop();
      return;
    }
    record = m_root;
  } else if (TXmlSerializable* owner = Top()) {
    const char* defaultNs =
        (m_namespaceHolder == nullptr) ? "" : m_namespaceHolder->GetDefaultNamespace();
    owner->SelectElement(ns, name, defaultNs, &m_valueRow, &record);
  } else {
    m_valueRow = nullptr;  // inside a simple or an unknown element
  }
  // Null is pushed as well, because each end tag removes one entry.
  if (m_stack.Add(record) < 0) {
    Stop();  // no memory to follow the document
    return;
  }
  if (record != nullptr) {
    record->ApplyAttributes(attributes);
    // Set after the element's own name was matched, so the new default namespace applies to the
    // elements below it.
    if (record->GetDefaultNamespace() != nullptr) m_namespaceHolder = record;
  }
}

void TXmlDeserializer::OnEndElement(const char*, const char*) {
  // Must run before the entry is removed, since the owner is found as the second entry from the
  // top.
  StoreText();
  if (m_stack.GetCount() == 0) return;
  if (Top() != nullptr && Top() == m_namespaceHolder) m_namespaceHolder = HolderBelowTop();
  m_stack.RemoveAt(m_stack.GetCount() - 1);
  m_valueRow = nullptr;
}

void TXmlDeserializer::OnCharacterData(const char* data, int len) {
  if (m_valueRow != nullptr && !AppendText(data, len)) Stop();
}

// The nearest record below the top that declares a default namespace, or null.
TXmlSerializable* TXmlDeserializer::HolderBelowTop() const {
  for (int i = m_stack.GetCount() - 2; i >= 0; --i) {
    TXmlSerializable* record = m_stack[i];
    if (record != nullptr && record->GetDefaultNamespace() != nullptr) return record;
  }
  return nullptr;
}

bool TXmlDeserializer::AppendText(const char* data, int len) {
  if (len > m_textCapacity - m_textLength) {
    int capacity = (m_textCapacity == 0) ? 256 : m_textCapacity;
    // With 250 bytes held in a buffer of 256 and 600 more arriving, 512 leaves room for only 262,
    // so the capacity becomes 1024.
    while (capacity - m_textLength < len) {
      if (capacity > (1 << 29)) return false;
      capacity *= 2;
    }
    // Kept in a variable of its own so that a failed call does not lose m_text, which the
    // destructor still has to free.
    char* grown = static_cast<char*>(QuibMemRealloc(m_text, static_cast<size_t>(capacity)));
    if (grown == nullptr) return false;
    m_text = grown;
    m_textCapacity = capacity;
  }
  memcpy(m_text + m_textLength, data, static_cast<size_t>(len));
  m_textLength += len;
  m_hasText = true;
  return true;
}

// Hands the joined text of the current simple element to the record that owns it.
// Values that cannot be stored are dropped.
void TXmlDeserializer::StoreText() {
  const int count = m_stack.GetCount();
  // The simple element is the top entry, a null, and its owner lies one below: index 1 of three
  // entries. An element without text stores nothing, so a plain member keeps the value it had.
  if (m_valueRow != nullptr && m_hasText && count >= 2 && m_stack[count - 2] != nullptr) {
    m_stack[count - 2]->DeserializeData(m_valueRow, -1, m_text, m_textLength);
  }
  m_textLength = 0;
  m_hasText = false;
}

}  // namespace QUIB
