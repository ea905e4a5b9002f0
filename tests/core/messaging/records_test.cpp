// The buddy icon and its file form, secure IM content, certificate chains read with a
// test certificate class, and the participant record.
#include <string>

#include "core/component/class_factory.h"
#include "core/component/dwem_api.h"
#include "core/messaging/buddy_icon.h"
#include "core/messaging/secure_im.h"
#include "core/security/cert_chain.h"
#include "core/net/kemo.h"
#include "interfaces/messaging_participant.h"
#include "interfaces/security_x509.h"
#include "tests/core/net/net_test_util.h"
#include "tests/support/component_doubles.h"
#include "tests/support/fake_object.h"

namespace {

using namespace NetTest;
using KVET::CComPtr;

class RecordsTest : public ZoltTest::TCoreFixture {
 protected:
  CComPtr<IBuddyIcon> NewIcon() {
    CComPtr<IBuddyIcon> icon;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_BuddyIcon, IID_IBuddyIcon,
                                       reinterpret_cast<void**>(&icon)),
              S_OK);
    return icon;
  }
  // An icon file written by a new icon of data, time stamp 0x100 and name "a.gif".
  std::string IconFile(const char* data) {
    // The file comes from Dump itself, so the load cases below damage real output instead of a
    // copy written out by hand.
    CComPtr<IBuddyIcon> icon = NewIcon();
    icon->Init(BufferOf(data), 0x100, u"a.gif");
    BufferPtr file = NewBuffer();
    EXPECT_EQ(icon->Dump(file), S_OK);
    return HexOf(file);
  }
};

TEST_F(RecordsTest, IconFilesLoadOnlyWhenWhole) {
  // The hex text takes three characters a byte, so byte n begins at character 3n; the cuts below
  // rely on this.
  const std::string good = IconFile("01 02 03 04");
  // Magic, length 4 + 16 + 5, 0, checksum, size 4, time 0x100, data, "AVT1", "a.gif".
  ASSERT_EQ(good.substr(0, 11), "27 11 00 19");
  // Character 18 is byte 6, the first checksum byte. Keeping 3 * 20 - 1 characters leaves 20
  // bytes, the 16-byte header and 4 bytes of data, so the file ends where the mark would begin.
  // The oversized case claims 16 data bytes and has 2.
  struct Case {
    const char* what;
    std::string hex;
    HRESULT expected;
  } cases[] = {
      {"round trip", good, S_OK},
      {"altered checksum", good.substr(0, 18) + "00" + good.substr(20), E_FAIL},
      {"no AVT1 mark", good.substr(0, 3 * 20 - 1), S_OK},
      {"data size past the end", "27 11 00 20 00 00 00 00 00 00 00 10 00 00 01 00 01 02", E_FAIL},
      {"length below size + 16", "27 11 00 05 00 00 FE FF 00 00 00 00 00 00 01 00 41 56 54 31",
       E_FAIL},
      {"wrong magic", "27 12" + good.substr(5), E_FAIL},
      {"short header", "27 11 00 19 00", E_FAIL},
  };
  for (const Case& c : cases) {
    CComPtr<IBuddyIcon> icon = NewIcon();
    // One data byte, stamp 7 and the name "old" are set first, so whatever Load leaves alone can
    // be told from what it replaces.
    icon->Init(BufferOf("AA"), 7, u"old");
    const HRESULT hr = icon->Load(BufferOf(c.hex.c_str()));
    EXPECT_EQ(hr, c.expected) << c.what;
    uint16_t declared = 0, verified = 0;
    int32_t size = 0, stamp = 0;
    char16_t* name = nullptr;
    icon->GetChecksum(&declared);
    icon->GetVerifiedChecksum(&verified);
    icon->GetSize(&size);
    icon->GetTimestamp(&stamp);
    icon->GetName(&name);
    const std::u16string named = Take(name);
    // The label is turned into a string because comparing two const char pointers would compare
    // addresses, not text.
    if (std::string(c.what) == "round trip") {
      EXPECT_EQ(declared, verified);
      EXPECT_EQ(size, 4);
      EXPECT_EQ(stamp, 0x100);
      EXPECT_EQ(named, u"a.gif");
    } else if (std::string(c.what) == "altered checksum") {
      EXPECT_NE(declared, verified) << "a damaged icon keeps its data and both checksums";
      EXPECT_EQ(size, 4);
      // The data is replaced but the stamp is still the old 7, so after this failure the icon
      // holds a mix of old and new values. A caller must go by the result, not by the icon having
      // data.
      EXPECT_EQ(stamp, 7);
    } else if (std::string(c.what) == "no AVT1 mark") {
      EXPECT_EQ(named, u"old") << "the name is not read";
      // The mark and name are optional: data and stamp are taken from the header, and the earlier
      // name survives although the load succeeds.
      EXPECT_EQ(stamp, 0x100);
    } else {
      EXPECT_EQ(size, 1) << c.what << ": a refused file changes nothing";
      EXPECT_EQ(named, u"old") << c.what;
    }
  }
}

