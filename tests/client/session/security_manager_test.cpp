// The security manager over a scripted certificate store registered over the security
// services' class id, and the certificate objects it hands out. (The store of the real
// security services component is not built yet.)
#include <filesystem>
#include <fstream>

#include "client/session/qel_certificate.h"
#include "client/session/qel_security_manager.h"
#include "interfaces/contacts_locate_manager.h"
#include "tests/support/locate_manager_stub.h"
#include "tests/support/qel_fixture.h"
#include "tests/support/qel_prefs_hook.h"
#include "tests/support/qel_signon_doubles.h"

namespace {

using QELOS::TQelCertificate;
using QELOS::TQelSecurityManager;
using QELOS::TQelSession;
using QelTest::TCertificateDouble;
using ZoltTest::TClassOverride;

// A certificate blob that keeps the three certificates it is given.
class TBlobDouble : public ICertificateBlob {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    // These two ids are the ones the blob answers; for another id it returns before writing, so
    // *out keeps whatever the caller had in it.
    if (iid != IID_IUnknown && iid != IID_ICertificateBlob) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<ICertificateBlob*>(this);
    return S_OK;
  }
  // The count starts at 0 and reaching 0 again deletes nothing: the blob is a member of the
  // fixture, which decides how long it lives.
  uint32_t AddRef() override { return static_cast<uint32_t>(++refs); }
  uint32_t Release() override { return static_cast<uint32_t>(--refs); }
  // The pointers are kept without taking references, so they are good only while the test's own
  // certificate objects live.
  HRESULT Init(IX509Certificate* e, IX509Certificate* s, IX509Certificate* g) override {
    encryption = e;
    signing = s;
    gateway = g;
    return S_OK;
  }
  // The list parameter is ignored and left unwritten; a caller gets the certificate alone.
  HRESULT GetEncryptionCertificate(IX509Certificate** out, IObjectList**) override {
    return Give(encryption, out);
  }
  HRESULT GetSigningCertificate(IX509Certificate** out, IObjectList**) override {
    return Give(signing, out);
  }
  HRESULT GetGatewayCertificate(IX509Certificate** out) override { return Give(gateway, out); }
  int refs = 0;
  IX509Certificate *encryption = nullptr, *signing = nullptr, *gateway = nullptr;

 private:
  // A certificate handed out carries a new reference that the caller must release. With none kept,
  // *out is set to null and the answer is E_FAIL, so a caller never reads a stale pointer.
  static HRESULT Give(IX509Certificate* certificate, IX509Certificate** out) {
    *out = certificate;
    if (!certificate) return E_FAIL;
    certificate->AddRef();
    return S_OK;
  }
};

// The locate manager of group 2: records what the session publishes.
class TLocateDouble : public QelTest::TLocateManagerStub {
 public:
  HRESULT SetUserInfo(LocateInfoType type, IUnknown* item, LocateInfoFlags) override {
    // Null items are recorded too, because a test counts the publishing of "no certificates" as an
    // entry of its own.
    if (type == LocateInfoType_Certificate) published.push_back(item);
    return S_OK;
  }
  // Plain pointers in the order of publishing, without references: compare them, don't call
  // through them.
  std::vector<IUnknown*> published;
};

