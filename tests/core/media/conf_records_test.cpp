// The conference documents against hand-written golden texts: the condensed conference
// information as a peer host writes it, the control messages, the reading of an INFO
// (content type, root, truncated and refused documents), and candidate addresses
// through a proposal.
#include <gtest/gtest.h>

#include <string>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/media/address_array.h"
#include "core/media/conf_info.h"
#include "core/media/control_message.h"
#include "core/media/control_msgs.h"
#include "interfaces/class_ids.h"
#include "tests/support/core_fixture.h"

namespace {

using ZOLT::SConfInfoMsg2;

// Widens each char to one UTF-16 unit and decodes nothing, so the text must be plain ASCII; a
// multi-byte UTF-8 character would turn into several wrong units.
std::u16string U16(const char* text) { return std::u16string(text, text + strlen(text)); }

std::string Utf8(const QUIB::TBstr& text) { return text.GetEncodedString(u"utf-8"); }

// Reads content as a control message of the right type; the result code.
HRESULT Read(const char* content, ZOLT::TControlMessage* out) {
  // The content type is fixed to the control type here, so a result other than S_OK is due to the
  // content alone.
  return ZOLT::ReadControlMessage(ZOLT::kZukConfCtlMimeType, U16(content).c_str(), out);
}

// Reads content into message; its record as a T, or null.
template <class T>
T* ReadAs(const char* content, const char* root, ZOLT::TControlMessage& message) {
  // The pointer returned below comes out of message.record, which is why the caller passes message
  // in and must keep it in scope while it uses the record.
  if (Read(content, &message) != S_OK) return nullptr;
  // EXPECT rather than ASSERT, since ASSERT returns without a value and this function has to
  // return one. A wrong root is reported and the cast still runs.
  EXPECT_EQ(Utf8(message.root), root);
  // The cast gives null when the reader built another kind of record, so the caller's single null
  // check covers both a failed read and a wrong type.
  return dynamic_cast<T*>(message.record.Get());
}

// What a peer conference's host publishes for two participants.
constexpr char kPeerHostInfo[] =
    "<c-i v=\"3\" s=\"f\" en=\"\"><us>"
    "<u sn=\"alice\" r=\"owner\"><ep><s>c</s></ep></u>"
    "<u sn=\"bob\" r=\"\"><ep><s>o-h</s></ep></u>"
    "</us></c-i>";

// Checks the reading field by field first, then writes the same record back. The byte comparison
// at the end also pins the order of attributes and elements, that empty attributes are still
// written, and that absent optional elements stay out.
TEST(ConfInfoTest, APeerHostsDocumentReadsAndWritesBackByteForByte) {
  ZOLT::TControlMessage message;
  auto* info = ReadAs<SConfInfoMsg2>(kPeerHostInfo, "c-i", message);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->version, 3);
  EXPECT_EQ(Utf8(info->state), "f");
  EXPECT_TRUE(info->entity.IsEmpty());
  // Optional parts are null when their element is absent. The user list and each endpoint are
  // plain members instead and need no null check.
  EXPECT_EQ(info->description.Get(), nullptr);
  EXPECT_EQ(info->confState.Get(), nullptr);
  // ASSERT, because the lines below index both users.
  ASSERT_EQ(info->users.users.Count(), 2);
  EXPECT_EQ(Utf8(info->users.users[0].screenName), "alice");
  EXPECT_EQ(info->users.users[0].role.Compare(ZOLT::kOwnerRole), 0);
  EXPECT_EQ(Utf8(info->users.users[1].endpoint.status), "o-h");
  EXPECT_EQ(info->users.users[1].endpoint.media.Count(), 0);
  EXPECT_EQ(info->users.users[1].endpoint.disconnectInfo.Get(), nullptr);

  QUIB::TBstr written;
  // The expected text starts directly at the c-i element, without the XML declaration that
  // WriteControlMessage puts before its documents.
  ASSERT_EQ(ZOLT::WriteXmlDocument(*info, false, &written), S_OK);
  EXPECT_EQ(Utf8(written), kPeerHostInfo);
}

