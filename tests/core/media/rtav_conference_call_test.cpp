// A host's call with more than one user: invitations into the engine conference, the
// "c-i" documents the host publishes after every change, and the control messages
// (sound effects) every party handles, the sender one dispatch later.
#include <gtest/gtest.h>

#include "tests/core/media/rtav_call_fixture.h"

namespace {

using RtavTest::RtavCallFixture;
using RtavTest::SUser;

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class RtavConferenceCallTest : public RtavCallFixture {
 protected:
  void SetUp() override {
    RtavCallFixture::SetUp();
    m_alice = &SignOn(u"Alice", u"127.0.0.1");
    m_bob = &SignOn(u"Bob", u"127.0.0.2");
    m_carol = &SignOn(u"Carol", u"127.0.0.3");
  }
  SUser* m_alice = nullptr;
  SUser* m_bob = nullptr;
  SUser* m_carol = nullptr;
};

TEST_F(RtavConferenceCallTest, TheHostPublishesEveryChangeOfItsUsers) {
  Connect(*m_alice, *m_bob, u"Bob");
  Connect(*m_alice, *m_carol, u"Carol");
  ASSERT_TRUE(WaitFor([&] { return m_alice->recorder.Heard("joined Carol"); }));
  EXPECT_TRUE(m_alice->recorder.Heard("invite Carol ok"));
  // Bob follows the host's documents.
  ASSERT_TRUE(WaitFor([&] { return m_bob->recorder.Heard("joined Carol"); }))
      << ::testing::PrintToString(m_bob->recorder.events);
  std::vector<std::string> documents = m_controls.Publications();
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_EQ(documents[0],
            "<c-i v=\"1\" s=\"f\" en=\"\"><us><u sn=\"Alice\" r=\"owner\"><ep><s>c</s></ep></u>"
            "<u sn=\"Bob\" r=\"\"><ep><s>c</s></ep></u></us></c-i>");
  EXPECT_NE(documents[1].find("v=\"2\""), std::string::npos);
  EXPECT_EQ(CountOf(documents[1], "<u "), 3u);

  // Carol hangs up: the host publishes her as gone and reports her leaving.
  ASSERT_EQ(m_carol->call->Close(), S_OK);
  ASSERT_TRUE(WaitFor([&] {
    return m_alice->recorder.Heard("left Carol") && m_bob->recorder.Heard("left Carol");
  }));
  documents = m_controls.Publications();
  ASSERT_EQ(documents.size(), 3u);
  EXPECT_NE(documents[2].find("v=\"3\""), std::string::npos);
  EXPECT_NE(documents[2].find("<u sn=\"Carol\" r=\"\"><ep><s>d</s></ep></u>"), std::string::npos);
  // Her peer stays listed, so she cannot be invited again.
  EXPECT_EQ(m_alice->call->Invite(u"Carol", nullptr, nullptr, nullptr, 0), ZOLT_E_ALREADY_EXISTS);
  EXPECT_EQ(m_alice->call->Invite(u" carol", nullptr, nullptr, nullptr, 0), ZOLT_E_ALREADY_EXISTS)
      << "names compare in their normal form";

  EXPECT_EQ(m_bob->call->Invite(u"Carol", nullptr, nullptr, nullptr, 0), E_FAIL) << "not the host";
  EXPECT_EQ(m_bob->call->Eject(u"Alice", nullptr, nullptr), E_FAIL);
  EXPECT_EQ(m_alice->call->Eject(u"Dave", nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(m_alice->call->Eject(u"Bob", nullptr, nullptr), E_NOTIMPL);
}

TEST_F(RtavConferenceCallTest, ARejectedInvitationComesBackWithItsError) {
  Connect(*m_alice, *m_bob, u"Bob");
  ASSERT_EQ(m_alice->call->Invite(u"Carol", nullptr, nullptr, nullptr, 0), S_OK);
  Receive(*m_carol);
  ASSERT_EQ(m_carol->call->Reject(5), S_OK);
  ASSERT_TRUE(WaitFor([&] { return m_alice->recorder.Heard("invite Carol 10/4/5"); }))
      << ::testing::PrintToString(m_alice->recorder.events);
  EXPECT_EQ(m_alice->recorder.events.back(), "invite Carol 10/4/5") << "the call goes on";
}

TEST_F(RtavConferenceCallTest, SoundEffectsReachEveryPartyAndTheSenderOneDispatchLater) {
  Connect(*m_alice, *m_bob, u"Bob");
  ASSERT_EQ(m_alice->call->SendSoundEffect(u"http://sounds/boom.wav"), S_OK);
  EXPECT_EQ(m_alice->recorder.Count("effect"), 0u) << "the echo is posted";
  ASSERT_TRUE(WaitFor([&] {
    return m_alice->recorder.Heard("effect Alice http://sounds/boom.wav") &&
           m_bob->recorder.Heard("effect Alice http://sounds/boom.wav");
  })) << ::testing::PrintToString(m_bob->recorder.events);

  // Only a url that begins with the file scheme plays locally; nothing is sent.
  ASSERT_EQ(m_alice->call->SendSoundEffect(u"file:///no/such/file.wav"), S_OK);
  ASSERT_EQ(m_alice->call->SendSoundEffect(u"http://sounds/file://x.wav"), S_OK);
  ASSERT_TRUE(WaitFor([&] { return m_bob->recorder.Heard("effect Alice http://sounds/file://x.wav"); }));
  EXPECT_EQ(m_bob->recorder.Count("effect"), 2u);
  EXPECT_EQ(m_alice->recorder.Count("effect"), 2u);

  // Held: no effects.
  ASSERT_EQ(m_alice->call->Hold(true), S_OK);
  ASSERT_TRUE(WaitFor([&] { return m_alice->recorder.Heard("state 600"); }));
  EXPECT_EQ(m_alice->call->SendSoundEffect(u"http://sounds/boom.wav"), E_UNEXPECTED);
}

}  // namespace