class QelSecurityManagerTest : public QelTest::TQelFixture {
 protected:
  // The three class overrides are in place before the session is made, so that whatever it creates
  // by those class ids comes from the doubles. The preference hook follows before a test sets an
  // identity, which is when the store folder is read from it.
  void SetUp() override {
    TQelFixture::SetUp();
    m_storeClass = std::make_unique<TClassOverride>(CLSID_SecurityServices, &m_store);
    m_blobClass = std::make_unique<TClassOverride>(CLSID_CertificateBlob, &m_blob);
    m_locateClass = std::make_unique<TClassOverride>(CLSID_LocateManager, &m_locate);
    m_session = NewSession();
    ASSERT_NE(m_session, nullptr);
    m_session->put_PrefsHook(&m_hook);
    // No reference is released for this pointer in TearDown; it is to be used only while the
    // session it came from lives.
    m_manager = m_session->SecurityManager();
    ASSERT_NE(m_manager, nullptr);
  }
  // The session goes first, then the messages still waiting are dispatched, and only then are the
  // overrides removed, in the reverse of their order in SetUp. Work left over from the release can
  // therefore still reach the doubles.
  void TearDown() override {
    m_session->Release();
    QuibDispatchMessages(-1);
    m_locateClass.reset();
    m_blobClass.reset();
    m_storeClass.reset();
    TQelFixture::TearDown();
  }
  // Every host operation's answer.
  std::vector<HRESULT> HostAnswers() {
    VARIANT out, none;
    DwemVarInit(&out);
    DwemVarInit(&none);
    // The elements of a braced list are evaluated from left to right, so the operations run in the
    // order written, with ResetStore last.
    std::vector<HRESULT> answers = {
        m_manager->get_Property(QelSecurityManagerProp_PasswordInitialized, &out),
        m_manager->InitPassword(u"pw"),
        m_manager->Authenticate(u"pw"),
        m_manager->GetCertificates(32, &out),
        m_manager->ImportCertificates(u"/tmp/x.p12", u"pw", &out),
        m_manager->ExportCertificates(u"/tmp/x.p12", u"pw", u"store", none),
        m_manager->ResetStore()};
    // Several calls share this one VARIANT and it is cleared once, after them; the test using this
    // helper expects each of those calls to fail.
    DwemVarClear(&out);
    return answers;
  }
  std::u16string PrefText(const char16_t* key) {
    // The hook's keys are in lower case, hence the conversion. Indexing adds an empty entry for a
    // key that is missing, so a test for absence must use count() on the map instead.
    return m_hook.values[QelTest::LowerKey(key)];
  }

  // The doubles are declared before the overrides that point at them. Members are destroyed in
  // reverse order, so the doubles outlive the overrides even where TearDown did not reset them.
  QelTest::TScriptedSecurityServices m_store;
  TBlobDouble m_blob;
  TLocateDouble m_locate;
  std::unique_ptr<TClassOverride> m_storeClass, m_blobClass, m_locateClass;
  QelTest::TMemoryPrefsHook m_hook{true};
  TQelSession* m_session = nullptr;
  TQelSecurityManager* m_manager = nullptr;
};

TEST_F(QelSecurityManagerTest, HostOperationsNeedAnOpenStore) {
  for (HRESULT answer : HostAnswers()) EXPECT_EQ(answer, E_UNEXPECTED) << "before the managers";
  EXPECT_EQ(m_manager->GetStartupResult(), E_UNEXPECTED);

  // A particular failure code is scripted so that the test can tell the store's own reason, passed
  // on by each operation, from the E_UNEXPECTED given before an identity was set.
  m_store.initResult = QUIB_HR(0x80040301u);
  ASSERT_EQ(m_session->put_Identity(u"User One"), S_OK) << "a store failure fails no identity";
  EXPECT_EQ(m_manager->GetStartupResult(), QUIB_HR(0x80040301u));
  for (HRESULT answer : HostAnswers()) EXPECT_EQ(answer, QUIB_HR(0x80040301u));

  // A new identity opens the store again, in the folder the preference names.
  m_store.initResult = S_OK;
  const std::string folder = m_home.Path() + "/nss/db";
  const std::u16string folder16(folder.begin(), folder.end());
  m_hook.values[u"qelos.folders.nss"] = folder16;
  ASSERT_EQ(m_session->put_Identity(u"User Two"), S_OK);
  EXPECT_EQ(m_manager->GetStartupResult(), S_OK);
  EXPECT_EQ(m_store.folder, folder16);
  EXPECT_TRUE(std::filesystem::is_directory(folder)) << "the folder is made";
  EXPECT_EQ(m_manager->Startup(), E_UNEXPECTED) << "already open";
  // New managers close the store and open it again.
  const int shutdowns = m_store.shutdowns;
  ASSERT_EQ(m_session->put_Identity(u""), S_OK);
  EXPECT_EQ(m_store.shutdowns, shutdowns + 1);
  // The three are the failed opening for User One, the one for User Two and the one just made. The
  // refused Startup() call above added none.
  EXPECT_EQ(m_store.inits, 3);
  EXPECT_EQ(m_manager->GetStartupResult(), S_OK);
}

