// Core errors and outcome reasons to client results, the error information they
// record, and the value helpers.
#include <limits.h>

#include "client/session/qel_error_map.h"
#include "tests/support/qel_fixture.h"

namespace {

using namespace QELOS;
using QelTest::TFakeError;

class QelErrorMap : public QelTest::TQelFixture {};

// Each row is one path through the mapping. The same error can change meaning with its context:
// category 2, code 1 is "ejected" in group 14 but "signed on elsewhere" in group 0. Where a
// sub-code has no entry, the code decides: in category 3, group 4, sub-code 14 gives "request
// denied", while sub-code 5 falls back to code 5, "service unavailable".
TEST_F(QelErrorMap, CoreErrorsByCategoryCodeAndGroup) {
  struct Case {
    // The first three values belong to the error itself; group and subtype are passed by the
    // caller and say what the error answered.
    int32_t category, code, subcode, group, subtype;
    QelResult expected;
  } cases[] = {
      {1, 1, 0, 0, 0, QEL_E_INVALID_ACCOUNT},
      {1, 16, 0, 0, 0, QEL_E_SERVICE_UNAVAILABLE},
      {1, 5, 0, 0, 0, QEL_E_INCORRECT_PASSWORD},
      {1, 48, 0, 0, 0, QEL_E_SUSPENDED_KEY},
      {1, 3, 0, 0, 0, E_FAIL},
      {1, 50, 1, 0, 0, QEL_E_INVALID_ACCOUNT},
      {1, 50, 100, 0, 0, QEL_E_SERVICE_UNAVAILABLE},
      {1, 50, 3, 0, 0, QEL_E_CODE_0310},
      {1, 50, 7, 0, 0, E_FAIL},
      {2, 1, 0, 14, 0, QEL_E_EJECTED},
      {2, 1, 0, 0, 0, QEL_E_SIGNED_ON_ELSEWHERE},
      {2, 6, 0, 4, 0, QEL_E_SIGNED_ON_ELSEWHERE},
      {2, 2, 0, 0, 0, QEL_E_ACCOUNT_DELETED},
      {2, 7, 0, 0, 0, QEL_E_REQUEST_DENIED},
      {3, 5, 14, 4, 0, QEL_E_REQUEST_DENIED},      // TOLV sub-code first
      {3, 5, 5, 4, 0, QEL_E_SERVICE_UNAVAILABLE},  // no TOLV entry: by code
      {3, 1, 5, 4, 0, E_FAIL},
      {3, 1, 2, 4, 9, QEL_E_REQUEST_DENIED},       // report reply
      {3, 5, 9, 4, 9, QEL_E_SERVICE_UNAVAILABLE},  // no report entry: by code
      {3, 1, 9, 4, 0, QEL_E_CODE_0255},
      {3, 1, 74, 14, 0, QEL_E_EJECTED},
      {3, 1, 3, 15, 0, QEL_E_DIRECTORY_REFUSED},
      {3, 1, 7, 16, 0, QEL_E_NOT_FOUND},
      {3, 1, 17, 19, 0, QEL_E_LIMIT_REACHED},
      {3, 20, 3, 10, 0, QEL_E_NOT_FOUND},  // a group without sub-codes
      {3, 10, 0, 19, 0, QEL_E_TOO_LARGE},
      {3, 32, 0, 0, 0, QEL_E_REMOTE_RESTRICTED},
      {4, 3, 0, 0, 0, QEL_E_HOST_NOT_FOUND},
      {4, 11, 0, 0, 0, QEL_E_PROXY_AUTH_FAILED},
      {4, 21, 0, 0, 0, QEL_E_SSL_HANDSHAKE_FAILED},
      {4, 19, 0, 0, 0, E_FAIL},
      {6, 6, 0, 0, 0, QEL_E_RATE_LIMITED},
      {7, 3, 0, 0, 0, QEL_E_TIMEOUT},
      {8, 1, 0, 0, 0, QEL_E_HOST_UNREACHABLE},
      {8, 2, 0, 0, 0, E_FAIL},
      {10, 1, 4, 0, 0, QEL_E_TOO_LARGE},
      {10, 1, 9, 0, 0, E_FAIL},
      {10, 4, 0, 0, 0, QEL_E_NOT_SUPPORTED_BY_PEER},
      {10, 4, 5, 0, 0, QEL_E_DECLINED_AWAY},
      {10, 5, 3, 0, 0, QEL_E_CANCEL_REASON_3},
      {10, 21, 0, 0, 0, QEL_E_PEER_UNREACHABLE},
      {10, 2, 0, 0, 0, E_FAIL},
      {18, 3, 0, 0, 0, QEL_E_CODE_0281},
      {20, 1052, 0, 0, 0, QEL_E_SUSPENDED_ACCOUNT},
      {5, 1, 0, 0, 0, E_FAIL},
      {9, 404, 0, 0, 0, E_FAIL},
  };
  for (const Case& c : cases) {
    TFakeError error(c.category, c.code, c.subcode);
    EXPECT_EQ(ZoltToQelError(&error, c.group, c.subtype), c.expected)
        << "category " << c.category << " code " << c.code << " subcode " << c.subcode
        << " group " << c.group;
  }
}

// The recorded information is state shared between calls, so the order matters: a failure records,
// two successes and a null error follow, and the first failure must still be readable. A later
// failure then replaces it.
TEST_F(QelErrorMap, RecordsErrorInformationUnlessTheResultIsZero) {
  TFakeError refused(4, 3, 0, u"host not found: example", u"http://help/3");
  EXPECT_EQ(ZoltToQelError(&refused, 0, 0), QEL_E_HOST_NOT_FOUND);
  // Success outcomes and a null error keep the recorded information.
  TFakeError fine(4, 0, 0, u"ignored");
  // Code 0 means success here, in category 4 and in category 10 below. The text "ignored" must not
  // turn up in the reads that follow.
  EXPECT_EQ(ZoltToQelError(&fine, 0, 0), S_OK);
  TFakeError rendezvousOk(10, 0, 0, u"ignored");
  EXPECT_EQ(ZoltToQelError(&rendezvousOk, 0, 0), S_OK);
  EXPECT_EQ(ZoltToQelError(nullptr, 0, 0), S_OK);
  for (int read = 0; read < 2; ++read) {  // reading does not clear it
    IErrorInfo* info = nullptr;
    ASSERT_EQ(QelGetErrorInfo(&info), S_OK) << read;
    char16_t* text = nullptr;
    info->GetDescription(&text);
    EXPECT_EQ(QelTest::TakeString(text), u"host not found: example");
    info->GetHelpFile(&text);
    EXPECT_EQ(QelTest::TakeString(text), u"http://help/3");
    uint32_t context = 0;
    info->GetHelpContext(&context);
    // Neither the context nor the interface id below was given to the error object; the mapping
    // supplies them when it records.
    EXPECT_EQ(context, 1u);
    GUID iid = GUID_NULL;
    info->GetGUID(&iid);
    EXPECT_EQ(iid, IID_IQelSession);
    info->Release();
  }
  TFakeError unknown(12, 1, 0, u"later");
  // Even an error without a mapping of its own keeps its text, so a host that gets the general
  // E_FAIL can still show what happened.
  EXPECT_EQ(ZoltToQelError(&unknown, 0, 0), E_FAIL);  // E_FAIL records too
  IErrorInfo* info = nullptr;
  ASSERT_EQ(QelGetErrorInfo(&info), S_OK);
  char16_t* text = nullptr;
  info->GetDescription(&text);
  EXPECT_EQ(QelTest::TakeString(text), u"later");
  info->Release();
  // Clears the information so that none is left over for whatever runs next.
  DwemSetErrorInfo(nullptr);
}

// The first table runs core reasons to client results. Zero differs by map: for a rejection it
// means "not supported", for a call it means success. Reject reasons outside the known ones, such
// as -1 and 11, also give "not supported".
TEST(QelReasonMap, RejectCancelFileAndCallReasons) {
  struct Case {
    // The map under test is part of the row, so four functions of the same shape share one loop.
    QelResult (*map)(int32_t);
    int32_t value;
    QelResult expected;
  } cases[] = {
      {ZoltToQelRejectReason, 0, QEL_E_NOT_SUPPORTED_BY_PEER},
      {ZoltToQelRejectReason, -1, QEL_E_NOT_SUPPORTED_BY_PEER},
      {ZoltToQelRejectReason, 11, QEL_E_NOT_SUPPORTED_BY_PEER},
      {ZoltToQelRejectReason, 3, QEL_E_DECLINED},
      {ZoltToQelRejectReason, 8, QEL_E_NOT_FOUND},
      {ZoltToQelRejectReason, 10, QEL_E_SECURITY_MISMATCH},
      {ZoltToQelCancelReason, 2, QEL_E_CANCEL_REASON_2},
      {ZoltToQelCancelReason, 1, QEL_E_CANCELLED},
      {ZoltToQelFileXferResult, 2, S_OK},
      {ZoltToQelFileXferResult, 1, QEL_E_ALREADY_EXISTS},
      {ZoltToQelFileXferResult, 4, QEL_E_CODE_0224},
      {ZoltToQelFileXferResult, 5, E_FAIL},
      {ZoltToQelRtavReason, 0, S_OK},
      {ZoltToQelRtavReason, 3, QEL_E_CODE_0324},
      {ZoltToQelRtavReason, 6, E_FAIL},
      {ZoltToQelRtavReason, 7, S_OK},
      {ZoltToQelRtavReason, -1, S_OK},  // taken as unsigned: above 6
  };
  for (const Case& c : cases) EXPECT_EQ(c.map(c.value), c.expected) << c.value;

  // The way back loses detail: reason 3 becomes QEL_E_DECLINED, which returns as 1. Results
  // without a reason of their own, such as E_FAIL, also become 1, while 0 and 10 survive the round
  // trip.
  struct Back {
    QelResult code;
    int32_t reason;
  } back[] = {{QEL_E_NOT_SUPPORTED_BY_PEER, 0}, {QEL_E_DECLINED_AWAY, 5}, {QEL_E_ACCEPT_FAILED, 6},
              {QEL_E_VERSION_MISMATCH, 9},      {QEL_E_SECURITY_MISMATCH, 10},
              {QEL_E_DECLINED, 1},              {E_FAIL, 1}};
  for (const Back& b : back) EXPECT_EQ(QelToZoltRejectReason(b.code), b.reason);
}

// The helpers here zero the whole variant before setting the type and value, so no stray bytes
// reach the comparison.
VARIANT I4(int32_t v) {
  VARIANT x = {};
  x.vt = VT_I4;
  x.lVal = v;
  return x;
}
VARIANT UI4(uint32_t v) {
  VARIANT x = {};
  x.vt = VT_UI4;
  x.ulVal = v;
  return x;
}
VARIANT Bool(bool v) {
  VARIANT x = {};
  x.vt = VT_BOOL;
  // VARIANT_TRUE is -1, so comparing the raw numbers would put true below false; the table expects
  // true to be the greater.
  x.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
  return x;
}
// Borrows the caller's text rather than allocating a string, so the result must not be cleared,
// and the text has to outlive it.
VARIANT Str(char16_t* v) {
  VARIANT x = {};
  x.vt = VT_BSTR;
  x.bstrVal = v;
  return x;
}
VARIANT R8(double v) {
  VARIANT x = {};
  x.vt = VT_R8;
  x.dblVal = v;
  return x;
}
VARIANT Empty() { return VARIANT{}; }

// Reduces a result to -1, 0 or 1, because the tests rely only on its sign and not on its size.
int Sign(int32_t v) { return (v > 0) - (v < 0); }

// Subtracting would fail the first row: INT32_MIN - 1 does not fit in 32 bits and would typically
// wrap to a positive number. The unsigned rows catch a signed comparison, in which 0xFFFFFFFF
// would be -1 and so less than 0. A null string sorts before "a" and equals another null. Values
// of different types go by type number: VT_I4 is 3 and VT_BSTR is 8, so the number comes first
// whatever it holds.
TEST(QelVarCompare, OrdersWithoutOverflow) {
  char16_t a[] = u"a";
  char16_t b[] = u"b";
  struct Case {
    VARIANT lhs, rhs;
    int sign;
  } cases[] = {
      {I4(INT32_MIN), I4(1), -1},  // the 32-bit difference would overflow
      {I4(INT32_MAX), I4(-1), 1},
      {I4(5), I4(5), 0},
      {UI4(0), UI4(0xFFFFFFFFu), -1},
      {UI4(0xFFFFFFFFu), UI4(1), 1},
      {R8(1.5), R8(2.5), -1},
      {Str(a), Str(b), -1},
      {Str(nullptr), Str(nullptr), 0},
      {Str(nullptr), Str(a), -1},
      {Str(a), Str(nullptr), 1},
      {Bool(true), Bool(false), 1},
      {Bool(false), Bool(false), 0},
      {Empty(), Empty(), 1},  // never equal
      {I4(1), Str(a), -1},    // by type number
  };
  for (const Case& c : cases) EXPECT_EQ(Sign(QelVarCompare(c.lhs, c.rhs)), c.sign);
}

// Hosts may compare these texts, so the exact form matters: braces, hyphens and upper-case digits.
TEST(QelUuidText, BracedUpperCase) {
  char16_t* text = nullptr;
  ASSERT_EQ(QelUuidToString(CLSID_QelSession, &text), S_OK);
  EXPECT_EQ(QelTest::TakeString(text), u"{A87C8E3B-B442-4AF0-811B-75ED58108D82}");
  EXPECT_EQ(QelUuidToString(CLSID_QelSession, nullptr), E_POINTER);
}

}  // namespace
