/*
 * Checks how error objects are built and read back, and how error categories and codes are turned
 * into names. The first tests make IError objects through the overloads of KemoMakeError, from a
 * payload, from single values or around a TLV block, and mostly pass them to Inspect, which copies
 * the values out and releases the object. The others compare NameThatCategory and NameThatCode
 * with tables kept here as text, in which entry i of kNames and of kCategories describes category
 * i + 1. A number without a name is expected back as its decimal text.
 */
#include <stdio.h>
#include <string.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "core/net/error.h"
#include "core/net/error_names.h"
#include "tests/core/net/net_test_util.h"

namespace {

using namespace NetTest;

class ErrorTest : public ZoltTest::TCoreFixture {};

// The starting values differ from what the tests expect of a successful getter, so a getter that
// leaves its output alone shows up as -1 or E_FAIL.
struct SMade {
  HRESULT result;
  ErrorCategory category = ErrorCategory_None;
  int32_t code = -1, subcode = -1;
  std::string url;
  HRESULT urlResult = E_FAIL;
};

// Takes over the caller's reference: the error is released here and must not be used afterwards. A
// null error gives a record in which only the result is set.
SMade Inspect(HRESULT result, IError* error) {
  SMade made;
  made.result = result;
  if (!error) return made;
  error->GetCategory(&made.category);
  error->GetCode(&made.code);
  error->GetSubcode(&made.subcode);
  char16_t* url = nullptr;
  // The result is kept beside the text because it tells a present URL, S_OK, from an absent one,
  // S_FALSE.
  made.urlResult = error->GetUrl(&url);
  made.url = Printable(Take(url));
  error->Release();
  return made;
}

TEST_F(ErrorTest, FromAnErrorPayload) {
  // The expected values can be read off the bytes. 00 05 is the code; then come tag 8 with two
  // bytes holding 3, read back as the subcode, and tag 4 with the single byte 61, read back as the
  // URL "a".
  BufferPtr payload = BufferOf("00 05 00 08 00 02 00 03 00 04 00 01 61");
  IError* error = nullptr;
  HRESULT hr = KemoMakeError(payload, &error);
  SMade made = Inspect(hr, error);
  EXPECT_EQ(made.result, S_OK);
  EXPECT_EQ(made.category, ErrorCategory_Kemo);
  EXPECT_EQ(made.code, 5);
  EXPECT_EQ(made.subcode, 3);
  EXPECT_EQ(made.url, "a");
  EXPECT_EQ(made.urlResult, S_OK);

  // One byte is too short for the two-byte code. An error is made all the same, with code 0, and
  // S_FALSE tells the caller that the payload gave none.
  BufferPtr tiny = BufferOf("07");
  // Inspect has released the earlier object, so the pointer is cleared before each new call;
  // otherwise a call that set nothing would leave a dangling pointer to inspect.
  error = nullptr;
  hr = KemoMakeError(tiny, &error);
  made = Inspect(hr, error);
  EXPECT_EQ(made.result, S_FALSE);
  EXPECT_EQ(made.code, 0);
  EXPECT_EQ(made.url, "");
  EXPECT_EQ(made.urlResult, S_FALSE);

  // A truncated TLV block: the code is kept, the block is not.
  BufferPtr truncated = BufferOf("00 09 00 04 00 05 61");
  error = nullptr;
  hr = KemoMakeError(truncated, &error);
  made = Inspect(hr, error);
  EXPECT_EQ(made.result, S_OK);
  EXPECT_EQ(made.code, 9);
  EXPECT_EQ(made.url, "");
}

TEST_F(ErrorTest, ConstructorsSetWhatTheyAreGiven) {
  IError* error = nullptr;
  HRESULT hr = KemoMakeError(ErrorCategory_Session, 0, &error);
  SMade made = Inspect(hr, error);
  // S_FALSE is not a failure here: the object exists and carries the category, but its code of 0
  // names no error.
  EXPECT_EQ(made.result, S_FALSE);
  EXPECT_EQ(made.category, ErrorCategory_Session);
  EXPECT_EQ(made.code, 0);

  error = nullptr;
  // The code is 0 again, yet the result is S_OK, since this call also gives a subcode and a URL.
  hr = KemoMakeError(ErrorCategory_Socket, 0, 2, u"http://x", &error);
  made = Inspect(hr, error);
  EXPECT_EQ(made.result, S_OK);
  EXPECT_EQ(made.subcode, 2);
  EXPECT_EQ(made.url, "http://x");

  error = nullptr;
  hr = KemoMakeError(ErrorCategory_Socket, -4, &error);
  made = Inspect(hr, error);
  EXPECT_EQ(made.result, S_FALSE) << "only codes above 0 count";
  EXPECT_EQ(made.code, -4);
  EXPECT_EQ(KemoMakeError(ErrorCategory_Socket, 1, nullptr), E_POINTER);
}

TEST_F(ErrorTest, ExtraErrorDataByKind) {
  // The two ids differ only in their last byte, 8 against 9, so a lookup that compared just a part
  // of them would find the wrong data.
  const GUID kind = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
  const GUID other = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 9}};
  TlvPtr block;
  DwemCreateSimpleInstance(CLSID_TlvBlock, IID_ITlvBlock, reinterpret_cast<void**>(&block));
  BufferPtr uuid = NewBuffer();
  uuid->PutUuid(kind);
  // Tag 41 names the kind of the extra data and tag 42 holds the data. GetErrorInfoData hands out
  // tag 42 only when the kind asked for equals the one in tag 41.
  block->SetValueAsBuffer(41, uuid);
  block->SetValueAsBuffer(42, BufferOf("DE AD"));
  KVET::CComPtr<IError> error;
  ASSERT_EQ(KemoMakeError(17, block, &error), S_OK);

  BufferPtr data;
  EXPECT_EQ(error->GetErrorInfoData(kind, &data), S_OK);
  EXPECT_EQ(HexOf(data), "DE AD");
  BufferPtr none;
  EXPECT_EQ(error->GetErrorInfoData(other, &none), E_FAIL);
  EXPECT_EQ(error->GetErrorInfoData(GUID_NULL, &none), E_UNEXPECTED);
  EXPECT_EQ(error->GetErrorInfoData(kind, nullptr), E_POINTER);
  // The block is changed after the error was made, and the error no longer finds the data. It
  // therefore works on the caller's block and not on a copy.
  block->RemoveTag(41);
  EXPECT_EQ(error->GetErrorInfoData(kind, &none), E_FAIL);

  KVET::CComPtr<IError> bare;
  KemoMakeError(ErrorCategory_Http, 1, &bare);
  // An error without a block answers E_UNEXPECTED, whereas one whose block lacks the kind answers
  // E_FAIL.
  EXPECT_EQ(bare->GetErrorInfoData(kind, &none), E_UNEXPECTED);
  EXPECT_EQ(bare->SetMessage(u"m"), S_OK);
  char16_t* message = nullptr;
  EXPECT_EQ(bare->GetMessage(&message), S_OK);
  EXPECT_EQ(Printable(Take(message)), "m");
  EXPECT_EQ(bare->GetCode(nullptr), E_POINTER);
  EXPECT_EQ(bare->GetUrl(nullptr), E_POINTER);
}