// A store folder that cannot be made (a file stands in its path) fails the start with
// that reason; the store is not asked to open it.
TEST_F(QelSecurityManagerTest, FolderThatCannotBeMadeFailsTheStart) {
  const std::string blocker = m_home.Path() + "/not-a-folder";
  // The temporary stream is destroyed at the end of this statement, so the file exists and is
  // closed before the identity is set.
  std::ofstream(blocker) << "x";
  const std::string folder = blocker + "/nss";
  m_hook.values[u"qelos.folders.nss"] = std::u16string(folder.begin(), folder.end());
  ASSERT_EQ(m_session->put_Identity(u"User One"), S_OK);
  EXPECT_EQ(m_manager->GetStartupResult(), QEL_E_FILE_NOT_FOUND);
  EXPECT_EQ(m_store.inits, 0);
}

// The order of the steps matters: the property is read before and after a password is set, and the
// refused second InitPassword is followed by signing in with the first password, which shows that
// "another" did not replace it.
TEST_F(QelSecurityManagerTest, PasswordAndAuthentication) {
  ASSERT_EQ(m_session->put_Identity(u"User One"), S_OK);
  VARIANT initialised;
  DwemVarInit(&initialised);
  ASSERT_EQ(m_manager->get_Property(QelSecurityManagerProp_PasswordInitialized, &initialised), S_OK);
  EXPECT_EQ(initialised.vt, VT_BOOL);
  EXPECT_EQ(initialised.boolVal, VARIANT_FALSE);
  EXPECT_EQ(m_manager->InitPassword(u"store-secret"), S_OK);
  EXPECT_EQ(m_manager->InitPassword(u"another"), S_FALSE) << "a password exists already";
  ASSERT_EQ(m_manager->get_Property(QelSecurityManagerProp_PasswordInitialized, &initialised), S_OK);
  EXPECT_EQ(initialised.boolVal, VARIANT_TRUE);
  EXPECT_EQ(m_manager->get_Property(static_cast<QelSecurityManagerProp>(1), &initialised),
            E_INVALIDARG);
  EXPECT_EQ(m_manager->get_Property(QelSecurityManagerProp_PasswordInitialized, nullptr),
            E_POINTER);

  EXPECT_EQ(m_manager->Authenticate(u"wrong"), E_FAIL);
  // S_FALSE is a success code, so "not authenticated" has to be told by comparing with S_OK; a
  // SUCCEEDED test would pass in both states.
  EXPECT_EQ(m_manager->IsAuthenticated(), S_FALSE);
  EXPECT_EQ(m_manager->Authenticate(u"store-secret"), S_OK);
  EXPECT_EQ(m_manager->IsAuthenticated(), S_OK);
}