TEST_F(RecordsTest, IconBasics) {
  CComPtr<IBuddyIcon> icon = NewIcon();
  ASSERT_EQ(icon->Init(NewBuffer(), 0, u""), S_OK);
  int32_t size = -1;
  uint16_t checksum = 0;
  icon->GetSize(&size);
  icon->GetChecksum(&checksum);
  EXPECT_EQ(size, 0);
  // The sum over no data is 0, its complement is 0xFFFF, and swapping the bytes changes nothing.
  EXPECT_EQ(checksum, 0xFFFF);
  // U+0101 lies just above 0xFF, the last Latin-1 character. Init accepts such a name; only Dump
  // refuses it.
  ASSERT_EQ(icon->Init(BufferOf("00 01 F2 03"), 0, u"\u0101"), S_OK);
  EXPECT_EQ(icon->Dump(NewBuffer()), E_FAIL) << "a name outside Latin-1 cannot be written";
  // The wire checksum is the one's complement with its bytes swapped, both ways.
  EXPECT_EQ(ZOLT::TBuddyIcon::WireChecksum(0x1234), 0xCBED);
  // Swapping 0x1234 gives 0x3412, whose complement is 0xCBED. Applying both steps again undoes
  // them, so one function converts in either direction.
  EXPECT_EQ(ZOLT::TBuddyIcon::WireChecksum(0xCBED), 0x1234);

  const QUIB::TBstr path = QUIB::TBstr(m_home.Path().c_str(), u"utf-8").Append(u"/icon.bin");
  ASSERT_EQ(icon->Init(BufferOf("05 06 07"), 1000000000, u"x"), S_OK);
  ASSERT_EQ(icon->PersistToFile(path.GetString()), S_OK);
  CComPtr<IBuddyIcon> read = NewIcon();
  ASSERT_EQ(read->InitFromFile(path.GetString()), S_OK);
  int32_t stamp = 0;
  char16_t* name = nullptr;
  read->GetSize(&size);
  read->GetTimestamp(&stamp);
  read->GetName(&name);
  EXPECT_EQ(size, 3);
  EXPECT_EQ(stamp, 1000000000);
  // The name comes from the last part of the path, not from the "x" the icon had when it was
  // written; size and stamp do survive the trip.
  EXPECT_EQ(Take(name), u"icon.bin");
  // A file that does not exist is reported as E_ACCESSDENIED, so callers cannot tell it from one
  // they may not read.
  EXPECT_EQ(read->InitFromFile(u"/nonexistent/icon"), E_ACCESSDENIED);
}

TEST_F(RecordsTest, SecureContentMovesBytesOnlyForTheExactType) {
  CComPtr<IIm> im;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Im, IID_IIm, reinterpret_cast<void**>(&im)), S_OK);
  BufferPtr bytes = BufferOf("30 82 01 00 FF");
  ASSERT_EQ(ZOLT::SetSecureImContent(im, bytes), S_OK);
  BufferPtr back;
  ASSERT_EQ(ZOLT::GetSecureImContent(im, &back), S_OK);
  EXPECT_EQ(HexOf(back), "30 82 01 00 FF");
  // Only the type is set between the two reads, so the refusal comes from the type alone, and the
  // out pointer stays empty.
  im->SetType(u"Application/PKCS7-MIME");
  BufferPtr none;
  EXPECT_EQ(ZOLT::GetSecureImContent(im, &none), E_FAIL);
  EXPECT_FALSE(none);

  // The MIME form round trip the channel builds on.
  im->SetType(u"text/plain");
  im->SetText(u"inner");
  BufferPtr form;
  ASSERT_EQ(ZOLT::DumpImToMime(im, &form), S_OK);
  // The form is loaded into a new message, so the text read back can only have come from the form.
  CComPtr<IIm> other;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Im, IID_IIm, reinterpret_cast<void**>(&other)), S_OK);
  ASSERT_EQ(ZOLT::LoadImFromMime(other, form), S_OK);
  char16_t* text = nullptr;
  other->GetText(&text);
  EXPECT_EQ(Take(text), u"inner");
}

