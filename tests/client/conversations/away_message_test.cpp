// The session's away message (property 7): conversions of the value, no change event
// for the same message, the copy handed out, the conversations' answer switched off by
// "qelos.away.autoRespond", and clearing.
#include "client/conversations/qel_im.h"
#include "client/session/qel_session.h"
#include "tests/client/conversations/im_conversation_fixture.h"

namespace ImTest {
namespace {

using AwayMessageTest = ImConversationFixture;

// Checks how a signed-on session stores, hands out, protects and clears its away message, and when
// that message is not sent. Host-visible steps go through put_Property and get_Property;
// HasAwayMessage, SetAwayMessage and GetAutoResponse are reached by casting to the concrete class.
// That cast is unchecked, so it holds only for sessions that really are TQelSession objects. The
// tests own what they are handed: VARIANTs are cleared before reuse and message pointers are
// released.
QELOS::TQelSession* Own(IQelSession* session) { return static_cast<QELOS::TQelSession*>(session); }

VARIANT Int(int32_t value) {
  VARIANT v;
  DwemVarInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

TEST_F(AwayMessageTest, ValuesBecomeTheKeptMessage) {
  ASSERT_NO_FATAL_FAILURE(SignOn(m_alice));
  VARIANT value;
  DwemVarInit(&value);
  EXPECT_EQ(m_alice.session->get_Property(QelSessionProp_AwayMessage, &value), QEL_E_NOT_FOUND);
  ASSERT_EQ(SetBstr(m_alice.session, QelSessionProp_AwayMessage, u"lunch"), S_OK);
  ASSERT_EQ(SetBstr(m_alice.session, QelSessionProp_AwayMessage, u"lunch"), S_OK);
  size_t changes = 0;
  // The comparison adds 1 only for this property, so changes of other properties during sign-on do
  // not count.
  for (const QelTest::SEvent* event : m_alice.Events(QelEvent_OnPropertyChange))
    changes += event->args[0].lVal == QelSessionProp_AwayMessage;
  EXPECT_EQ(changes, 1u) << "the same message again changes nothing";
  // The host gets a copy: changing it leaves the kept message.
  ASSERT_EQ(m_alice.session->get_Property(QelSessionProp_AwayMessage, &value), S_OK);
  IQelIm* copy = nullptr;
  ASSERT_EQ(value.pdispVal->QueryInterface(IID_IQelIm, reinterpret_cast<void**>(&copy)), S_OK);
  copy->put_Text(u"changed");
  copy->Release();
  // Drops the reference held by value; the next get would otherwise overwrite it and leak the
  // object.
  DwemVarClear(&value);
  ASSERT_EQ(m_alice.session->get_Property(QelSessionProp_AwayMessage, &value), S_OK);
  EXPECT_EQ(PlainText(value.pdispVal), u"lunch");
  // An IM object of the library is taken as it is.
  IQelIm* im = nullptr;
  ASSERT_EQ(m_alice.session->CreateIm(u"<b>in a meeting</b>", u"text/html", &im), S_OK);
  VARIANT object;
  DwemVarInit(&object);
  object.vt = VT_DISPATCH;
  // No AddRef here: object only borrows the pointer, so it is never cleared. The single reference
  // from CreateIm is released through im.
  object.pdispVal = im;
  ASSERT_EQ(m_alice.session->put_Property(QelSessionProp_AwayMessage, object), S_OK);
  im->Release();
  DwemVarClear(&value);
  ASSERT_EQ(m_alice.session->get_Property(QelSessionProp_AwayMessage, &value), S_OK);
  EXPECT_EQ(PlainText(value.pdispVal), u"in a meeting");
  // Besides freeing the message, this leaves value empty, and that empty value is what clears the
  // property further down.
  DwemVarClear(&value);
  // Other types are refused and leave it; an empty value clears it.
  VARIANT number = Int(3);
  EXPECT_EQ(m_alice.session->put_Property(QelSessionProp_AwayMessage, number), QEL_E_NOT_FOUND)
      << "no stored message 3";
  VARIANT real;
  DwemVarInit(&real);
  real.vt = VT_R8;
  // The error differs from the integer case: an integer is taken as the number of a stored message
  // and not found, while a double is refused for its type.
  EXPECT_EQ(m_alice.session->put_Property(QelSessionProp_AwayMessage, real), E_UNEXPECTED);
  EXPECT_EQ(m_alice.session->put_Property(QelSessionProp_AwayMessage, value), S_OK);
  EXPECT_EQ(m_alice.session->get_Property(QelSessionProp_AwayMessage, &value), QEL_E_NOT_FOUND);
  ASSERT_EQ(SetBstr(m_alice.session, QelSessionProp_AwayMessage, u"x"), S_OK);
  EXPECT_EQ(SetBstr(m_alice.session, QelSessionProp_AwayMessage, u""), S_OK);
  EXPECT_FALSE(Own(m_alice.session)->HasAwayMessage());
}

TEST_F(AwayMessageTest, AnIdleAwayNeverReplacesAKeptMessage) {
  ASSERT_NO_FATAL_FAILURE(SignOn(m_alice));
  QELOS::TQelSession* session = Own(m_alice.session);
  ASSERT_EQ(SetBstr(m_alice.session, QelSessionProp_AwayMessage, u"kept"), S_OK);
  VARIANT idle;
  DwemVarInit(&idle);
  idle.vt = VT_BSTR;
  idle.bstrVal = QuibAllocString(u"idle");
  // The call reports S_OK although the kept message stays, so the result alone does not tell a
  // caller whether its text was used.
  EXPECT_EQ(session->SetAwayMessage(idle, true, false, false), S_OK);
  DwemVarClear(&idle);
  QELOS::TQelIm* kept = nullptr;
  ASSERT_EQ(session->GetAutoResponse(&kept), S_OK);
  EXPECT_EQ(PlainText(static_cast<IQelIm*>(kept)), u"kept");
  kept->Release();
}

TEST_F(AwayMessageTest, AutoRespondOffSendsNoAnswer) {
  Put(m_alice, u"qelos.away.autoRespond", u"0");
  ASSERT_NO_FATAL_FAILURE(SignOn(m_alice));
  ASSERT_NO_FATAL_FAILURE(SignOn(m_bob));
  ASSERT_EQ(SetBstr(m_alice.session, QelSessionProp_AwayMessage, u"not now"), S_OK);
  QELOS::TQelIm* kept = nullptr;
  // S_FALSE still hands out the message. A caller that tests with SUCCEEDED would miss that
  // answering is off, and one that ignores the pointer would leak it.
  EXPECT_EQ(Own(m_alice.session)->GetAutoResponse(&kept), S_FALSE);
  ASSERT_NE(kept, nullptr);
  kept->Release();
  IQelImSession* bob = Open(m_bob, m_alice);
  ASSERT_EQ(Send(m_bob, bob, u"there?"), S_OK);
  ASSERT_TRUE(WaitFor(m_alice, QelEvent_OnImReceived, 1));
  // Alice has the message by now, so an answer would already be queued; running the queue gives it
  // the chance to show up before the zero counts are checked.
  QuibDispatchMessages(-1);
  EXPECT_EQ(m_bob.Count(QelEvent_OnImReceived), 0u);
  EXPECT_EQ(m_alice.Count(QelEvent_OnImSending), 0u);
  bob->Release();
}

}  // namespace
}  // namespace ImTest
