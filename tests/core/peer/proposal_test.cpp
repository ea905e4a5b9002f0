// The proposal body both ways, checked against the independent channel-2 codec, its
// accessors, service data (service TLVs kept whole and in order; the buddy-icon
// object) and the bodies it refuses.
#include <gtest/gtest.h>

#include <string>

#include "core/component/com_ptr.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "interfaces/messaging_im.h"
#include "interfaces/peer_rendezvous.h"
#include "runtime/alloc_string.h"
#include "tests/core/peer/proposal_recorders.h"
#include "tests/support/core_fixture.h"
#include "tests/support/rendezvous_codec.h"
#include "tests/support/tolv_switch.h"

namespace {

using KVET::CComPtr;
using RendezvousTest::Bytes;
using RendezvousTest::STlv;
using RendezvousTest::Text;
using RendezvousTest::U16;
using RendezvousTest::U32;

// Checks proposals in two directions. DumpTlvs has a proposal write its body and takes it apart
// with the test codec, while Load builds a body with that codec and hands it to a proposal. Some
// tests join the two by dumping one proposal and loading the bytes into a second one, made with
// GUID_NULL so that its service can come only from the body. A buffer is set back to position 0
// before it is loaded. Text from a getter belongs to the caller, and Take copies it and then frees
// it.
std::u16string Take(char16_t* text) {
  std::u16string out = text ? text : u"";
  QuibFreeString(text);
  return out;
}

class ProposalBody : public ZoltTest::TCoreFixture {
 protected:
  // The service passed to Init is what Dump writes in front of the TLVs. Proposals that are about
  // to be loaded pass GUID_NULL here.
  CComPtr<IProposalInternal> New(const GUID& service) {
    CComPtr<IProposalInternal> proposal;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_Proposal, IID_IProposalInternal,
                                       reinterpret_cast<void**>(&proposal)),
              S_OK);
    proposal->Init(service);
    return proposal;
  }
  // The TLVs that Dump writes after the service GUID.
  std::vector<STlv> DumpTlvs(IProposal* proposal, const GUID& service) {
    CComPtr<IBuffer> buffer;
    CreateBuffer(&buffer);
    EXPECT_EQ(proposal->Dump(buffer), S_OK);
    Bytes bytes = ZoltTest::BufferBytes(buffer);
    const Bytes guid = RendezvousTest::GuidBytes(service);
    // The size is tested first, so a body shorter than the GUID fails the expectation and no range
    // past its end is formed.
    EXPECT_TRUE(bytes.size() >= 16 && Bytes(bytes.begin(), bytes.begin() + 16) == guid);
    // Parsing starts right behind the 16 GUID bytes. If the rest does not parse, the expectation
    // fails and an empty list is returned, so the missing value is not dereferenced.
    auto tlvs = RendezvousTest::ParseTlvs(bytes, 16);
    EXPECT_TRUE(tlvs.has_value());
    return tlvs.value_or(std::vector<STlv>{});
  }
  // A proposal loaded from a body of the service GUID and these TLVs.
  HRESULT Load(IProposalInternal* proposal, const GUID& service, const std::vector<STlv>& tlvs) {
    Bytes body = RendezvousTest::GuidBytes(service);
    // The TLVs go in exactly as listed, which lets a test choose the arrival order, repeat a tag
    // or leave one out.
    for (const STlv& tlv : tlvs) RendezvousTest::PutTlv(body, tlv);
    CComPtr<IBuffer> buffer;
    CreateBuffer(static_cast<int32_t>(body.size()), body.data(), &buffer);
    buffer->SetPosition(0);
    return proposal->Load(buffer);
  }
  static std::vector<uint16_t> Tags(const std::vector<STlv>& tlvs) {
    std::vector<uint16_t> out;
    for (const STlv& tlv : tlvs) out.push_back(tlv.tag);
    return out;
  }
};

