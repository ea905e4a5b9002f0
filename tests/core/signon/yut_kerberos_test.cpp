// The client authenticator of a YUT ticket against a real KDC: the test gets a service
// ticket from krb5kdc with the Kerberos library, wraps it in the YUT record, has the
// ticket make its authenticator, rebuilds the AP-REQ around it and lets the library
// verify it with the service's key.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <krb5.h>

#include <filesystem>

#include <string>
#include <vector>

#include "core/signon/krb_binding.h"
#include "core/signon/krb_impl_mit.h"
#include "core/signon/yut_ticket.h"
#include "runtime/crt_table.h"
#include "runtime/library.h"
#include "tests/core/net/net_test_util.h"
#include "tests/support/krb5_kdc.h"
#include "tests/support/nss_fixture.h"

namespace {

using KVET::CComPtr;
using NetTest::BufferPtr;
using NetTest::NewBuffer;

// DER: a tag and its length, then the content.
std::string Der(uint8_t tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  const size_t n = content.size();
  // Lengths below 128 take one byte. Up to 255 they follow 0x81 as one byte, above that 0x82 as
  // two bytes, high byte first: a content of 300 bytes starts 82 01 2C after its tag. The content
  // must stay within 65535 bytes.
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else if (n < 0x100) {
    out += "\x81";
    out += static_cast<char>(n);
  } else {
    out += "\x82";
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  }
  return out + content;
}

// The explicit length matters: tickets are binary and may hold zero bytes.
std::string KrbDataBytes(const krb5_data& data) { return std::string(data.data, data.length); }

// Holds one KDC, one library context and one service ticket per test. The contents of the service
// credentials belong to the context, so both live and end together.
class YutKerberosTest : public SecTest::TNssFixture {
 protected:
  void SetUp() override {
    TNssFixture::SetUp();
    // A skip inside the base SetUp only leaves that function, so it has to be asked for here
    // before going on.
    if (IsSkipped()) return;
    if (!ZoltTest::TKdc::Available()) GTEST_SKIP() << "krb5kdc, kdb5_util or kadmin.local is missing";
    ASSERT_TRUE(kdc.Start("alice", "alice-pw", "im/cavox")) << kdc.Log();
    ASSERT_EQ(krb5_init_context(&context), 0);
  }
  void TearDown() override {
    // The context is null when SetUp skipped or failed early. The credentials are freed first
    // because freeing them needs the context; zeroed ones are accepted too.
    if (context) {
      krb5_free_cred_contents(context, &service);
      krb5_free_context(context);
    }
    TNssFixture::TearDown();
  }

  // A service ticket for alice, asked until the KDC answers or a deadline passes.
  void GetServiceTicket() {
    krb5_principal client = nullptr;
    ASSERT_EQ(krb5_parse_name(context, "alice", &client), 0);
    krb5_creds initial = {};
    krb5_error_code rc = -1;
    // Up to 600 tries with 50 ms between them give about 30 seconds of waiting, plus the time the
    // library itself spends. Every error is retried, so a lasting one is reported only after the
    // last try.
    for (int attempt = 0; attempt < 600 && rc != 0; ++attempt) {
      rc = krb5_get_init_creds_password(context, &initial, client, "alice-pw", nullptr, nullptr,
                                        0, nullptr, nullptr);
      if (rc != 0) usleep(50000);  // the KDC process is still starting (slow under load)
    }
    ASSERT_EQ(rc, 0) << "no answer from the KDC on port " << kdc.Port();
    krb5_ccache cache = nullptr;
    // krb5_get_credentials looks for the ticket-granting ticket in a cache, so the initial
    // credentials go there first. Initializing replaces whatever the default cache held.
    ASSERT_EQ(krb5_cc_default(context, &cache), 0);
    ASSERT_EQ(krb5_cc_initialize(context, cache, client), 0);
    ASSERT_EQ(krb5_cc_store_cred(context, cache, &initial), 0);
    // Only client and server are filled in, as the search key. The client pointer is borrowed from
    // above, so the two principals are freed one by one at the end and not through this structure.
    krb5_creds wanted = {};
    wanted.client = client;
    ASSERT_EQ(krb5_parse_name(context, "im/cavox", &wanted.server), 0);
    krb5_creds* got = nullptr;
    ASSERT_EQ(krb5_get_credentials(context, 0, cache, &wanted, &got), 0);
    ASSERT_EQ(krb5_copy_creds(context, got, &copy), 0);
    // A flat copy: service takes over the pointers inside the copy, and free() then drops only the
    // outer structure. krb5_free_creds here would also free the ticket and key that service now
    // owns. Call this once per test, as an earlier content of service is not freed.
    service = *copy;
    free(copy);
    copy = nullptr;
    krb5_free_creds(context, got);
    krb5_free_principal(context, wanted.server);
    krb5_free_cred_contents(context, &initial);
    krb5_cc_destroy(context, cache);
    krb5_free_principal(context, client);
  }

