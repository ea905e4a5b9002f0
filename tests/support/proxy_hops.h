// Hop descriptors for tests, made by class id and initialised for a proxy on
// 127.0.0.1: SOCKS4 (user id), SOCKS5 and HTTPS CONNECT (user name and password; the
// HTTPS hop sends the user agent "Tester/1.0"). A failure is a test failure.
// Threads: the test's thread.
#ifndef TESTS_SUPPORT_PROXY_HOPS_H
#define TESTS_SUPPORT_PROXY_HOPS_H

#include <gtest/gtest.h>

#include <string>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_proxy.h"

namespace ProxyTest {

using DescriptorPtr = KVET::CComPtr<IProxyDescriptor>;

inline std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

inline DescriptorPtr Socks4Hop(int port, const std::u16string& user) {
  KVET::CComPtr<ISocks4Descriptor> d;
  EXPECT_EQ(DwemCreateSimpleInstance(CLSID_Socks4Descriptor, IID_ISocks4Descriptor,
                                     reinterpret_cast<void**>(&d)),
            S_OK);
  if (d) {
    EXPECT_EQ(d->Init(u"127.0.0.1", port, user.c_str()), S_OK);
  }
  return DescriptorPtr(d.Get());
}

inline DescriptorPtr Socks5Hop(int port, const std::u16string& user,
                               const std::u16string& password) {
  KVET::CComPtr<ISocks5Descriptor> d;
  EXPECT_EQ(DwemCreateSimpleInstance(CLSID_Socks5Descriptor, IID_ISocks5Descriptor,
                                     reinterpret_cast<void**>(&d)),
            S_OK);
  if (d) {
    EXPECT_EQ(d->Init(u"127.0.0.1", port, user.c_str(), password.c_str()), S_OK);
  }
  return DescriptorPtr(d.Get());
}

inline DescriptorPtr HttpsHop(int port, const std::u16string& user,
                              const std::u16string& password) {
  KVET::CComPtr<IHttpsDescriptor> d;
  EXPECT_EQ(DwemCreateSimpleInstance(CLSID_HttpsDescriptor, IID_IHttpsDescriptor,
                                     reinterpret_cast<void**>(&d)),
            S_OK);
  if (d) {
    EXPECT_EQ(d->Init(u"127.0.0.1", port, user.c_str(), password.c_str(), u"Tester/1.0"), S_OK);
  }
  return DescriptorPtr(d.Get());
}

}  // namespace ProxyTest

#endif  // TESTS_SUPPORT_PROXY_HOPS_H