TEST_F(ProposalBody, AddressAndPortTravelWithTheirComplements) {
  CComPtr<IProposalInternal> p = New(RVID_FileXfer);
  p->SetRendezvousAddress(u"10.0.0.1");  // text only: nothing is sent there
  p->SetRendezvousPort(5190);
  const std::vector<STlv> tlvs = DumpTlvs(p, RVID_FileXfer);
  // The order is checked along with the presence: address 2 is followed by its complement 22, and
  // port 5 by its complement 23.
  ASSERT_EQ(Tags(tlvs), (std::vector<uint16_t>{10, 2, 22, 5, 23}));
  EXPECT_EQ(tlvs[1].value, (Bytes{0x0A, 0x00, 0x00, 0x01}));
  // Each byte is inverted on its own: 0x0A becomes 0xF5, 0x00 becomes 0xFF and 0x01 becomes 0xFE.
  EXPECT_EQ(tlvs[2].value, (Bytes{0xF5, 0xFF, 0xFF, 0xFE}));
  // Port 5190 is 0x1446, written high byte first; its complement in the next check is 0xEBB9.
  EXPECT_EQ(tlvs[3].value, (Bytes{0x14, 0x46}));
  EXPECT_EQ(tlvs[4].value, (Bytes{0xEB, 0xB9}));
}

// The addresses and ports all differ, so a field written to or read from the wrong tag shows up as
// a wrong value.
TEST_F(ProposalBody, EveryFieldInTableOrderAndBack) {
  CComPtr<IProposalInternal> p = New(RVID_FileXfer);
  p->SetCounterReason(2);
  p->SetInvitation(u"take it");
  p->SetLanguage(u"en");
  p->SetRendezvousChannel(7);
  p->SetRendezvousAddress(u"127.0.0.5");
  p->SetProposerAddress(u"127.0.0.6");
  p->SetRendezvousPort(4000);
  p->AddCandidateAddress(u"127.0.0.7", 4001);
  p->AddCandidateAddress(u"127.0.0.8", 4002);
  p->SetKuvFlag(true);
  p->SetSecureFlag(true);
  p->SetProtocolVersions(3, 2);
  p->SetDownloadUrl(u"http://example.invalid/get");
  // Two complete service TLVs, headers included: 0x2711 is tag 10001 with the single byte 9, and
  // 0x2712 is tag 10002 with length 0. They account for the last two tags expected below.
  const Bytes service = {0x27, 0x11, 0, 1, 9, 0x27, 0x12, 0, 0};
  CComPtr<IBuffer> data;
  CreateBuffer(static_cast<int32_t>(service.size()), service.data(), &data);
  p->SetServiceData(data);
  const std::vector<STlv> tlvs = DumpTlvs(p, RVID_FileXfer);
  // Sequence 0 (not sent): no TLV 15, and TLV 20 since the reason is set.
  EXPECT_EQ(Tags(tlvs), (std::vector<uint16_t>{10, 20, 14, 13, 12, 1, 2, 22, 3, 5, 23, 24, 16, 17,
                                               18, 19, 7, 10001, 10002}));
  // Index 3 is tag 13, the encoding of the invitation, which is plain ASCII here.
  EXPECT_EQ(tlvs[3].value, Text("us-ascii"));
  // Both candidates share the one TLV 24, each as address, space and port, in the order they were
  // added.
  EXPECT_EQ(tlvs[11].value, RendezvousTest::CandidateNames({"127.0.0.7 4001", "127.0.0.8 4002"}));

  CComPtr<IBuffer> body;
  CreateBuffer(&body);
  p->Dump(body);
  body->SetPosition(0);
  CComPtr<IProposalInternal> q = New(GUID_NULL);
  ASSERT_EQ(q->Load(body), S_OK);
  GUID id{};
  q->GetServiceUuid(&id);
  EXPECT_TRUE(IsEqualGUID(id, RVID_FileXfer));
  char16_t* text = nullptr;
  EXPECT_EQ(PeerTest::TextOf(q, &IProposal::GetInvitation), u"take it");
  EXPECT_EQ(PeerTest::TextOf(q, &IProposal::GetLanguage), u"en");
  EXPECT_EQ(PeerTest::TextOf(q, &IProposal::GetRendezvousAddress), u"127.0.0.5");
  EXPECT_EQ(PeerTest::TextOf(q, &IProposal::GetProposerAddress), u"127.0.0.6");
  EXPECT_EQ(PeerTest::TextOf(q, &IProposal::GetDownloadUrl), u"http://example.invalid/get");
  int32_t n = 0, first = 0, second = 0;
  q->GetRendezvousChannel(&n);
  EXPECT_EQ(n, 7);
  q->GetRendezvousPort(&n);
  EXPECT_EQ(n, 4000);
  q->GetNumCandidateAddresses(&n);
  ASSERT_EQ(n, 2);
  int32_t port = 0;
  // Indexes start at 0, so 1 asks for the second candidate.
  ASSERT_EQ(q->GetCandidateAddress(1, &text, &port), S_OK);
  EXPECT_EQ(Take(text), u"127.0.0.8");
  EXPECT_EQ(port, 4002);
  bool flag = false;
  q->GetKuvFlag(&flag);
  EXPECT_TRUE(flag);
  q->GetSecureFlag(&flag);
  EXPECT_TRUE(flag);
  q->GetProtocolVersions(&first, &second);
  EXPECT_EQ(first, 3);
  EXPECT_EQ(second, 2);
  // The dumped body does hold TLV 20, but its sequence is 0, so the reader passes over the reason.
  CounterReason reason = 0;
  EXPECT_EQ(q->GetCounterReason(&reason), E_FAIL) << "TLV 20 is read only above sequence 1";
  CComPtr<IBuffer> kept;
  ASSERT_EQ(q->GetServiceData(&kept), S_OK);
  EXPECT_EQ(ZoltTest::BufferBytes(kept), service);
}

