// The reconnect decisions for every error category and every code from 0 to 31: which
// errors a lost link survives (a connection-level reconnect goes on) and which ones the
// session retries.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/component/com_ptr.h"
#include "core/net/error.h"
#include "core/session/connection.h"
#include "core/session/session.h"
#include "tests/support/core_fixture.h"

namespace {

using TCodes = std::map<int32_t, std::set<int32_t>>;

// Errors after which a link is re-established, by category.
const TCodes kLinkSurvives = {
    {ErrorCategory_Socket, {1, 2, 3, 5, 6, 7, 8, 10, 12, 13, 14, 16, 17, 21, 30}},
    {ErrorCategory_Kemo, {5, 13, 26}},
    {ErrorCategory_Service, {3}},
};

// Errors after which the session signs on again, by category.
const TCodes kSessionRetries = {
    {ErrorCategory_Authorizer, {2, 12, 13, 18, 19, 20, 21, 26}},
    {ErrorCategory_Socket, {1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 13, 14, 16, 17, 21, 30}},
};

bool Listed(const TCodes& table, int32_t category, int32_t code) {
  auto it = table.find(category);
  return it != table.end() && it->second.count(code) != 0;
}

class ErrorTablesTest : public ZoltTest::TCoreFixture {};

TEST_F(ErrorTablesTest, EveryCategoryAndCode) {
  for (int32_t category = ErrorCategory_None; category <= ErrorCategory_WoxSession; ++category) {
    for (int32_t code = 0; code <= 31; ++code) {
      KVET::CComPtr<IError> error;
      ASSERT_TRUE(SUCCEEDED(KemoMakeError(static_cast<ErrorCategory>(category), code, &error)));
      ASSERT_TRUE(error);
      EXPECT_EQ(ZOLT::TConnection::IsErrorFatal(error), !Listed(kLinkSurvives, category, code))
          << "link: category " << category << " code " << code;
      EXPECT_EQ(ZOLT::TSession::IsRetriedError(error), Listed(kSessionRetries, category, code))
          << "session: category " << category << " code " << code;
    }
  }
  EXPECT_TRUE(ZOLT::TConnection::IsErrorFatal(nullptr));
}

// The login server's close before any answer (Authorizer 3 with the subcode HostClosed)
// is retried like a lost link; Authorizer 3 from an unreadable reply or a refusal is not.
TEST_F(ErrorTablesTest, AnAuthorizerErrorIsRetriedOnlyForALinkClosedBeforeAnyAnswer) {
  const struct {
    int32_t subcode;
    bool retried;
  } cases[] = {{0, false}, {SocketStatus_HostClosed, true}, {SocketStatus_HostTimeout, false}};
  for (const auto& c : cases) {
    KVET::CComPtr<IError> error;
    ASSERT_TRUE(SUCCEEDED(KemoMakeError(ErrorCategory_Authorizer, 3, c.subcode, nullptr, &error)));
    EXPECT_EQ(ZOLT::TSession::IsRetriedError(error), c.retried) << "subcode " << c.subcode;
  }
}

}  // namespace