TEST_F(QelSecurityManagerTest, ImportPicksOwnCertificatesByUsage) {
  ASSERT_EQ(m_session->put_Identity(u"User One"), S_OK);
  m_hook.values[u"qelos.security.encrcert"] = u"kept-encryption";
  // Usage is a set of bits: 16 signs, 32 encrypts and 48 (16 + 32) does both. The second
  // certificate could sign as well, but "signer" comes before it, and the third finds both places
  // taken.
  TCertificateDouble signOnly(u"signer", 16), both(u"both", 48), alsoSigner(u"late-signer", 16);
  m_store.imported = {&signOnly, &both, &alsoSigner};
  // The first certificate only signs: it becomes the signing certificate, the first one
  // good for encryption the encryption certificate.
  VARIANT out;
  DwemVarInit(&out);
  ASSERT_EQ(m_manager->ImportCertificates(u"/tmp/own.p12", u"pw", &out), S_OK);
  EXPECT_EQ(PrefText(u"qelos.security.signCert"), u"signer");
  EXPECT_EQ(PrefText(u"qelos.security.encrCert"), u"both");
  ASSERT_EQ(out.vt, VT_ARRAY | VT_VARIANT);
  int32_t upper = -1;
  DwemSafeArrayGetUBound(out.parray, 1, &upper);
  // An upper bound of 2 in an array counted from 0 means three elements: the caller also gets
  // "late-signer", which neither preference took.
  EXPECT_EQ(upper, 2);
  DwemVarClear(&out);

  // An import with nothing for encryption leaves that preference as it was.
  m_store.imported = {&alsoSigner};
  // A null result pointer is accepted: the import still runs and still updates the signing
  // preference, replacing "signer" from the import before.
  ASSERT_EQ(m_manager->ImportCertificates(u"/tmp/more.p12", u"pw", nullptr), S_OK);
  EXPECT_EQ(PrefText(u"qelos.security.signCert"), u"late-signer");
  EXPECT_EQ(PrefText(u"qelos.security.encrCert"), u"both");
}

TEST_F(QelSecurityManagerTest, ExportTakesCertificateObjectsAndNamesOnly) {
  ASSERT_EQ(m_session->put_Identity(u"User One"), S_OK);
  TCertificateDouble stored(u"mine", 32), other(u"other", 16);
  // Only "mine" is in the store. A name is looked up there, while "other" can be exported as an
  // object without being stored, as the first case shows.
  m_store.store = {&stored};
  TQelCertificate* wrapped = nullptr;
  ASSERT_EQ(TQelCertificate::Create(m_session, &other, &wrapped), S_OK);

  struct SCase {
    std::vector<VARIANT> elements;
    HRESULT expected;
  };
  auto text = [](const char16_t* name) {
    VARIANT v;
    DwemVarInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = QuibAllocString(name);
    return v;
  };
  VARIANT object;
  DwemVarInit(&object);
  // The VARIANT borrows the pointer that Create returned and adds no reference for it.
  object.vt = VT_DISPATCH;
  object.pdispVal = wrapped;
  VARIANT number;
  DwemVarInit(&number);
  number.vt = VT_I4;
  number.lVal = 7;
  // In the second case a good name comes before the bad element, so one element of the wrong type
  // must refuse the whole call and not just be left out.
  SCase cases[] = {
      {{text(u"mine"), object}, S_OK},
      {{text(u"mine"), number}, E_INVALIDARG},
      {{text(u"not-stored")}, E_INVALIDARG},
  };
  for (SCase& c : cases) {
    // The second number is the lower bound: with 0 the loop index serves directly as the element's
    // index.
    SAFEARRAYBOUND bound = {static_cast<uint32_t>(c.elements.size()), 0};
    SAFEARRAY* array = DwemSafeArrayCreate(VT_VARIANT, 1, &bound);
    for (int32_t i = 0; i < static_cast<int32_t>(c.elements.size()); ++i)
      DwemSafeArrayPutElement(array, &i, &c.elements[static_cast<size_t>(i)]);
    VARIANT list;
    list.vt = VT_ARRAY | VT_VARIANT;
    list.parray = array;
    // The store double is shared by the cases and its counter keeps growing, so each case looks at
    // the difference.
    const int exportsBefore = m_store.exports;
    EXPECT_EQ(m_manager->ExportCertificates(u"/tmp/out.p12", u"pw", u"store", list), c.expected);
    EXPECT_EQ(m_store.exports - exportsBefore, c.expected == S_OK ? 1 : 0) << "nothing written";
    if (c.expected == S_OK) {
      EXPECT_EQ(m_store.exportedCount, 2);
    }
    DwemSafeArrayDestroy(array);
    // Only the texts are cleared, since each was allocated for its case. Clearing the object
    // element would give up the one reference that wrapped->Release() returns at the end.
    for (VARIANT& element : c.elements)
      if (element.vt == VT_BSTR) DwemVarClear(&element);
  }
  VARIANT notAnArray = number;
  EXPECT_EQ(m_manager->ExportCertificates(u"/tmp/out.p12", u"pw", u"store", notAnArray),
            E_INVALIDARG);
  wrapped->Release();
}

