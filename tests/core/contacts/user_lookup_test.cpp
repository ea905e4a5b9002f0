// The user-lookup manager (group 0x0A) and the invitation manager (group 6) against a
// scripted service: the commands they send, replies with names and unknown TLVs,
// server errors, time-outs, and the message-length limit.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "interfaces/contacts_user_lookup.h"
#include "tests/core/contacts/contacts_doubles.h"
#include "tests/support/core_fixture.h"
#include "tests/support/fake_object.h"

namespace {

using ContactsTest::Bytes;
using ContactsTest::PutTlv;

// Drives the lookup and invitation managers through fake services and checks both ends: the bytes
// that go out and the callbacks that come back. A test calls Init, makes a request, takes the
// recorded command from the service's sent list and hands that command's context back with a
// scripted reply, error or time-out. The fake requestors turn a callback into a TOutcome and
// append it to heard, which the assertions read. Both lists keep growing within a test, so the
// loops clear them before they look at entry 0.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Keeps the low byte of each character, which is exact for the ASCII text used here. A null
// pointer gives an empty string.
std::string Narrow(const char16_t* text) {
  std::string out;
  for (const char16_t* p = text; p && *p; ++p) out.push_back(static_cast<char>(*p));
  return out;
}

// What a requestor heard: one entry per callback.
struct TOutcome {
  TOutcome(std::string heardAddress, IUnknown* heardContext)
      : address(std::move(heardAddress)), context(heardContext) {}
  std::string address;
  // Borrowed pointer, kept to compare identity; no reference is taken, so it must not be called
  // through later.
  IUnknown* context = nullptr;
  bool error = false;
  std::vector<std::string> names;  // in reply order
  ErrorCategory category = ErrorCategory_Kemo;
  // Stays at -1 unless an error object supplies a code. The server-error case needs this, since
  // its expected category is also the default one.
  int32_t code = -1;
};

// Marks the outcome as failed even when the error object is null; category and code then keep
// their defaults.
void NoteError(TOutcome& out, IError* error) {
  out.error = true;
  if (!error) return;
  error->GetCategory(&out.category);
  error->GetCode(&out.code);
}

class TLookupRequestor : public IUserLookupRequestor {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IUserLookupRequestor, static_cast<IUserLookupRequestor*>(this)})
 public:
  std::vector<TOutcome> heard;
  HRESULT OnRequestScreenNamesComplete(const char16_t* address, IUnknown* context,
                                       IStringList* names) override {
    TOutcome out{Narrow(address), context};
    int32_t count = 0;
    names->GetCount(&count);
    // Walks by index, so names holds the order of the manager's list, which the reply-order test
    // relies on.
    for (int32_t i = 0; i < count; ++i) {
      char16_t* name = nullptr;
      names->GetString(i, &name);
      out.names.push_back(Narrow(name));
      // The string from GetString belongs to the caller, so it is freed once Narrow has copied it.
      QuibFreeString(name);
    }
    heard.push_back(out);
    return S_OK;
  }
  HRESULT OnRequestScreenNamesError(const char16_t* address, IUnknown* context,
                                    IError* error) override {
    TOutcome out{Narrow(address), context};
    NoteError(out, error);
    heard.push_back(out);
    return S_OK;
  }
};

class TInviteRequestor : public IInviteRequestor {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IInviteRequestor, static_cast<IInviteRequestor*>(this)})
 public:
  std::vector<TOutcome> heard;
  HRESULT OnSendInviteComplete(const char16_t* address, IUnknown* context) override {
    heard.emplace_back(Narrow(address), context);
    return S_OK;
  }
  HRESULT OnSendInviteError(const char16_t* address, IUnknown* context, IError* error) override {
    TOutcome out{Narrow(address), context};
    NoteError(out, error);
    heard.push_back(out);
    return S_OK;
  }
};

class UserLookupTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    ZoltTest::TCoreFixture::SetUp();
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_UserLookupManager, IID_IUserLookupManager,
                                       reinterpret_cast<void**>(&lookup)),
              S_OK);
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_InviteManager, IID_IInviteManager,
                                       reinterpret_cast<void**>(&invite)),
              S_OK);
  }
  void TearDown() override {
    // The managers go first, while the services, session and requestors they were given still
    // exist. Left to member destruction, which runs in reverse order of declaration, the managers
    // would outlive them.
    lookup.Release();
    invite.Release();
    // Recorded commands carry the request contexts, so they are dropped before the reference
    // counts are checked below.
    lookupService.sent.clear();
    inviteService.sent.clear();
    ZoltTest::TCoreFixture::TearDown();
    EXPECT_EQ(lookupRequestor.refs, 0) << "requestors are let go with their requests";
    EXPECT_EQ(inviteRequestor.refs, 0);
  }
  // Kept out of SetUp so that a test can call the managers before Init.
  void InitBoth() {
    ASSERT_EQ(lookup->Init(&session, &lookupService), S_OK);
    ASSERT_EQ(invite->Init(&session, &inviteService), S_OK);
  }

  KVET::CComPtr<IUserLookupManager> lookup;
  KVET::CComPtr<IInviteManager> invite;
  ZoltTest::TFakeStowbinSession session;
  ZoltTest::TFakeStowbinService lookupService;
  ZoltTest::TFakeStowbinService inviteService;
  TLookupRequestor lookupRequestor;
  TInviteRequestor inviteRequestor;
};