  // The YUT record of the service ticket.
  BufferPtr Record() {
    BufferPtr record = NewBuffer();
    // The 16-bit head and the 16-bit length put the first ticket byte at offset 4, which the junk
    // test below relies on.
    record->PutS16(1);
    record->PutU16(static_cast<uint16_t>(service.ticket.length));
    record->PutBlock(static_cast<int32_t>(service.ticket.length),
                     reinterpret_cast<const uint8_t*>(service.ticket.data));
    record->PutString(u"TEST.REALM");
    record->PutString(u"im/cavox");
    record->PutString(u"TEST.REALM");
    record->PutString(u"alice");
    record->PutU08(static_cast<uint8_t>(service.keyblock.enctype));
    record->PutU16(static_cast<uint16_t>(service.keyblock.length));
    record->PutBlock(static_cast<int32_t>(service.keyblock.length), service.keyblock.contents);
    // The order is fixed: the four ticket times sit at indexes 2 to 5, and the remaining values
    // are zero.
    const uint32_t values[9] = {0, 0, static_cast<uint32_t>(service.times.authtime),
                                static_cast<uint32_t>(service.times.starttime),
                                static_cast<uint32_t>(service.times.endtime),
                                static_cast<uint32_t>(service.times.renew_till), 0, 0, 0};
    for (uint32_t v : values) record->PutU32(v);
    // The number of options that follow, here none.
    record->PutU16(0);
    // Load reads from the current position, so the record is handed over rewound.
    record->SetPosition(0);
    return record;
  }

  ZoltTest::TKdc kdc;
  krb5_context context = nullptr;
  krb5_creds service = {};
  krb5_creds* copy = nullptr;
};

TEST_F(YutKerberosTest, TheAuthenticatorIsTheClientsAtTheHostTime) {
  ASSERT_EQ(StartEngine(), S_OK);
  GetServiceTicket();
  // An ASSERT inside the helper ends only the helper, so the test has to stop itself.
  if (HasFatalFailure()) return;
  CComPtr<ZOLT::TYutTicketObject> ticket;
  ASSERT_EQ(ZOLT::TYutTicket::Create(&ticket), S_OK);
  ASSERT_EQ(static_cast<IBufferable*>(ticket.Get())->Load(Record(), 0), S_OK);
  // Far enough from the local clock that the check on ctime passes only if the ticket counts from
  // the host time. krb5_rd_req compares that time with the local clock, so the allowed clock skew
  // must cover these 5000 seconds; the library's default is 300.
  const uint32_t hostTime = static_cast<uint32_t>(quib_time(nullptr)) - 5000;
  ticket->SetHostTime(hostTime, 0);
  BufferPtr framed;
  ASSERT_EQ(static_cast<IServiceTicket*>(ticket.Get())->GetClientAuthenticator(&framed), S_OK);
  // The frame is a 16-bit version, a 16-bit length and the encoded authenticator, with nothing
  // after it.
  uint16_t version = 0;
  uint16_t length = 0;
  ASSERT_EQ(framed->GetU16(&version), S_OK);
  ASSERT_EQ(framed->GetU16(&length), S_OK);
  EXPECT_EQ(version, 5);
  std::string authenticator(length, '\0');
  ASSERT_EQ(framed->GetBlock(length, reinterpret_cast<uint8_t*>(authenticator.data())), S_OK);
  EXPECT_EQ(framed->AtEndOfBuffer(), S_OK) << "bytes after the authenticator";

  // The request the service would get: version, type 14, no options, ticket, ours.
  const std::string body = Der(0xA0, Der(0x02, "\x05")) + Der(0xA1, Der(0x02, "\x0E")) +
                           Der(0xA2, Der(0x03, std::string("\x00\x00\x00\x00\x00", 5))) +
                           Der(0xA3, KrbDataBytes(service.ticket)) + Der(0xA4, authenticator);
  // 0x6E is application tag 14 around a SEQUENCE. Ticket and authenticator are already DER, so
  // they were only wrapped in their context tags 3 and 4. The options are a bit string whose first
  // byte counts unused bits.
  const std::string request = Der(0x6E, Der(0x30, body));
  krb5_data input = {};
  // The input only points into the request string, which has to outlive the call.
  input.data = const_cast<char*>(request.data());
  input.length = static_cast<unsigned>(request.size());
  krb5_keytab keytab = nullptr;
  ASSERT_EQ(krb5_kt_resolve(context, ("FILE:" + kdc.Keytab()).c_str(), &keytab), 0);
  krb5_auth_context auth = nullptr;
  krb5_flags options = 0;
  // The library opens the ticket with the key from the keytab, takes the session key out of it,
  // opens the authenticator with that and compares the two client names. Success therefore proves
  // the encryption as well as the encoding.
  krb5_error_code rc =
      krb5_rd_req(context, &auth, &input, service.server, keytab, &options, nullptr);
  ASSERT_EQ(rc, 0) << krb5_get_error_message(context, rc);
  krb5_authenticator* opened = nullptr;
  ASSERT_EQ(krb5_auth_con_getauthenticator(context, auth, &opened), 0);
  char* name = nullptr;
  ASSERT_EQ(krb5_unparse_name(context, opened->client, &name), 0);
  EXPECT_STREQ(name, "alice@TEST.REALM");
  EXPECT_GE(static_cast<uint32_t>(opened->ctime), hostTime);
  // Five seconds of slack for the time between setting the host time and making the authenticator.
  EXPECT_LE(static_cast<uint32_t>(opened->ctime), hostTime + 5);
  krb5_free_unparsed_name(context, name);
  krb5_free_authenticator(context, opened);
  krb5_auth_con_free(context, auth);
  krb5_kt_close(context, keytab);
  // Released before the counts are read, so that they show whether the ticket gave back its
  // Kerberos object and its use of the library.
  ticket.Release();
  EXPECT_EQ(ZOLT::TKrbImplMit::ObjectCount(), 0);
  EXPECT_EQ(ZOLT::krb5DLUseCount(), 0);
}

TEST_F(YutKerberosTest, ATicketWhoseLengthDisagreesGivesNoAuthenticator) {
  ASSERT_EQ(StartEngine(), S_OK);
  GetServiceTicket();
  if (HasFatalFailure()) return;
  BufferPtr record = Record();
  // Garbage in place of the ticket: the request cannot be made.
  std::vector<uint8_t> junk(service.ticket.length, 0x5A);
  // Skips head and length. The junk is exactly as long as the ticket, so every later field stays
  // in place and only the ticket's content is unreadable.
  record->SetPosition(4);
  record->PutBlock(static_cast<int32_t>(junk.size()), junk.data());
  record->SetPosition(0);
  CComPtr<ZOLT::TYutTicketObject> ticket;
  ASSERT_EQ(ZOLT::TYutTicket::Create(&ticket), S_OK);
  // Loading does not look inside the ticket, so the damage shows only when an authenticator is
  // asked for.
  ASSERT_EQ(static_cast<IBufferable*>(ticket.Get())->Load(record, 0), S_OK);
  BufferPtr framed;
  EXPECT_EQ(static_cast<IServiceTicket*>(ticket.Get())->GetClientAuthenticator(&framed), E_FAIL);
}

}  // namespace

