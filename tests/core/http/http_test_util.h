// Small helpers of the HTTP tests: texts in and out of the core, buffers of bytes.
#ifndef TESTS_CORE_HTTP_HTTP_TEST_UTIL_H
#define TESTS_CORE_HTTP_HTTP_TEST_UTIL_H

#include <string>

#include "core/component/com_ptr.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/http.h"
#include "runtime/alloc_string.h"
#include "runtime/bstr.h"
#include "tests/support/timed_fixture.h"

namespace HttpTest {

inline std::u16string Take(char16_t* text) {
  std::u16string out = text ? std::u16string(text) : std::u16string();
  QuibFreeString(text);
  return out;
}

// The bytes of a buffer from its start.
inline std::string BufferBytes(IBuffer* buffer) {
  int32_t total = 0;
  buffer->GetTotalBytes(&total);
  std::string out(static_cast<size_t>(total), '\0');
  buffer->SetPosition(0);
  if (total > 0) buffer->GetBlock(total, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

inline KVET::CComPtr<IBuffer> BufferOf(const std::string& bytes) {
  KVET::CComPtr<IBuffer> buffer;
  CreateBuffer(static_cast<int32_t>(bytes.size()),
                     reinterpret_cast<const uint8_t*>(bytes.data()), &buffer);
  if (buffer) buffer->SetPosition(0);
  return buffer;
}

inline KVET::CComPtr<IHttpHeader> NewHeader() {
  KVET::CComPtr<IHttpHeader> header;
  header.Attach(ZoltTest::CreateCore<IHttpHeader>(CLSID_HttpHeader, IID_IHttpHeader));
  return header;
}

// A forward HTTP proxy (CLSID_GenericProxy) at 127.0.0.1:port with credentials: the
// scripted server plays the proxy.
inline KVET::CComPtr<IProxyDescriptor> ForwardProxy(int port, const char16_t* user,
                                                   const char16_t* password) {
  KVET::CComPtr<IProxyDescriptor> hop;
  hop.Attach(ZoltTest::CreateCore<IProxyDescriptor>(CLSID_GenericProxy, IID_IProxyDescriptor));
  if (!hop) return hop;
  hop->SetHostAndPort(u"127.0.0.1", port);
  hop->SetUsername(user);
  hop->SetPassword(password);
  return hop;
}

}  // namespace HttpTest

#endif  // TESTS_CORE_HTTP_HTTP_TEST_UTIL_H