// Each row varies only the c-d element. An absent m-u-c reads as 0 and an absent e-a as false. The
// text of e-a is compared with case: "false" gives false, but "False" gives true, just as "true"
// does.
TEST(ConfInfoTest, TheDescriptionsAbsentMembersAndItsTruthValues) {
  struct TCase {
    const char* description;
    int32_t maxUsers;
    bool effectsAllowed;
  } cases[] = {
      {"<c-d><s-t>now</s-t><e-t></e-t></c-d>", 0, false},
      {"<c-d><m-u-c>8</m-u-c><e-a>False</e-a></c-d>", 8, true},
      {"<c-d><e-a>false</e-a></c-d>", 0, false},
      {"<c-d><e-a>true</e-a></c-d>", 0, true},
  };
  for (const TCase& test : cases) {
    // The description is set into a complete document with a c-s element after it, so the
    // userCount check at the end of the loop also shows that reading continues correctly past each
    // description.
    const std::string document = std::string("<c-i v=\"1\" s=\"f\" en=\"sip:conf\">") +
                                 test.description + "<c-s><u-c>2</u-c></c-s><us/></c-i>";
    ZOLT::TControlMessage message;
    auto* info = ReadAs<SConfInfoMsg2>(document.c_str(), "c-i", message);
    ASSERT_NE(info, nullptr) << document;
    ASSERT_NE(info->description.Get(), nullptr);
    EXPECT_EQ(info->description.Get()->maxUsers, test.maxUsers) << document;
    EXPECT_EQ(info->description.Get()->effectsAllowed, test.effectsAllowed) << document;
    ASSERT_NE(info->confState.Get(), nullptr);
    EXPECT_EQ(info->confState.Get()->userCount, 2);
  }
}

// Covers the endpoint parts that the peer host's text leaves out: a media entry, the disconnection
// method and the disconnect details.
TEST(ConfInfoTest, AServersDisconnectedUserCarriesItsReason) {
  ZOLT::TControlMessage message;
  auto* info = ReadAs<SConfInfoMsg2>(
      "<c-i v=\"9\" s=\"f\" en=\"sip:conf\"><us><u sn=\"carol\" r=\"\"><ep><s>d</s>"
      "<m t=\"audio\"/><d-m>departed</d-m><d-i><r>expired</r></d-i></ep></u></us></c-i>",
      "c-i", message);
  ASSERT_NE(info, nullptr);
  const auto& endpoint = info->users.users[0].endpoint;
  ASSERT_EQ(endpoint.media.Count(), 1);
  EXPECT_EQ(Utf8(endpoint.media[0].type), "audio");
  // The optional text has to be checked before the next line dereferences it; a null here would
  // crash the test instead of failing it.
  ASSERT_NE(endpoint.disconnectionMethod.Get(), nullptr);
  EXPECT_EQ(Utf8(*endpoint.disconnectionMethod.Get()), "departed");
  ASSERT_NE(endpoint.disconnectInfo.Get(), nullptr);
  // The d-i element holds only r, so the record exists with its reason set while by stays null.
  EXPECT_EQ(endpoint.disconnectInfo.Get()->by.Get(), nullptr);
  EXPECT_EQ(Utf8(*endpoint.disconnectInfo.Get()->reason.Get()), "expired");
}

// Writes the effect without the optional sender, reads that text back, then sets the sender and
// writes again, so both forms of the document are pinned.
TEST(ControlMessageTest, ASoundEffectWithoutSenderIsWrittenAndReadWithoutIt) {
  ZOLT::SSoundEffectMsg effect;
  effect.url = u"file://chime.wav";
  QUIB::TBstr written;
  // requestId was not set, yet it appears as "0": a plain number is written whatever its value,
  // while an optional member is left out until it is created.
  ASSERT_EQ(ZOLT::WriteControlMessage(effect, &written), S_OK);
  EXPECT_EQ(Utf8(written),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
            "<soundEffect requestId=\"0\"><url>file://chime.wav</url></soundEffect>");

  ZOLT::TControlMessage message;

  // The temporary string from Utf8 lives until the end of this full expression, so its c_str()
  // stays valid for the whole ReadAs call.
  auto* read = ReadAs<ZOLT::SSoundEffectMsg>(Utf8(written).c_str(), "soundEffect", message);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->sendingEntity.Get(), nullptr);
  EXPECT_EQ(Utf8(read->url), "file://chime.wav");

  *effect.sendingEntity.Create() = u"sip:alice";
  effect.requestId = 4;
  // Writes into the same string as before. The comparison is with the whole text, so the new
  // document must replace the first one and not be added after it.
  ASSERT_EQ(ZOLT::WriteControlMessage(effect, &written), S_OK);
  EXPECT_EQ(Utf8(written),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><soundEffect requestId=\"4\">"
            "<sendingEntity>sip:alice</sendingEntity><url>file://chime.wav</url></soundEffect>");
}