// Every name by category, as published; any code not listed has no name.
const char* const kNames[] = {
    "1 InvalidNickOrPassword 2 ServiceTempUnavail 3 Error 4 IncorrectNickOrPassword "
    "5 MismatchNickOrPassword 6 BadInput 7 InvalidAccount 8 DeletedAccount 9 ExpiredAccount "
    "10 NoDbAccess 11 NoResvAccess 12 InvalidDbFields 13 BadDbStatus 14 BadResvStatus "
    "15 InternalError 16 ServiceTempOffline 17 SuspendedAccount 18 DbSendError 19 DbLinkError "
    "20 ResvMapError 21 ResvLinkError 22 SameIpConnection 23 SameIpReservation 24 ResvRate "
    "25 UserTooEvil 26 ResvTimeout 27 MandatoryUpgrade 28 AdvisoryUpgrade 29 RateLimited "
    "30 AlreadyOnline 31 TokenServerTimeout 32 InvalidTokenKey 33 MCError 34 CreditCardValidation "
    "35 RequireRevalidation 36 LinkRuleReject 37 MissInfoOrInvalidKemo 38 LinkBroken "
    "39 InvalidClientIp 40 PartnerReject 41 SecuridMissing 42 BumpUser 43 LinkBrokenDb "
    "44 LinkBrokenParcon 45 InvalidKey 46 OverLimitKey 47 ExpiredKey 48 SuspendedKey "
    "49 InvalidFingerPrint 50 OpenAuthError",
    "1 NewLogin 2 AccountDeleted 3 Ejected 4 SameUserEntered 5 MasterSignoff 6 UserBumped "
    "7 ClientBlocked",
    "1 InvalidKemo 2 RateToHost 3 RateToClient 4 NotLoggedOn 5 ServiceUnavailable "
    "6 ServiceNotDefined 7 ObsoleteKemo 8 NotSupportedByHost 9 NotSupportedByClient "
    "10 RefusedByClient 11 ReplyTooBig 12 ResponsesLost 13 RequestDenied 14 BustedKemoPayload "
    "15 InsufficientRights 16 InLocalPermitDeny 17 TooEvilSender 18 TooEvilReceiver "
    "19 UserTempUnavail 20 NoMatch 21 ListOverflow 22 RequestAmbiguous 23 QueueFull "
    "24 NotWhileOnZuk 25 QueryFail 26 Timeout 27 ErrorText 28 GeneralFailure 29 Progress "
    "30 InFreeArea 31 ParentalControls 32 RemoteRestrictedByPc",
    "0 OK 1 Error 2 HostUnreachable 3 HostNotFound 4 HostRefused 5 HostTimeout 6 HostClosed "
    "7 ProxyUnreachable 8 ProxyNotFound 9 ProxyRefused 10 ProxyTimeout 11 ProxyAuthError "
    "12 ProxyConnectError 13 TunnelUnreachable 14 TunnelNotFound 15 TunnelRefused 16 TunnelTimeout "
    "17 TunnelClosed 18 SslUnexpectedMessage 19 SslBadMac 21 SslHandshakeFailure 30 MappingFailed",
    "0 OK 1 Error 2 CannotCreateComponent 3 BadFraming 4 BadSequence 5 OutOfMemory "
    "6 BigGirtUnexpectedFrame 7 BigGirtBadTotalBytes 8 BigGirtBadHeadFrame 9 BigGirtBadVersion "
    "10 BigGirtTooMuchData",
    "0 OK 1 Error 2 CannotCreateComponent 3 HostObsolete 4 UnsupportedGroup 5 StartupFailure "
    "6 StartupRateLimited",
    "0 OK 1 Error 2 CannotCreateComponent 3 RequestTimeout",
    "0 OK 1 Error 2 CannotCreateComponent 3 NoScreenName 4 NoPassword",
    "0 NoError 1 Error 2 RequestTimeout 3 GatewayTimeout",
    "0 OK 1 Error 2 CannotCreateComponent 3 Timeout 4 Rejected 5 Cancelled 6 VersionMismatch "
    "7 SecurityMismatch 8 RateLimited 9 NoAddress 19 Disconnected 20 UnexpectedClose "
    "21 PeerUnreachable",
    "0 OK 1 Error 2 UnexpectedMessage 3 BadRecordMac 4 HandshakeFailure 5 NoCertificate "
    "6 CertificateInvalid 8 CertificateRevoked 9 CertificateExpired 10 CertificateUnknown "
    "20 UnexpectedClose",
    "0 OK 1 Error 2 CertificateNoAia 3 CertificateRevoked 11 RequestMalformed 12 ServerError "
    "13 ServerBusy 15 RequestUnsigned 16 RequestUnauthorized 20 ResponseMalformed "
    "21 ResponseBadSig 22 ResponseInFuture 23 ResponseInPast",
    "0 OK 1 Error 2 ResumeFailure 3 SessionError 4 NoTicket 5 RetransmitError 10 UnexpectedClose",
    "0 None 1 Error 2 TicketRequestFailed 3 TicketPresentmentFailed 4 HostRejectedTicket "
    "5 MutualAuthFailed 6 WonkyNonce 7 ServerDataMalformed 8 BustedPayload 9 RequestTimeout",
    "0 OK 1 IncompleteRequest 2 NotDefined 3 KeyNotFound 4 Denied 5 ConfigError 6 KeyNotProvided "
    "7 Timeout",
    "0 OK 1 BadRequest 2 RequestDenied 3 RateLimited",
    "0 OK 1 Error 3 SSNFailure",
    "",
};
// Has to stay in step with kNames, 18 entries each in category order. The last text of kNames is
// empty, so RtavMpServer has a category name but no named codes.
const char* const kCategories[] = {"Authorizer", "Disconnect", "Kemo", "Socket", "GirtStream",
                                   "Connection", "Service", "Session", "Http", "Rendezvous",
                                   "Security", "Ocsp", "WoxConnection", "ServiceTicket", "DSP",
                                   "RtavMp", "WoxSession", "RtavMpServer"};