TEST_F(ProposalBody, InvitationEncodings) {
  struct SCase {
    GUID service;
    std::u16string invitation;
    bool written;
    std::string encoding;
    Bytes text;
  };
  // The encoding follows the characters: ASCII text stays us-ascii, U+00E9 fits iso-8859-1 as the
  // single byte 0xE9, and the Japanese text needs unicode-2-0. An empty invitation is still
  // written for RVID_Chat, with an empty value, whereas for RVID_FileXfer both TLVs are left out.
  const SCase cases[] = {
      {RVID_FileXfer, u"hi", true, "us-ascii", Text("hi")},
      {RVID_FileXfer, u"h\u00e9", true, "iso-8859-1", Bytes{'h', 0xE9}},
      {RVID_FileXfer, u"\u65e5\u672c", true, "unicode-2-0", RendezvousTest::Ucs2(u"\u65e5\u672c")},
      {RVID_Chat, u"", true, "us-ascii", Bytes{}},
      {RVID_FileXfer, u"", false, "", Bytes{}},
  };
  for (const SCase& c : cases) {
    CComPtr<IProposalInternal> p = New(c.service);
    p->SetInvitation(c.invitation.c_str());
    const std::vector<STlv> tlvs = DumpTlvs(p, c.service);
    // Gives a pointer into this pass's tlvs, or null when the tag is absent, so absence can be
    // checked as well as content.
    const auto find = [&](uint16_t tag) -> const STlv* {
      for (const STlv& t : tlvs) {
        if (t.tag == tag) return &t;
      }
      return nullptr;
    };
    ASSERT_EQ(find(13) != nullptr, c.written) << c.encoding;
    ASSERT_EQ(find(12) != nullptr, c.written) << c.encoding;
    // From here on both TLVs are known to be present, which makes it valid to dereference what
    // find returns.
    if (!c.written) continue;
    EXPECT_EQ(find(13)->value, Text(c.encoding));
    EXPECT_EQ(find(12)->value, c.text) << c.encoding;
    EXPECT_EQ(find(14), nullptr) << "no language set";
  }
}