TEST_F(QelSecurityManagerTest, RefreshPublishesChangedOwnCertificatesOnce) {
  ASSERT_EQ(m_session->put_Identity(u"User One"), S_OK);
  TCertificateDouble encryption(u"enc", 32), signing(u"sig", 16);
  m_store.store = {&encryption, &signing};
  m_hook.values[u"qelos.security.encrcert"] = u"enc";
  m_hook.values[u"qelos.security.signcert"] = u"sig";
  ASSERT_EQ(m_manager->RefreshCerts(), S_OK);
  ASSERT_EQ(m_locate.published.size(), 1u);
  EXPECT_EQ(m_blob.encryption, &encryption);
  EXPECT_EQ(m_blob.signing, &signing);
  IX509Certificate* got = nullptr;
  // GetCerts takes null for results that are not wanted. The certificate it does return carries a
  // reference, released below.
  ASSERT_EQ(m_manager->GetCerts(nullptr, &got, nullptr), S_OK);
  EXPECT_EQ(got, &signing);
  got->Release();

  // Neither preference names a usable certificate any more: a null blob is published
  // once, later refreshes publish nothing.
  m_hook.values[u"qelos.security.encrcert"] = u"sig";  // cannot encrypt
  m_hook.values.erase(u"qelos.security.signcert");
  ASSERT_EQ(m_manager->RefreshCerts(), S_OK);
  ASSERT_EQ(m_locate.published.size(), 2u);
  EXPECT_EQ(m_locate.published[1], nullptr);
  // With no result asked for, the call still tells by its answer whether there are own
  // certificates.
  EXPECT_EQ(m_manager->GetCerts(nullptr, nullptr, nullptr), E_FAIL);
  ASSERT_EQ(m_manager->RefreshCerts(), S_OK);
  EXPECT_EQ(m_locate.published.size(), 2u);

  // Changing a certificate preference while offline publishes nothing.
  VARIANT name;
  DwemVarInit(&name);
  name.vt = VT_BSTR;
  name.bstrVal = QuibAllocString(u"enc");
  // "enc" is in the store and can encrypt, so the unchanged count comes from being offline and not
  // from an unusable name. The direct RefreshCerts() calls above did publish in the same state.
  EXPECT_EQ(m_session->Prefs()->SetValue(u"qelos.security.encrCert", name), S_OK);
  DwemVarClear(&name);
  EXPECT_EQ(m_locate.published.size(), 2u);
}

TEST_F(QelSecurityManagerTest, ResetEmptiesTheStoreAndTheCertificatePreferences) {
  ASSERT_EQ(m_session->put_Identity(u"User One"), S_OK);
  m_hook.values[u"qelos.security.encrcert"] = u"enc";
  m_hook.values[u"qelos.security.signcert"] = u"sig";
  ASSERT_EQ(m_manager->ResetStore(), S_OK);
  EXPECT_EQ(m_store.resets, 1);
  // count() is used because PrefText would add the missing key; the preferences must be removed,
  // not merely left empty.
  EXPECT_EQ(m_hook.values.count(u"qelos.security.encrcert"), 0u);
  EXPECT_EQ(m_hook.values.count(u"qelos.security.signcert"), 0u);
}

// Certificates.

class QelCertificateTest : public QelSecurityManagerTest {};

