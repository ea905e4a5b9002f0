// Shared pieces of the presence, privacy and buddy-art manager tests: wire records
// written with the tests' own byte helpers, string lists, a client copy of the stored
// list loaded from a test body, and the start-up of a manager against the scripted
// service (rights query answered, final start-up).
#ifndef TESTS_CORE_CONTACTS_CONTACTS_DOUBLES_H
#define TESTS_CORE_CONTACTS_CONTACTS_DOUBLES_H

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "runtime/alloc_string.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_stowbin.h"
#include "tests/support/fake_stowbin_service.h"
#include "tests/support/stowbin_body.h"

namespace ContactsTest {

using Bytes = std::vector<uint8_t>;

inline void Put8(Bytes& out, uint32_t v) { out.push_back(static_cast<uint8_t>(v)); }
inline void Put16(Bytes& out, uint32_t v) {
  Put8(out, v >> 8);
  Put8(out, v);
}
inline void Put32(Bytes& out, uint32_t v) {
  Put16(out, v >> 16);
  Put16(out, v);
}
inline void PutName(Bytes& out, const std::string& name) {
  Put8(out, static_cast<uint32_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
}
inline void PutTlv(Bytes& out, uint16_t tag, const Bytes& value) {
  Put16(out, tag);
  Put16(out, static_cast<uint32_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
}
inline Bytes U16(uint32_t v) {
  Bytes out;
  Put16(out, v);
  return out;
}
inline Bytes U32(uint32_t v) {
  Bytes out;
  Put32(out, v);
  return out;
}

// A user-information record: name, U16 warning level, U16-counted TLVs (1: flags).
inline Bytes UserRecord(const std::string& name, uint32_t flags, uint16_t warning = 0) {
  Bytes out;
  PutName(out, name);
  Put16(out, warning);
  Put16(out, 1);
  PutTlv(out, 0x01, U16(flags));
  return out;
}

// The names written back to back as U8-length names (the wire form of name lists).
inline Bytes NameList(const std::vector<std::string>& names) {
  Bytes out;
  for (const std::string& name : names) PutName(out, name);
  return out;
}

// Reads a payload of names back; empty on a malformed one.
inline std::vector<std::string> ReadNames(const Bytes& bytes) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t n = bytes[at];
    if (bytes.size() - at - 1 < n) return {};
    out.emplace_back(bytes.begin() + static_cast<long>(at) + 1,
                     bytes.begin() + static_cast<long>(at + 1 + n));
    at += 1 + n;
  }
  return out;
}

inline std::u16string U16Text(const std::string& text) { return {text.begin(), text.end()}; }

inline KVET::CComPtr<IStringList> Names(const std::vector<std::string>& names) {
  KVET::CComPtr<IStringList> list;
  EXPECT_EQ(CreateStringList(&list), S_OK);
  for (const std::string& name : names) list->AddString(U16Text(name).c_str());
  return list;
}

inline std::vector<std::string> Strings(IStringList* list) {
  std::vector<std::string> out;
  int32_t count = 0;
  if (list) list->GetCount(&count);
  for (int32_t i = 0; i < count; ++i) {
    char16_t* text = nullptr;
    list->GetString(i, &text);
    std::string narrow;
    for (const char16_t* p = text; p && *p; ++p) narrow.push_back(static_cast<char>(*p));
    QuibFreeString(text);
    out.push_back(narrow);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A client copy of the stored list holding body.
inline KVET::CComPtr<IStowbin> MakeCopy(const ZoltTest::TBody& body) {
  KVET::CComPtr<IStowbin> copy;
  EXPECT_EQ(DwemCreateSimpleInstance(CLSID_Stowbin, IID_IStowbin, reinterpret_cast<void**>(&copy)),
            S_OK);
  const ZoltTest::TBodyBytes bytes = ZoltTest::WriteBody(body);
  KVET::CComPtr<IBuffer> buffer;
  CreateBuffer(static_cast<int32_t>(bytes.size()), bytes.data(), &buffer);
  buffer->SetPosition(0);
  EXPECT_EQ(copy->Load(buffer), S_OK);
  return copy;
}

// A body with one group of buddies (class 0); names marked hidden carry attribute 329.
inline ZoltTest::TBody BuddyBody(const std::vector<std::string>& buddies,
                                 const std::vector<std::string>& hidden = {}) {
  ZoltTest::TBody body;
  body.timestamp = 5;
  body.items.push_back({"", 0, 0, 1, ZoltTest::OrderList({1})});
  std::vector<uint16_t> ids;
  for (size_t i = 0; i < buddies.size() + hidden.size(); ++i) {
    ids.push_back(static_cast<uint16_t>(i + 1));
  }
  body.items.push_back({"Friends", 1, 0, 1, ZoltTest::OrderList(ids)});
  uint16_t id = 1;
  for (const std::string& name : buddies) body.items.push_back({name, 1, id++, 0, {}});
  for (const std::string& name : hidden) {
    ZoltTest::TBodyItem item{name, 1, id++, 0, {}};
    ZoltTest::PutTlv(item.attributes, 0x149, {});
    body.items.push_back(item);
  }
  return body;
}

}  // namespace ContactsTest

#endif  // TESTS_CORE_CONTACTS_CONTACTS_DOUBLES_H