TEST_F(ProposalBody, ReaderRules) {
  CComPtr<IProposalInternal> p = New(GUID_NULL);
  ASSERT_EQ(Load(p, RVID_DirectIm,
                 {{10, U16(1)},
                  {20, U16(4)},
                  {15, {}},
                  {22, U32(~0x7F000001u)},
                  {13, Text("text/plain; charset=\"us-ascii\"")},
                  {12, Text("plain")},
                  {4, U32(0x7F000009)},
                  {8, Text("http://verified.invalid")}}),
            S_OK);
  EXPECT_EQ(PeerTest::TextOf(p, &IProposal::GetRendezvousAddress), u"")
      << "TLV 22 without TLV 2 gives no address";
  EXPECT_EQ(PeerTest::TextOf(p, &IProposal::GetInvitation), u"plain");
  EXPECT_EQ(PeerTest::TextOf(p, &IProposal::GetVerifiedProposerAddress), u"127.0.0.9");
  EXPECT_EQ(PeerTest::TextOf(p, &IProposal::GetVerifiedDownloadUrl), u"http://verified.invalid");
  CounterReason reason = 0;
  EXPECT_EQ(p->GetCounterReason(&reason), E_FAIL);
  EXPECT_EQ(reason, 0);

  CComPtr<IProposalInternal> q = New(GUID_NULL);
  ASSERT_EQ(Load(q, RVID_DirectIm,
                 {{10, U16(2)}, {20, U16(4)}, {2, U32(0x7F000001)}, {22, U32(~0x7F000002u)},
                  {13, Text("unicode-2-0")}, {12, RendezvousTest::Ucs2(u"\u00e9t\u00e9")}}),
            S_OK);
  EXPECT_EQ(PeerTest::TextOf(q, &IProposal::GetRendezvousAddress), u"127.0.0.2") << "TLV 22 wins over TLV 2";
  EXPECT_EQ(PeerTest::TextOf(q, &IProposal::GetInvitation), u"\u00e9t\u00e9");
  EXPECT_EQ(q->GetCounterReason(&reason), S_OK);
  EXPECT_EQ(reason, 4);
}

TEST_F(ProposalBody, ServiceTlvsKeptWholeInArrivalOrder) {
  CComPtr<IProposalInternal> p = New(GUID_NULL);
  // Tag 10002 comes twice, around 10001, to show that neither sorting nor merging takes place.
  // Tags 5 and 10000 are mixed in and must not end up in the service data.
  ASSERT_EQ(Load(p, RVID_FileXfer,
                 {{10, U16(1)}, {10002, {2, 2}}, {5, U16(80)}, {10001, {1}}, {10000, {0}},
                  {10002, {}}}),
            S_OK);
  CComPtr<IBuffer> data;
  ASSERT_EQ(p->GetServiceData(&data), S_OK);
  EXPECT_EQ(ZoltTest::BufferBytes(data),
            (Bytes{0x27, 0x12, 0, 2, 2, 2, 0x27, 0x11, 0, 1, 1, 0x27, 0x12, 0, 0}));
  CComPtr<ITlvBlock> block;
  ASSERT_EQ(p->GetServiceTlvBlock(&block), S_OK);
  EXPECT_EQ(block->IsTagPresent(10001), S_OK);
  // S_FALSE is a success code, so the exact value is compared; SUCCEEDED would not tell an absent
  // tag from a present one.
  EXPECT_EQ(block->IsTagPresent(5), S_FALSE);
}

TEST_F(ProposalBody, BodiesThatAreRefused) {
  CComPtr<IProposalInternal> p = New(GUID_NULL);
  const Bytes names = RendezvousTest::CandidateNames({"127.0.0.1 5"});
  // The complete value is accepted first, so the failure that follows can only be due to the one
  // byte cut from its end.
  EXPECT_EQ(Load(p, RVID_FileXfer, {{10, U16(1)}, {24, names}}), S_OK);
  EXPECT_EQ(Load(p, RVID_FileXfer, {{10, U16(1)}, {24, Bytes(names.begin(), names.end() - 1)}}),
            E_FAIL)
      << "a candidate name that runs past its value";

  Bytes truncated = RendezvousTest::GuidBytes(RVID_FileXfer);
  RendezvousTest::PutTlv(truncated, {10, U16(1)});
  truncated.insert(truncated.end(), {0x00, 0x05, 0x00, 0x09, 1, 2});  // TLV 5 claims 9 bytes
  CComPtr<IBuffer> buffer;
  CreateBuffer(static_cast<int32_t>(truncated.size()), truncated.data(), &buffer);
  buffer->SetPosition(0);
  EXPECT_EQ(p->Load(buffer), E_FAIL);
  CComPtr<IBuffer> shortGuid;
  // Eight bytes are only half of the service GUID, so this body ends before any TLV could start.
  CreateBuffer(8, truncated.data(), &shortGuid);
  shortGuid->SetPosition(0);
  EXPECT_EQ(p->Load(shortGuid), E_FAIL);
}

