// Fixture base for tests of the NSS-backed security components: a fresh store made by
// certutil in each test (skipped with a message when NSS's tools or openssl are
// missing) and the NSS engine started on it. TearDown releases the engine and checks
// that NSS let go of the libraries, which it does only when no NSS object of the test
// is left (a leaked certificate or slot makes NSS's shut-down fail).
#ifndef TESTS_SUPPORT_NSS_FIXTURE_H
#define TESTS_SUPPORT_NSS_FIXTURE_H

#include <gtest/gtest.h>

#include "core/security/nss_impl.h"
#include "tests/support/core_fixture.h"
#include "tests/support/nss_store.h"
#include "tests/support/openssl_tool.h"

namespace SecTest {

class TNssFixture : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    if (!TNssStore::Available() || !TOpensslTool::Available())
      GTEST_SKIP() << "certutil, pk12util or openssl is missing";
    ASSERT_TRUE(m_store.Create()) << m_store.Log();
  }
  void TearDown() override {
    StopEngine();
    TCoreFixture::TearDown();
  }

  // Starts the engine on the store; 0 on success.
  HRESULT StartEngine() {
    if (!m_engine) {
      m_engine = ZOLT::TNssImpl::GetInstance();
      m_engine->AddRef();
    }
    return m_engine->Init(m_store.Folder().c_str());
  }
  void StopEngine() {
    if (!m_engine) return;
    QuibDispatchMessages(-1);
    m_engine->Release();
    m_engine = nullptr;
    EXPECT_EQ(ZOLT::NssDLUseCount(), 0) << "NSS was not shut down: an NSS object is still held";
    EXPECT_EQ(ZOLT::TNssImpl::CurrentInstance(), nullptr);
  }

  TNssStore m_store;
  ZOLT::TNssImpl* m_engine = nullptr;
};

}  // namespace SecTest

#endif  // TESTS_SUPPORT_NSS_FIXTURE_H