// A valid requestor before Init gives E_UNEXPECTED and a null one after Init gives E_POINTER.
// Neither kind of refusal may send a command.
TEST_F(UserLookupTest, CallsBeforeInitOrWithoutRequestorAreRefused) {
  EXPECT_EQ(lookup->RequestScreenNames(&lookupRequestor, u"a@b.test", nullptr), E_UNEXPECTED);
  EXPECT_EQ(invite->SendInvite(&inviteRequestor, u"a@b.test", u"hi", nullptr), E_UNEXPECTED);
  InitBoth();
  EXPECT_EQ(lookup->RequestScreenNames(nullptr, u"a@b.test", nullptr), E_POINTER);
  EXPECT_EQ(invite->SendInvite(nullptr, u"a@b.test", u"hi", nullptr), E_POINTER);
  EXPECT_TRUE(lookupService.sent.empty());
  EXPECT_TRUE(inviteService.sent.empty());
}

TEST_F(UserLookupTest, LookupSendsTheAddressAndReportsNamesInReplyOrder) {
  InitBoth();
  // An empty list serves as a handy COM object here; its identity matters, not its content.
  KVET::CComPtr<IStringList> callerContext = ContactsTest::Names({});
  ASSERT_EQ(lookup->RequestScreenNames(&lookupRequestor, u"pat@mail.test", callerContext), S_OK);
  ASSERT_EQ(lookupService.sent.size(), 1u);
  EXPECT_EQ(lookupService.sent[0].subtype, 0x0002);
  // The lookup payload is the bare address without a TLV header, unlike the invitation, which
  // wraps its fields in TLVs.
  EXPECT_EQ(lookupService.sent[0].payload, Text("pat@mail.test"));
  EXPECT_TRUE(lookupRequestor.heard.empty()) << "answers come with the reply, not the call";

  Bytes reply;
  PutTlv(reply, 0x0001, Text("Zed"));
  // The value starts with 00 01, the same bytes as a name tag. A reader that skipped just the
  // four-byte header would take 0xAABB (43707) as a length and lose the names that follow.
  PutTlv(reply, 0x0009, Bytes{0x00, 0x01, 0xAA, 0xBB, 0xCC});  // unknown: stepped over
  PutTlv(reply, 0x0001, Text("amy"));
  PutTlv(reply, 0x0001, Text("Bo b"));
  // The context recorded with the command goes back with the reply; this is how the manager finds
  // the requestor, address and caller context again.
  ASSERT_EQ(lookupService.Deliver(0x0003, reply, lookupService.sent[0].context), S_OK);
  ASSERT_EQ(lookupRequestor.heard.size(), 1u);
  const TOutcome& out = lookupRequestor.heard[0];
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.address, "pat@mail.test");
  EXPECT_EQ(out.context, static_cast<IUnknown*>(callerContext.Get()));
  // Neither sorted nor case-folded, and the space inside a name survives.
  EXPECT_EQ(out.names, (std::vector<std::string>{"Zed", "amy", "Bo b"}));
}