TEST(ControlMessageTest, TheClientsRequestsAreWrittenAsTheServerExpects) {
  ZOLT::SSubscribeMsg subscribe;
  subscribe.requestId = 7;  // kept, not written
  subscribe.event = u"conference";
  // effectsAllowed is optional, and whether it is set is separate from its value: created with
  // false it is written as the text "false", whereas leaving it unset would drop the element.
  ZOLT::SChangeInfoRequestMsg change;
  change.requestId = 2;
  *change.effectsAllowed.Create() = false;
  ZOLT::SEjectUserRequestMsg eject;
  eject.requestId = 3;
  eject.entity = u"sip:bob";
  // The table keeps pointers to the three local records through their common base, and the same
  // WriteControlMessage call serves them all; the record supplies its own root name and content.
  const struct {
    const QUIB::TXmlSerializable* record;
    const char* body;
  } cases[] = {
      {&subscribe, "<subscribe event=\"conference\"/>"},
      {&change, "<changeInfoRequest requestId=\"2\"><effectsAllowed>false</effectsAllowed>"
                "</changeInfoRequest>"},
      {&eject, "<ejectUserRequest requestId=\"3\"><entity>sip:bob</entity></ejectUserRequest>"},
  };
  for (const auto& test : cases) {
    QUIB::TBstr written;
    ASSERT_EQ(ZOLT::WriteControlMessage(*test.record, &written), S_OK);
    EXPECT_EQ(Utf8(written), std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>") + test.body);
  }
}

// The root carries the prefix p, but message.root must hold only the local name userInfo. The
// presence children have no prefix and no namespace and still have to be read.
TEST(ControlMessageTest, AUserInfoWithTwoPresencesAndANamespacedRoot) {
  ZOLT::TControlMessage message;
  auto* users = ReadAs<ZOLT::SUserInfoMsg>(
      "<?xml version=\"1.0\"?><p:userInfo xmlns:p=\"urn:x-conf\">"
      "<presence entity=\"sip:alice\"><tuple id=\"t1\"><status><basic>open</basic></status>"
      "</tuple></presence>"
      "<presence entity=\"sip:bob\"><tuple id=\"t2\"><status><basic>closed</basic></status>"
      "</tuple></presence></p:userInfo>",
      "userInfo", message);
  ASSERT_NE(users, nullptr);
  // Repeated presence elements are added to the array in document order, so index 0 is alice and
  // index 1 is bob.
  ASSERT_EQ(users->presences.Count(), 2);
  EXPECT_EQ(Utf8(users->presences[0].entity), "sip:alice");
  EXPECT_EQ(Utf8(users->presences[0].tuple.id), "t1");
  EXPECT_EQ(Utf8(users->presences[0].tuple.status.basic), "open");
  EXPECT_EQ(Utf8(users->presences[1].tuple.status.basic), "closed");
}

// Each document is read into a message of its own, so a value left from an earlier one cannot
// satisfy a later check.
TEST(ControlMessageTest, TheServersOtherDocumentsReadIntoTheirRecords) {
  ZOLT::TControlMessage infoMessage;
  auto* info = ReadAs<ZOLT::SConfInfoMsg>(
      "<confInfo><secondsRemaining>90</secondsRemaining><effectsAllowed>true</effectsAllowed>"
      "<maxParticipants>4</maxParticipants></confInfo>",
      "confInfo", infoMessage);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->secondsRemaining, 90);
  EXPECT_TRUE(info->effectsAllowed);
  EXPECT_EQ(info->maxParticipants, 4);
  ZOLT::TControlMessage speakersMessage;
  auto* speakers = ReadAs<ZOLT::SActiveSpeakersMsg>(
      "<activeSpeakers><entity>sip:a</entity><entity>sip:b</entity></activeSpeakers>",
      "activeSpeakers", speakersMessage);
  ASSERT_NE(speakers, nullptr);
  EXPECT_EQ(speakers->entities.Count(), 2);
  ZOLT::TControlMessage replyMessage;
  auto* reply = ReadAs<ZOLT::SEjectUserReplyMsg>(
      "<ejectUserReply requestId=\"3\"><resultCode>0</resultCode></ejectUserReply>",
      "ejectUserReply", replyMessage);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->requestId, 3);
  ZOLT::TControlMessage heartbeatMessage;
  // This document has no content to compare, so the check is that its root is known and yields the
  // right record type.
  EXPECT_NE((ReadAs<ZOLT::SHeartbeatMsg>("<heartbeat/>", "heartbeat", heartbeatMessage)), nullptr);
  ZOLT::TControlMessage goneMessage;
  auto* gone = ReadAs<ZOLT::SDisconnectedMsg>(
      "<disconnected><reasonCode>2</reasonCode></disconnected>", "disconnected", goneMessage);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->reasonCode, 2);
}