// A certificate that loads any DER beginning with 0x30 and keeps its first byte after it.
class TTestCertificate : public IX509Certificate,
                         public IBufferable,
                         public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                         public KVET::CComCoClass<TTestCertificate, &CLSID_X509Certificate> {
 public:
  KVET_BEGIN_COM_MAP(TTestCertificate)
  KVET_COM_INTERFACE_ENTRY(IX509Certificate)
  KVET_COM_INTERFACE_ENTRY(IBufferable)
  KVET_END_COM_MAP()
  HRESULT Load(IBuffer* buffer, int32_t) override {
    uint8_t tag = 0;
    // The checks run in order and stop at the first failure, so marker changes only when the tag
    // is 0x30. Bytes after the second are left unread, and that is not an error.
    if (buffer->GetU08(&tag) != S_OK || tag != 0x30 || buffer->GetU08(&marker) != S_OK) {
      return E_FAIL;
    }
    return S_OK;
  }
  // The methods from here to IsEqual fail with E_NOTIMPL, so these tests cover only the loading
  // and ordering of certificates.
  HRESULT Dump(IBuffer*, int32_t) override { return E_NOTIMPL; }
  HRESULT GetName(char16_t**) override { return E_NOTIMPL; }
  HRESULT GetSerialNumber(char16_t**) override { return E_NOTIMPL; }
  HRESULT GetIssuerName(char16_t**) override { return E_NOTIMPL; }
  HRESULT GetIssuerInfo(CertificateNamePart, char16_t**) override { return E_NOTIMPL; }
  HRESULT GetSubjectName(char16_t**) override { return E_NOTIMPL; }
  HRESULT GetSubjectInfo(CertificateNamePart, char16_t**) override { return E_NOTIMPL; }
  HRESULT GetSubjectPublicKeyInfo(IBuffer**) override { return E_NOTIMPL; }
  HRESULT GetValidityTimes(int32_t*, int32_t*) override { return E_NOTIMPL; }
  HRESULT GetUsage(uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetOcspAiaUrl(char16_t**) override { return E_NOTIMPL; }
  HRESULT GetChain(bool, IObjectList**) override { return E_NOTIMPL; }
  HRESULT Verify(CertificateUsage) override { return E_NOTIMPL; }
  HRESULT VerifySubjectName(const char16_t*) override { return E_NOTIMPL; }
  HRESULT Cache() override { return E_NOTIMPL; }
  HRESULT IsEqual(IX509Certificate*) override { return E_NOTIMPL; }
  uint8_t marker = 0;
};

// Makes TTestCertificate objects; registered over CLSID_X509Certificate.
class TTestCertificateFactory : public ZoltTest::TStackUnknown<IClassFactory, &IID_IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown*, const GUID& iid, void** out) override {
    KVET::CComObject<TTestCertificate>* made = nullptr;
    if (KVET::CComObject<TTestCertificate>::CreateInstance(&made) != S_OK) return E_OUTOFMEMORY;
    // The reference held across QueryInterface keeps the object alive during the call. After the
    // Release, a successful query leaves the caller's reference as the only one, and a failed one
    // destroys the object.
    made->AddRef();
    HRESULT hr = made->QueryInterface(iid, out);
    made->Release();
    return hr;
  }
  HRESULT LockServer(int) override { return S_OK; }
};

class CertChainTest : public RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    // The factory is a plain member of the fixture, so it must be unregistered in TearDown, before
    // the fixture object goes away.
    ASSERT_EQ(DwemRegisterClassObject(CLSID_X509Certificate, &m_factory), S_OK);
  }
  void TearDown() override {
    DwemUnregisterClassObject(CLSID_X509Certificate);
    RecordsTest::TearDown();
  }
  TTestCertificateFactory m_factory;
};

