// Helpers of the peer-socket tests: STUN messages made by class id, buffers to and from
// byte vectors, allocated strings taken over as std::u16string.
#ifndef TESTS_CORE_PEER_PEER_TEST_UTIL_H
#define TESTS_CORE_PEER_PEER_TEST_UTIL_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/peer_stun.h"
#include "runtime/alloc_string.h"
#include "tests/support/core_fixture.h"
#include "tests/support/stun_wire.h"

namespace PeerTest {

using StunPtr = KVET::CComPtr<IStunMessage>;
using BufferPtr = KVET::CComPtr<IBuffer>;
using BufferablePtr = KVET::CComQIPtr<IBufferable, &IID_IBufferable>;

inline StunPtr NewStun() {
  StunPtr message;
  EXPECT_EQ(DwemCreateSimpleInstance(CLSID_StunMessage, IID_IStunMessage,
                                     reinterpret_cast<void**>(&message)),
            S_OK);
  return message;
}

inline BufferPtr BufferOf(const TBytes& bytes) {
  BufferPtr buffer;
  EXPECT_EQ(CreateBuffer(static_cast<int32_t>(bytes.size()), bytes.data(), &buffer), S_OK);
  buffer->SetPosition(0);
  return buffer;
}

// The whole content of a buffer.
inline TBytes BytesOf(IBuffer* buffer) {
  int32_t total = 0;
  buffer->GetTotalBytes(&total);
  TBytes out(static_cast<size_t>(total));
  for (int32_t i = 0; i < total; ++i) buffer->GetU08AtPosition(i, &out[static_cast<size_t>(i)]);
  return out;
}

// The message's Dump into a new buffer (result to *hr when given).
inline TBytes Dumped(IStunMessage* message, HRESULT* hr = nullptr) {
  BufferPtr buffer;
  CreateBuffer(&buffer);
  HRESULT result = BufferablePtr(message)->Dump(buffer, 0);
  if (hr) *hr = result;
  return BytesOf(buffer);
}

// A message loaded from bytes (the load's result to *hr).
inline StunPtr Loaded(const TBytes& bytes, HRESULT* hr = nullptr) {
  StunPtr message = NewStun();
  BufferPtr buffer = BufferOf(bytes);
  HRESULT result = BufferablePtr(message.Get())->Load(buffer, 0);
  if (hr) *hr = result;
  return message;
}

inline std::u16string TakeString(char16_t* text) {
  std::u16string out = text ? text : u"";
  QuibFreeString(text);
  return out;
}

inline std::u16string U16(const std::string& text) { return std::u16string(text.begin(), text.end()); }
inline std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

}  // namespace PeerTest

#endif  // TESTS_CORE_PEER_PEER_TEST_UTIL_H