TEST_F(QelCertificateTest, PropertiesByIdAndTheUnknownOnes) {
  ASSERT_EQ(m_session->put_Identity(u"User One"), S_OK);
  TCertificateDouble certificate(u"Alice", 48);
  certificate.notBefore = 0;
  certificate.notAfter = 86400;
  TQelCertificate* object = nullptr;
  ASSERT_EQ(TQelCertificate::Create(m_session, &certificate, &object), S_OK);
  // The table checks the type for each id but the value only for texts; the usage, the two dates
  // and the trusted flag are compared separately below.
  struct SCase {
    int32_t id;
    VARTYPE type;
    std::u16string text;
  } cases[] = {
      {0, VT_BSTR, u"Alice"},       {1, VT_BSTR, u"01:02:0a"},    {2, VT_DATE, u""},
      {3, VT_DATE, u""},            {4, VT_UI4, u""},             {10, VT_BSTR, u"subject-0"},
      {14, VT_BSTR, u"subject-4"},  {20, VT_BSTR, u"issuer-0"},   {23, VT_BSTR, u"issuer-3"},
      {30, VT_BOOL, u""},
  };
  VARIANT value;
  DwemVarInit(&value);
  for (const SCase& c : cases) {
    ASSERT_EQ(object->get_Property(static_cast<QelCertificateProp>(c.id), &value), S_OK) << c.id;
    EXPECT_EQ(value.vt, c.type) << c.id;
    if (c.type == VT_BSTR) {
      EXPECT_EQ(QelTest::Text(value.bstrVal), c.text);
    }
    DwemVarClear(&value);
  }
  ASSERT_EQ(object->get_Property(QelCertificateProp_Usage, &value), S_OK);
  EXPECT_EQ(value.ulVal, 48u);
  DATE day = 0, start = 0;
  // The expected dates come from the runtime's own conversion. The two times lie 86400 seconds,
  // one day, apart, so swapped start and end dates would be noticed.
  DwemUnixTimeToVarTime(86400, &day);
  DwemUnixTimeToVarTime(0, &start);
  ASSERT_EQ(object->get_Property(QelCertificateProp_ValidTo, &value), S_OK);
  EXPECT_DOUBLE_EQ(value.date, day);
  ASSERT_EQ(object->get_Property(QelCertificateProp_ValidFrom, &value), S_OK);
  EXPECT_DOUBLE_EQ(value.date, start);
  // These ids lie in the gaps and just past the ends of the groups: the subject ids stop at 14 but
  // the issuer ids already at 23, so 24 is refused although its counterpart 14 is valid.
  for (int32_t id : {5, 9, 15, 24, 29, 31})
    EXPECT_EQ(object->get_Property(static_cast<QelCertificateProp>(id), &value), E_INVALIDARG) << id;
  EXPECT_EQ(object->get_Property(QelCertificateProp_Name, nullptr), E_POINTER);
  // The trusted flag follows the store.
  m_store.trusted = S_OK;
  ASSERT_EQ(object->get_Property(QelCertificateProp_Trusted, &value), S_OK);
  EXPECT_EQ(value.boolVal, VARIANT_TRUE);
  void* self = nullptr;
  EXPECT_EQ(object->QueryInterface(QELOS::IID_TQelCertificate, &self), S_OK);
  EXPECT_EQ(self, object);
  object->Release();
}

TEST_F(QelCertificateTest, VerifyTriesEachUsageForZero) {
  ASSERT_EQ(m_session->put_Identity(u"User One"), S_OK);
  // For 0 the usages are tried in the order 16, 32, 1, 2 until one succeeds. A certificate with
  // usage 32 fails for 16, passes for 32 and ends there; one with usage 0 fails all four and gives
  // CERT_E_USAGE. Any other request makes a single attempt.
  struct SCase {
    uint32_t usage;
    int32_t asked;
    HRESULT expected;
    std::vector<int32_t> tried;
  } cases[] = {
      {32, 0, S_OK, {16, 32}},           // encryption only: the answer for type 32
      {2, 0, S_OK, {16, 32, 1, 2}},      // only a server certificate
      {0, 0, CERT_E_USAGE, {16, 32, 1, 2}},
      {16, 5, CERT_E_USAGE, {-1}},       // an unknown usage is passed as -1
      {16, 16, S_OK, {16}},
  };
  for (const SCase& c : cases) {
    // Each case has a new double, so its list of tried usages starts empty.
    TCertificateDouble certificate(u"c", c.usage);
    TQelCertificate* object = nullptr;
    ASSERT_EQ(TQelCertificate::Create(m_session, &certificate, &object), S_OK);
    EXPECT_EQ(object->Verify(c.asked), c.expected);
    EXPECT_EQ(certificate.verified, c.tried);
    object->Release();
  }
}