TEST(ErrorNames, TheWholeTable) {
  int named = 0;
  // 0 and 19 lie just outside the known categories, and their names must be "0" and "19".
  for (int32_t category = 0; category <= 19; ++category) {
    bool known = category >= 1 && category <= 18;
    EXPECT_STREQ(NameThatCategory(category),
                 known ? kCategories[category - 1] : std::to_string(category).c_str());
    std::map<int32_t, std::string> expected;
    if (known) {
      // The text is a run of pairs of code and name, so the names may not contain spaces. An empty
      // text gives no pairs, and then each code is expected as its number.
      std::istringstream words(kNames[category - 1]);
      int32_t code;
      std::string name;
      while (words >> code >> name) expected[code] = name;
    }
    // The range covers the listed codes, of which 50 is the highest, with numbers beyond both ends
    // and the gaps between them, such as Socket 20 or Security 7.
    for (int32_t code = -1; code <= 60; ++code) {
      auto found = expected.find(code);
      std::string want = found != expected.end() ? found->second : std::to_string(code);
      EXPECT_EQ(NameThatCode(category, code), want) << category << "/" << code;
      named += found != expected.end();
    }
  }
  // 211 is the number of pairs in kNames over all categories. It catches a table that was cut or
  // misread, which would otherwise only lower the expectations, and has to change along with the
  // table.
  EXPECT_EQ(named, 211);
  EXPECT_STREQ(NameThatCode(99, 5), "5");
  // The lowest 32-bit value, written as a difference because 2147483648 does not fit an int. Its
  // text is the longest one possible, 11 characters and the terminator.
  EXPECT_STREQ(NameThatCategory(-2147483647 - 1), "-2147483648");
}

TEST(ErrorNames, UnknownValueTextsArePerThread) {
  // The pointer is kept while another thread asks for another unknown value; if the threads shared
  // one buffer, it would read "2000" afterwards.
  const char* mine = NameThatCategory(1000);
  std::string other;
  // The text is copied into a std::string inside the thread, because storage that belongs to a
  // thread may end with it. The join makes the copy visible to the checks below.
  std::thread([&] { other = NameThatCategory(2000); }).join();
  EXPECT_STREQ(mine, "1000");
  EXPECT_EQ(other, "2000");
}

}  // namespace