// A damaged tail does not spoil the names before it: the request still completes with one
// callback, and an empty reply gives an empty list.
TEST_F(UserLookupTest, CutOrEmptyLookupRepliesReportWhatWasWhole) {
  InitBoth();
  Bytes oneName;
  PutTlv(oneName, 0x0001, Text("kim"));
  Bytes cutValue = oneName;
  const Bytes cutTail = {0x00, 0x01, 0x00, 0x06, 'l', 'o', 'n'};  // says 6 bytes, has 3
  cutValue.insert(cutValue.end(), cutTail.begin(), cutTail.end());
  Bytes cutHeader = oneName;
  // One byte is left after "kim", too few for the four-byte header of tag and length.
  cutHeader.push_back(0x00);
  struct Case {
    const char* what;
    Bytes reply;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"no names", {}, {}},
      {"value cut short", cutValue, {"kim"}},
      {"header cut short", cutHeader, {"kim"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lookupRequestor.heard.clear();
    lookupService.sent.clear();
    ASSERT_EQ(lookup->RequestScreenNames(&lookupRequestor, u"x@y.test", nullptr), S_OK);
    ASSERT_EQ(lookupService.Deliver(0x0003, c.reply, lookupService.sent[0].context), S_OK);
    ASSERT_EQ(lookupRequestor.heard.size(), 1u);
    EXPECT_EQ(lookupRequestor.heard[0].names, c.names);
  }
  EXPECT_EQ(lookupService.owner->OnKemoArrival(&lookupService, 0x0003, nullptr, 1, nullptr, false),
            E_POINTER);
  // The managers differ on a subtype they do not handle: lookup returns E_NOTIMPL, invitation
  // returns S_OK.
  EXPECT_EQ(lookupService.Deliver(0x0007, {}, nullptr), E_NOTIMPL);
  EXPECT_EQ(inviteService.Deliver(0x0007, {}, nullptr), S_OK);
}

TEST_F(UserLookupTest, InvitationCarriesAddressAndMessageUpTo256Characters) {
  InitBoth();
  // Sits exactly on the limit: 256 characters pass and 257 give E_INVALIDARG. The length 0x0100
  // also needs the high byte of the TLV length field.
  const std::u16string longest(256, u'm');
  ASSERT_EQ(invite->SendInvite(&inviteRequestor, u"friend@mail.test", longest.c_str(), nullptr),
            S_OK);
  EXPECT_EQ(
      invite->SendInvite(&inviteRequestor, u"friend@mail.test", (longest + u"m").c_str(), nullptr),
      E_INVALIDARG);
  // One command for two calls shows that the overlong message was refused before anything was
  // sent.
  ASSERT_EQ(inviteService.sent.size(), 1u);
  EXPECT_EQ(inviteService.sent[0].subtype, 0x0002);
  // Address first, then message; the whole payload is compared, so order counts. It comes to (4 +
  // 16) + (4 + 256) = 280 bytes.
  Bytes expected;
  PutTlv(expected, 0x0011, Text("friend@mail.test"));
  PutTlv(expected, 0x0015, Text(std::string(256, 'm')));
  EXPECT_EQ(inviteService.sent[0].payload, expected);

  // An empty body is enough: the arrival of subtype 0x0003 itself reports success.
  ASSERT_EQ(inviteService.Deliver(0x0003, {}, inviteService.sent[0].context), S_OK);
  ASSERT_EQ(inviteRequestor.heard.size(), 1u);
  EXPECT_FALSE(inviteRequestor.heard[0].error);
  EXPECT_EQ(inviteRequestor.heard[0].address, "friend@mail.test");
}

// Both managers must report the same category and code for the same failure, together with the
// address of the request that failed.
TEST_F(UserLookupTest, ServerErrorsAndTimeoutsReachTheRequestor) {
  InitBoth();
  struct Case {
    const char* what;
    bool timeout;
    ErrorCategory category;
    int32_t code;
  };
  const Case cases[] = {
      {"time-out", true, ErrorCategory_Service, 3},
      {"server error", false, ErrorCategory_Kemo, 0x000E},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lookupRequestor.heard.clear();
    inviteRequestor.heard.clear();
    lookupService.sent.clear();
    inviteService.sent.clear();
    ASSERT_EQ(lookup->RequestScreenNames(&lookupRequestor, u"a@b.test", nullptr), S_OK);
    ASSERT_EQ(invite->SendInvite(&inviteRequestor, u"c@d.test", u"hello", nullptr), S_OK);
    IUnknown* lookupContext = lookupService.sent[0].context;
    IUnknown* inviteContext = inviteService.sent[0].context;
    if (c.timeout) {
      // A time-out has no reply body, so the error is made on the client side: category Service,
      // code 3.
      ASSERT_EQ(lookupService.owner->OnTimeout(&lookupService, 1, lookupContext), S_OK);
      ASSERT_EQ(inviteService.owner->OnTimeout(&inviteService, 1, inviteContext), S_OK);
    } else {
      // Subtype 0x0001 carries the server's code as a 16-bit value, which must reach the requestor
      // unchanged as 0x000E.
      ASSERT_EQ(lookupService.Deliver(0x0001, ContactsTest::U16(0x000E), lookupContext), S_OK);
      ASSERT_EQ(inviteService.Deliver(0x0001, ContactsTest::U16(0x000E), inviteContext), S_OK);
    }
    ASSERT_EQ(lookupRequestor.heard.size(), 1u);
    ASSERT_EQ(inviteRequestor.heard.size(), 1u);
    for (const TOutcome* out : {&lookupRequestor.heard[0], &inviteRequestor.heard[0]}) {
      EXPECT_TRUE(out->error);
      EXPECT_EQ(out->category, c.category);
      EXPECT_EQ(out->code, c.code);
    }
    EXPECT_EQ(lookupRequestor.heard[0].address, "a@b.test");
    EXPECT_EQ(inviteRequestor.heard[0].address, "c@d.test");
  }
  // A failure without a request of ours reaches nobody.
  EXPECT_EQ(lookupService.owner->OnTimeout(&lookupService, 1, nullptr), S_OK);
  EXPECT_EQ(inviteService.Deliver(0x0001, ContactsTest::U16(1), nullptr), S_OK);
  // The one entry is left over from the last loop round, so a count of 1 means that nothing was
  // added.
  EXPECT_EQ(lookupRequestor.heard.size(), 1u);
  EXPECT_EQ(inviteRequestor.heard.size(), 1u);
}

}  // namespace