TEST_F(QelCertificateTest, TrustMustMatchTheKindOfCertificate) {
  ASSERT_EQ(m_session->put_Identity(u"User One"), S_OK);
  TCertificateDouble root(u"root", 0), leaf(u"leaf", 16);
  leaf.issuers = {&root};
  TQelCertificate *rootObject = nullptr, *leafObject = nullptr;
  ASSERT_EQ(TQelCertificate::Create(m_session, &root, &rootObject), S_OK);
  ASSERT_EQ(TQelCertificate::Create(m_session, &leaf, &leafObject), S_OK);
  // VARIANT_TRUE asks for trust as a root, VARIANT_FALSE for trust during the session. The leaf
  // takes only the second and the root only the first, and a refused request must not reach the
  // store.
  EXPECT_EQ(leafObject->Trust(16, VARIANT_TRUE), E_FAIL) << "not a root";
  EXPECT_TRUE(m_store.trustedRoots.empty());
  EXPECT_TRUE(m_store.trustedForSession.empty());
  EXPECT_EQ(leafObject->Trust(16, VARIANT_FALSE), S_OK);
  ASSERT_EQ(m_store.trustedForSession.size(), 1u);
  EXPECT_EQ(m_store.trustedForSession[0].second, 16u);
  EXPECT_EQ(rootObject->Trust(2, VARIANT_FALSE), E_FAIL);
  EXPECT_EQ(rootObject->Trust(2, VARIANT_TRUE), S_OK);
  EXPECT_EQ(m_store.trustedRoots.size(), 1u);

  // The chain lists the issuers as certificate objects; a chain that cannot be built
  // leaves the VARIANT empty.
  VARIANT chain;
  DwemVarInit(&chain);
  ASSERT_EQ(leafObject->GetChain(VARIANT_TRUE, &chain), S_OK);
  ASSERT_EQ(chain.vt, VT_ARRAY | VT_VARIANT);
  int32_t index = 0;
  VARIANT first;
  DwemVarInit(&first);
  ASSERT_EQ(DwemSafeArrayGetElement(chain.parray, &index, &first), S_OK);
  void* found = nullptr;
  ASSERT_EQ(first.vt, VT_DISPATCH);
  ASSERT_EQ(first.pdispVal->QueryInterface(QELOS::IID_TQelCertificate, &found), S_OK);
  // The first element is already the issuer, so the list does not begin with the leaf itself, and
  // the object wraps the very certificate the double named.
  EXPECT_EQ(static_cast<TQelCertificate*>(found)->Certificate(), &root);
  DwemVarClear(&first);
  DwemVarClear(&chain);
  leaf.chainResult = CERT_E_ISSUER_UNKNOWN;
  EXPECT_EQ(leafObject->GetChain(VARIANT_FALSE, &chain), CERT_E_ISSUER_UNKNOWN);
  EXPECT_EQ(chain.vt, VT_EMPTY);

  // Once the session is gone, trusting answers E_UNEXPECTED.
  rootObject->AddRef();
  m_session->Release();
  // TearDown releases m_session, so it needs a live one again. The new session does not revive
  // rootObject, which stays tied to the old one; m_manager also came from the old session and must
  // not be used from here on.
  m_session = NewSession();
  EXPECT_EQ(rootObject->Trust(2, VARIANT_TRUE), E_UNEXPECTED);
  rootObject->Release();
  rootObject->Release();
  leafObject->Release();
}

}  // namespace