// Three outcomes are kept apart: S_OK for the control type in whatever case, S_FALSE for another
// content type, and E_POINTER for a null one. S_FALSE is a success code, so SUCCEEDED alone does
// not show that a record was read.
TEST(ControlMessageTest, TheContentTypeIsComparedWithoutCase) {
  ZOLT::TControlMessage message;
  EXPECT_EQ(ZOLT::ReadControlMessage(u"Application/X-ZukConfCtl+XML", u"<heartbeat/>", &message),
            S_OK);
  EXPECT_EQ(Utf8(message.root), "heartbeat");
  EXPECT_EQ(ZOLT::ReadControlMessage(u"text/plain", u"<heartbeat/>", &message), S_FALSE);
  EXPECT_EQ(ZOLT::ReadControlMessage(nullptr, u"<heartbeat/>", &message), E_POINTER);
}

// The three request documents are well formed and the client writes such requests itself, but the
// reader does not take them. They give the same E_FAIL as an unknown root, a truncated text, an
// empty text and one that is not XML.
TEST(ControlMessageTest, UnknownRootsOwnRequestsAndBrokenDocumentsAreRefused) {
  // Kept in a named string because the list below stores only its c_str(), which must stay valid
  // during the whole loop.
  const std::string longRoot = "<" + std::string(300, 'c') + "/>";  // beyond the 255 kept
  for (const char* content : {
           longRoot.c_str(),
           "<subscribe event=\"conference\"/>",
           "<changeInfoRequest requestId=\"1\"/>",
           "<ejectUserRequest requestId=\"1\"><entity>sip:x</entity></ejectUserRequest>",
           "<party/>",
           "<confInfo><secondsRemaining>9",
           "<c-i v=\"1\" s=\"f\" en=\"\"><us><u sn=\"a\"",
           "",
           "not xml at all",
       }) {
    // A new message for each document, so the empty record checked below is the result of this
    // read and not of an earlier one.
    ZOLT::TControlMessage message;
    EXPECT_EQ(Read(content, &message), E_FAIL) << content;
    EXPECT_FALSE(message.record) << content;
  }
}

// Candidate addresses through a real proposal: address and port travel, kind and
// contact id do not.
class AddressArrayTest : public ZoltTest::TCoreFixture {};

// The local kinds and contact ids are chosen to differ between entries. After the trip every kind
// must be kFromPeer and every contact id -1, while order, address and port are unchanged,
// including the tunnel entry's port of -1.
TEST_F(AddressArrayTest, CandidatesGoIntoAProposalAndComeBackAsThePeers) {
  ZOLT::TAddressArray local;
  ASSERT_TRUE(local.Add(u"127.0.0.9", 40000, ZOLT::TAddressArray::kMapped, 2));
  ASSERT_TRUE(local.Add(u"127.0.0.1", 5062, ZOLT::TAddressArray::kLocal, 1));
  ASSERT_TRUE(local.Add(u"tunnel:alice!example", -1, ZOLT::TAddressArray::kSipTunnel, -1));
  KVET::CComPtr<IProposal> proposal;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Proposal, IID_IProposal,
                                     reinterpret_cast<void**>(&proposal)),
            S_OK);
  ASSERT_EQ(local.AddToProposal(proposal), S_OK);

  ZOLT::TAddressArray peer;
  // This entry must be gone after the read: three candidates travel, so a count of 4 would mean
  // that ReadFromProposal appends to the list and does not replace it.
  ASSERT_TRUE(peer.Add(u"stale", 1, ZOLT::TAddressArray::kRelay, 9));
  ASSERT_EQ(peer.ReadFromProposal(proposal), S_OK);
  // ASSERT, because the loop uses the peer's count to index the local array too, which holds three
  // entries.
  ASSERT_EQ(peer.GetCount(), 3);
  for (int i = 0; i < peer.GetCount(); ++i) {
    EXPECT_EQ(peer[i].address.Compare(local[i].address.GetString()), 0) << i;
    EXPECT_EQ(peer[i].port, local[i].port) << i;
    EXPECT_EQ(peer[i].kind, ZOLT::TAddressArray::kFromPeer) << i;
    EXPECT_EQ(peer[i].contactId, -1) << i;
  }
  EXPECT_EQ(local.AddToProposal(nullptr), E_POINTER);
}

}  // namespace