TEST_F(ProposalBody, AccessorResults) {
  CComPtr<IProposalInternal> p = New(RVID_FileXfer);
  char16_t* text = nullptr;
  EXPECT_EQ(p->GetProposeeName(&text), E_FAIL);
  EXPECT_EQ(Take(text), u"") << "an empty copy is still handed out";
  EXPECT_EQ(p->GetProposerName(&text), E_FAIL);
  CComPtr<IUser> proposer;
  EXPECT_EQ(p->GetProposer(&proposer), E_FAIL);
  int32_t port = 0;
  EXPECT_EQ(p->GetCandidateAddress(0, &text, &port), E_INVALIDARG);
  // An empty address still takes slot 0. The index is now valid, and the result changes from
  // E_INVALIDARG to E_FAIL.
  p->AddCandidateAddress(u"", 5);
  EXPECT_EQ(p->GetCandidateAddress(0, &text, &port), E_FAIL);
  EXPECT_EQ(p->GetCandidateAddress(-1, &text, &port), E_INVALIDARG);
  int32_t first = 0;
  // Either version can be left out by passing null; the first one is 1 on a proposal where none
  // was set.
  EXPECT_EQ(p->GetProtocolVersions(&first, nullptr), S_OK);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(p->GetServiceData(nullptr), E_UNEXPECTED);
  EXPECT_EQ(p->GetServiceTlvBlock(nullptr), E_UNEXPECTED);
  CComPtr<IBuffer> empty;
  ASSERT_EQ(p->GetServiceData(&empty), S_OK);
  // Starts at -1 so that the 0 checked below must have come from GetTotalBytes.
  int32_t size = -1;
  empty->GetTotalBytes(&size);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(p->Send(u"bob", 0), E_UNEXPECTED) << "no channel";
  EXPECT_EQ(p->Cancel(1), E_UNEXPECTED);
  EXPECT_EQ(p->Accept(nullptr), E_UNEXPECTED);
  EXPECT_EQ(p->Reject(1, nullptr), E_UNEXPECTED);
  CComPtr<IUnknown> object;
  EXPECT_EQ(p->GetServiceObject(&object), E_FAIL);
}

TEST_F(ProposalBody, BuddyIconServiceObject) {
  CComPtr<IBuddyIcon> icon;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_BuddyIcon, IID_IBuddyIcon, reinterpret_cast<void**>(&icon)),
            S_OK);
  const uint8_t image[] = {7, 8, 9};
  CComPtr<IBuffer> imageData;
  CreateBuffer(3, image, &imageData);
  ASSERT_EQ(icon->Init(imageData, 42, u"me.png"), S_OK);

  CComPtr<IProposalInternal> other = New(RVID_FileXfer);
  // The call reports success although this service stores nothing, so the return value alone does
  // not show that an icon was kept.
  EXPECT_EQ(other->SetServiceObject(icon), S_OK);
  CComPtr<IBuffer> none;
  other->GetServiceData(&none);
  EXPECT_TRUE(ZoltTest::BufferBytes(none).empty()) << "other services keep no data";

  CComPtr<IProposalInternal> p = New(RVID_BuddyIcon);
  ASSERT_EQ(p->SetServiceObject(icon), S_OK);
  CComPtr<IBuffer> body;
  CreateBuffer(&body);
  p->Dump(body);
  body->SetPosition(0);
  // The service id comes from the loaded body, and with it q can rebuild the icon from the service
  // data.
  CComPtr<IProposalInternal> q = New(GUID_NULL);
  ASSERT_EQ(q->Load(body), S_OK) << "the icon form travels as service TLV 10001";
  CComPtr<IUnknown> object;
  ASSERT_EQ(q->GetServiceObject(&object), S_OK);
  CComPtr<IBuddyIcon> back;
  // The service object is handed out as a plain IUnknown, so the icon interface has to be queried
  // before its stamp and bytes can be compared.
  ASSERT_EQ(object->QueryInterface(IID_IBuddyIcon, reinterpret_cast<void**>(&back)), S_OK);
  int32_t stamp = 0;
  back->GetTimestamp(&stamp);
  EXPECT_EQ(stamp, 42);
  CComPtr<IBuffer> got;
  back->GetData(&got);
  EXPECT_EQ(ZoltTest::BufferBytes(got), (Bytes{7, 8, 9}));
}

}  // namespace