namespace {

// The library by name: the development name first, the run-time name where only that
// one exists; nothing is left open or bound when neither loads.
class KrbBindingTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
    char pattern[] = "/tmp/zoltkrbXXXXXX";
    const char* made = mkdtemp(pattern);
    ASSERT_TRUE(made);
    m_dir = made;
  }
  void TearDown() override {
    // The load root is reset before its folder goes away. The error code overload keeps a failed
    // removal from throwing.
    QuibSetDelayLoadRoot(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
    TCoreFixture::TearDown();
  }
  void UseRoot() {
    const QUIB::TBstr root(m_dir.c_str(), u"utf-8");
    ASSERT_GT(QuibSetDelayLoadRoot(root.GetString()), 0);
  }
  std::string m_dir;
};

TEST_F(KrbBindingTest, TheRunTimeNameIsTriedAfterTheDevelopmentName) {
  Dl_info info = {};
  // Finds the file of the Kerberos library linked into the test itself. The leading :: picks the
  // library's own function and not the ZOLT stub.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&::krb5_init_context), &info), 0);
  std::filesystem::create_symlink(info.dli_fname, m_dir + "/libkrb5.so.3");
  UseRoot();
  ASSERT_TRUE(ZOLT::krb5DLLoadAll());
  EXPECT_TRUE(ZOLT::krb5DLLoadAll());  // counted
  EXPECT_EQ(ZOLT::krb5DLUseCount(), 2);
  krb5_context context = nullptr;
  ASSERT_EQ(ZOLT::krb5_init_context(&context), 0);
  ZOLT::krb5_free_context(context);
  // Counts the functions looked up, not the loads: two different stubs have been called by now.
  EXPECT_EQ(ZOLT::krb5DLBoundCount(), 2);
  // One of the two uses is left, so the functions stay bound.
  ZOLT::krb5DLFreeAll();
  EXPECT_EQ(ZOLT::krb5DLBoundCount(), 2);
  ZOLT::krb5DLFreeAll();
  EXPECT_EQ(ZOLT::krb5DLBoundCount(), 0);  // reset with the last use
  ZOLT::krb5DLFreeAll();                   // unpaired: nothing happens
  EXPECT_EQ(ZOLT::krb5DLUseCount(), 0);
}

TEST_F(KrbBindingTest, WithoutTheLibraryNothingLoadsAndStubsCallNothing) {
  UseRoot();  // an empty folder
  EXPECT_FALSE(ZOLT::krb5DLLoadAll());
  EXPECT_EQ(ZOLT::krb5DLUseCount(), 0);
  krb5_context context = nullptr;
  // A stub without its library returns an error and leaves the output untouched.
  EXPECT_NE(ZOLT::krb5_init_context(&context), 0);
  EXPECT_EQ(context, nullptr);
  EXPECT_EQ(ZOLT::krb5DLBoundCount(), 0);
}

}  // namespace