TEST_F(CertChainTest, ChainsKeepBufferOrderAndFailWhole) {
  // Each certificate follows its 16-bit length: 0002 takes 30 01, then 0003 takes 30 02 00, giving
  // markers 1 and 2. An empty buffer is a valid chain of none.
  struct Case {
    const char* what;
    const char* hex;
    HRESULT expected;
    int32_t count;
  } cases[] = {
      {"two certificates", "0002 30 01 0003 30 02 00", S_OK, 2},
      {"empty buffer", "", S_OK, 0},
      {"a trailing single byte", "0002 30 01 00", E_FAIL, 0},
      {"a length past the end", "0009 30 01", E_FAIL, 0},
      {"a certificate that does not load", "0002 30 01 0002 31 01", E_FAIL, 0},
  };
  for (const Case& c : cases) {
    CComPtr<IObjectList> chain;
    EXPECT_EQ(ZOLT::MakeCertChain(BufferOf(c.hex), &chain), c.expected) << c.what;
    if (FAILED(c.expected)) {
      // No partial chain is handed out: in the last case the first certificate loads, yet the
      // second, starting with 31, leaves the caller with nothing.
      EXPECT_FALSE(chain) << c.what;
      continue;
    }
    int32_t count = -1;
    chain->GetCount(&count);
    ASSERT_EQ(count, c.count) << c.what;
    for (int32_t i = 0; i < count; ++i) {
      CComPtr<IX509Certificate> certificate;
      ASSERT_EQ(chain->GetObjectWithInterface(i, IID_IX509Certificate,
                                              reinterpret_cast<void**>(&certificate)),
                S_OK);
      // The cast holds because the registered factory makes only TTestCertificate objects. Markers
      // in the input count up from 1, so i + 1 proves the order.
      EXPECT_EQ(static_cast<TTestCertificate*>(certificate.Get())->marker, i + 1) << c.what;
    }
  }
  // From a TLV; an absent TLV gives the block's error.
  TlvPtr block;
  // TLV 5 is 4 bytes long and holds a chain of one certificate, length 0002 and then 30 01.
  BufferPtr tlvs = BufferOf("0005 0004 0002 30 01");
  ASSERT_EQ(tlvs->GetTlvBlock(&block), S_OK);
  CComPtr<IObjectList> chain;
  EXPECT_EQ(ZOLT::MakeCertChain(block, 5, &chain), S_OK);
  // The pointer is emptied so that the failing call starts with a null out pointer.
  chain.Release();
  EXPECT_EQ(ZOLT::MakeCertChain(block, 6, &chain), E_FAIL);
}

TEST_F(RecordsTest, ParticipantForms) {
  // The form is a length byte, the name (62 6F 62 is "bob"), a 16-bit field, a 16-bit TLV count
  // and the TLVs. A TLV 1 holding 0 and a missing TLV 1 both give state 0, while the value 0x0010
  // gives 500. The short form promises three name bytes and has two.
  struct Case {
    const char* what;
    const char* hex;
    int32_t kind;
    HRESULT expected;
    ParticipantState state;
  } cases[] = {
      {"TLV 1 holds 0", "03 626F62 0000 0001 0001 0002 0000", 0, S_OK, 0},
      {"TLV 1 holds a value", "03 626F62 0000 0001 0001 0002 0010", 0, S_OK, 500},
      {"no TLV 1", "03 626F62 0000 0001 0003 0001 01", 0, S_OK, 0},
      {"kind 1", "03 626F62 0000 0000", 1, E_FAIL, -1},
      {"short", "03 626F", 0, E_FAIL, -1},
  };
  for (const Case& c : cases) {
    CComPtr<IParticipant> participant;
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Participant, IID_IParticipant,
                                       reinterpret_cast<void**>(&participant)),
              S_OK);
    EXPECT_EQ(participant->IsOwner(), S_FALSE);
    // The state starts at -1, which no successful case expects, so a refused form is seen to leave
    // it alone.
    participant->SetState(-1);
    CComPtr<IBufferable> form;
    participant->QueryInterface(IID_IBufferable, reinterpret_cast<void**>(&form));
    EXPECT_EQ(form->Load(BufferOf(c.hex), c.kind), c.expected) << c.what;
    ParticipantState state = 0;
    participant->GetState(&state);
    EXPECT_EQ(state, c.state) << c.what;
    if (SUCCEEDED(c.expected)) {
      char16_t* name = nullptr;
      participant->GetScreenName(&name);
      EXPECT_EQ(Take(name), u"bob");
    }
  }
}

}  // namespace
