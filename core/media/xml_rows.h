// Short names for the kinds of the runtime serializer's table rows, shared by the
// tables of the conference records.
#ifndef CORE_MEDIA_XML_ROWS_H
#define CORE_MEDIA_XML_ROWS_H

#include "runtime/xml_serializable.h"

namespace ZOLT::XmlRows {

using Row = QUIB::TXmlSerializable::SXmlMapEntry;
using QUIB::XmlMemberOffset;
inline constexpr uint8_t kInt = QUIB::TXmlSerializable::kTypeInt;
inline constexpr uint8_t kText = QUIB::TXmlSerializable::kTypeString;
inline constexpr uint8_t kBool = QUIB::TXmlSerializable::kTypeBool;
inline constexpr uint8_t kRecord = QUIB::TXmlSerializable::kTypeRecord;
inline constexpr uint8_t kOptional = QUIB::TXmlSerializable::kOptional;
inline constexpr uint8_t kMultiple = QUIB::TXmlSerializable::kMultiple;
inline constexpr uint8_t kAttribute = QUIB::TXmlSerializable::kAttribute;
inline constexpr Row kEnd = {nullptr, nullptr, 0, 0};

}  // namespace ZOLT::XmlRows

#endif  // CORE_MEDIA_XML_ROWS_H
