// The certificate blob published and read over stand-in managers: the chain items it
// prepares, caches and queries, the uploads of what the server lacks, the downloads of
// a read blob and the one completion they give the user-information manager, and the
// managers let go of on every path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_locate_manager.h"
#include "interfaces/contacts_pixo.h"
#include "interfaces/net_lists.h"
#include "interfaces/security_services.h"
#include "interfaces/security_x509.h"
#include "interfaces/session_listener.h"
#include "tests/support/component_doubles.h"
#include "tests/support/core_fixture.h"
#include "tests/support/fake_object.h"
#include "tests/support/fake_stowbin_service.h"

namespace {

using TBytes = std::string;

// The size is passed explicitly, so bytes holding zeros survive. A failed creation is recorded by
// the expectation and gives a null pointer.
KVET::CComPtr<IBuffer> BufferOf(const TBytes& bytes) {
  KVET::CComPtr<IBuffer> buffer;
  EXPECT_EQ(CreateBuffer(static_cast<int32_t>(bytes.size()), reinterpret_cast<const uint8_t*>(bytes.data()), &buffer),
            S_OK);
  // Readers such as TListCertificate::Load take what remains after the position, so the buffer is
  // handed out at its start.
  if (buffer) buffer->SetPosition(0);
  return buffer;
}

// A null buffer or a failed size query gives the same "" as an empty buffer. The caller's position
// is lost, because the buffer is rewound before it is read.
TBytes BytesOf(IBuffer* data) {
  int32_t total = 0;
  if (!data || data->GetTotalBytes(&total) != S_OK) return "";
  TBytes out(static_cast<size_t>(total), '\0');
  data->SetPosition(0);
  if (total) data->GetBlock(total, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

// A certificate list as the chain items hold it: U16 length, the bytes.
TBytes ChainData(const std::vector<TBytes>& certificates) {
  TBytes out;
  for (const TBytes& c : certificates) {
    // High byte first: {"I1", "I2"} becomes the 8 bytes 00 02 'I' '1' 00 02 'I' '2'. A certificate
    // must stay under 65536 bytes, since two bytes hold its length.
    out.push_back(static_cast<char>(c.size() >> 8));
    out.push_back(static_cast<char>(c.size() & 0xFF));
    out += c;
  }
  return out;
}

// The id comes from the data alone, so a test can build an item from the type and bytes it expects
// and compare it with the one the blob made.
KVET::CComPtr<IPixoItem> NewItem(PixoItemType type, const TBytes& data) {
  KVET::CComPtr<IPixoItem> item;
  EXPECT_EQ(DwemCreateSimpleInstance(CLSID_PixoItem, IID_IPixoItem, reinterpret_cast<void**>(&item)), S_OK);
  item->SetType(type);
  item->SetIdFromComputedDigest(BufferOf(data));
  return item;
}

// A null item gives -1, which is none of the types these tests expect, so a missing item shows up
// as a mismatch and not as a crash.
PixoItemType TypeOf(IPixoItem* item) {
  PixoItemType type = -1;
  if (item) item->GetType(&type);
  return type;
}

// A certificate whose form is its bytes; its dump fails when told. Made by the factory
// below over CLSID_X509Certificate, so that downloaded chains are made of these too.
class TListCertificate : public IX509Certificate,
                         public IBufferable,
                         public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                         public KVET::CComCoClass<TListCertificate, &CLSID_X509Certificate> {
 public:
  KVET_BEGIN_COM_MAP(TListCertificate)
  KVET_COM_INTERFACE_ENTRY(IX509Certificate)
  KVET_COM_INTERFACE_ENTRY(IBufferable)
  KVET_END_COM_MAP()

  static KVET::CComPtr<IX509Certificate> Make(const TBytes& bytes, bool failDump = false) {
    // The concrete type is needed here because the two fields are set directly. The caller then
    // gets a counted pointer to the interface alone.
    KVET::CComObject<TListCertificate>* made = nullptr;
    EXPECT_EQ(KVET::CComObject<TListCertificate>::CreateInstance(&made), S_OK);
    made->bytes = bytes;
    made->failDump = failDump;
    return KVET::CComPtr<IX509Certificate>(made);
  }
  // Takes everything from the position to the end as the certificate, so the caller must pass a
  // buffer holding exactly one. With nothing left, or a size query that leaves the count at 0, the
  // result is E_FAIL.
  HRESULT Load(IBuffer* buffer, int32_t) override {
    int32_t left = 0;
    buffer->GetRemainingBytes(&left);
    bytes.assign(static_cast<size_t>(left), '\0');
    return left > 0 && buffer->GetBlock(left, reinterpret_cast<uint8_t*>(bytes.data())) == S_OK ? S_OK : E_FAIL;
  }
  // Writes the bare bytes without a length. The U16 lengths that ChainData expects therefore have
  // to come from the code that writes the list.
  HRESULT Dump(IBuffer* buffer, int32_t) override {
    if (failDump) return E_FAIL;
    return buffer->PutBlock(static_cast<int32_t>(bytes.size()), reinterpret_cast<const uint8_t*>(bytes.data()));
  }
  // A certificate without a chain still answers S_OK, with a null list. The raw pointer handed out
  // needs its own AddRef, because the member keeps its reference.
  HRESULT GetChain(bool, IObjectList** out) override {
    *out = chain;
    if (chain) chain->AddRef();
    return S_OK;
  }
  // The cast to TListCertificate holds only while the certificates compared are of this class,
  // which the registered factory sees to. Inequality is S_FALSE, a success code, so callers must
  // compare with S_OK and not use SUCCEEDED.
  HRESULT IsEqual(IX509Certificate* other) override {
    KVET::CComQIPtr<IBufferable, &IID_IBufferable> form(other);
    return form && static_cast<TListCertificate*>(form.Get())->bytes == bytes ? S_OK : S_FALSE;
  }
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
  HRESULT Verify(CertificateUsage) override { return E_NOTIMPL; }
  HRESULT VerifySubjectName(const char16_t*) override { return E_NOTIMPL; }
  HRESULT Cache() override { return E_NOTIMPL; }

  // Both the written form and the identity of the certificate: Load fills it, Dump writes it and
  // IsEqual compares it.
  TBytes bytes;
  bool failDump = false;
  // Null unless a test sets it through the concrete type, as OwnBlob does.
  KVET::CComPtr<IObjectList> chain;
};

class TListCertificateFactory : public ZoltTest::TClassFactory {
 public:
  TListCertificateFactory()
      : TClassFactory([](const GUID& iid, void** out) {
          // The certificate starts empty, to be filled by Load. The temporary pointer lets go at
          // the end of the statement, so the reference taken by QueryInterface is what keeps the
          // object alive for the caller.
          return TListCertificate::Make("")->QueryInterface(iid, out);
        }) {}
};

// The buddy-art manager: records what is cached, downloaded and uploaded.
class TFakePixo : public IPixoManager {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IPixoManager, static_cast<IPixoManager*>(this)})
 public:
  struct SDownload {
    // Not counted, so a test must keep the blob alive while it answers through this pointer. The
    // item below is counted and can outlast the blob.
    IPixoDownloadRequestor* requestor;
    std::string user;
    KVET::CComPtr<IPixoItem> item;
  };
  std::vector<std::pair<PixoItemType, TBytes>> cached;
  std::vector<SDownload> downloads;
  // Filled by UploadCachedItem alone. A blob that sent its data through UploadItem would get
  // E_NOTIMPL and leave no trace here.
  std::vector<PixoItemType> uploads;
  HRESULT cacheResult = S_OK;
  // Compared with the number of downloads recorded so far, so -1 never matches. With 1, the first
  // call sees 0 and is recorded, the second sees 1 and fails. A failure is not recorded, so later
  // calls fail as well.
  int failDownloadAt = -1;  // the download (by order) that fails

  HRESULT Init(ISession*, IService*) override { return S_OK; }
  HRESULT InitCache(IPixoCache*, const char16_t*) override { return E_NOTIMPL; }
  // A refused item is not recorded, so the size of the list counts the items the cache really
  // took.
  HRESULT AddCachedItem(IPixoItem* item, IBuffer* data) override {
    if (SUCCEEDED(cacheResult)) cached.emplace_back(TypeOf(item), BytesOf(data));
    return cacheResult;
  }
  HRESULT GetCachedItem(IPixoItem*, IBuffer**) override { return E_NOTIMPL; }
  HRESULT PurgeCache(int64_t) override { return E_NOTIMPL; }
  HRESULT DownloadItem(IPixoDownloadRequestor* requestor, const char16_t* user, IPixoItem* item,
                       IUnknown*) override {
    if (static_cast<int>(downloads.size()) == failDownloadAt) return E_UNEXPECTED;
    std::string name;
    // Each UTF-16 unit is cut to one char, which is enough for plain ASCII names such as "alice".
    // A null user gives an empty name.
    for (const char16_t* p = user; p && *p; ++p) name.push_back(static_cast<char>(*p));
    downloads.push_back({requestor, name, item});
    return S_OK;
  }
  HRESULT DownloadUserItem(IPixoDownloadRequestor*, const char16_t*, PixoItemType, IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT UploadItem(IPixoUploadRequestor*, PixoItemType, IBuffer*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT UploadCachedItem(IPixoUploadRequestor*, IPixoItem* item, IUnknown*) override {
    uploads.push_back(TypeOf(item));
    return S_OK;
  }
  HRESULT SetTimeoutPeriod(int32_t) override { return E_NOTIMPL; }
};

// The session: gives the buddy-art manager (group 0x10) and records the query.
class TPixoSession : public ZoltTest::TFakeStowbinSession {
 public:
  // Null makes GetManager fail for group 0x10 too, which is how a test plays a session without
  // this manager.
  TFakePixo* pixo = nullptr;
  HRESULT queryResult = S_OK;
  // Kept without a reference and used only to compare addresses, so it does not keep the blob
  // alive.
  IPixoQueryRequestor* queried = nullptr;
  std::vector<KVET::CComPtr<IPixoItem>> queryItems;
  int queries = 0;

  HRESULT GetManager(int32_t group, IBuffer*, const GUID& iid, void** out) override {
    *out = nullptr;
    return group == 0x10 && pixo ? pixo->QueryInterface(iid, out) : E_FAIL;
  }
  HRESULT QueryPixoItems(IPixoQueryRequestor* requestor, int32_t count, IPixoItem** items, IUnknown*) override {
    // Counted before the result is chosen, so a query that fails to be sent still counts as one
    // attempt.
    ++queries;
    queried = requestor;
    // Replaces the items of the previous query, so the list describes the latest one. The counted
    // pointers keep the items usable for building the answer.
    queryItems.assign(items, items + count);
    return queryResult;
  }
};

// A request context: the blob holds it while it works for that request.
class TToken : public IUnknown {
  // Has no behaviour beyond its reference count, which the tests read to see that the blob has
  // dropped the context.
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IUnknown, static_cast<IUnknown*>(this)})
};

// The user-information manager: gives the session and records completions.
class TFakeLocate : public ILocateManagerInternal {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_ILocateManagerInternal, static_cast<ILocateManagerInternal*>(this)})
 public:
  // The pointers are kept without references: they are compared by address, and counting them
  // would upset the checks that refs falls back to 0.
  struct SNotice {
    ILocateInfo* item;
    IUnknown* context;
    bool succeeded;
  };
  ISession* session = nullptr;
  std::vector<SNotice> notices;

  // The caller owns the reference added here. A null session is reported as E_UNEXPECTED with the
  // out pointer cleared.
  HRESULT GetSession(ISession** out) override {
    *out = session;
    if (!session) return E_UNEXPECTED;
    session->AddRef();
    return S_OK;
  }
  // Each call adds an entry, so the size of the list shows whether a completion was given too
  // early or twice.
  HRESULT NotifyComplete(ILocateInfo* item, IUnknown* context, bool succeeded) override {
    notices.push_back({item, context, succeeded});
    return S_OK;
  }
  HRESULT Init(ISession*, IService*) override { return E_NOTIMPL; }
  HRESULT InitCache(IUnknown*, const char16_t*) override { return E_NOTIMPL; }
  HRESULT GetUserInfo(LocateInfoType, IUnknown**) override { return E_NOTIMPL; }
  HRESULT SetUserInfo(LocateInfoType, IUnknown*, LocateInfoFlags) override { return E_NOTIMPL; }
  HRESULT RequestUserInfo(ILocateInfoRequestor*, const char16_t*, uint32_t, IUnknown*) override { return E_NOTIMPL; }
  HRESULT RequestGroupInfo(ILocateGroupInfoRequestor*, IStringList*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT SetDirectoryInfo(ILocateDirectoryRequestor*, DirectoryInfoType, IUnknown*, IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT RequestDirectoryInfo(ILocateDirectoryRequestor*, const char16_t*, DirectoryInfoType, IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT Reset() override { return E_NOTIMPL; }
  HRESULT GetMaxInfoSize(LocateInfoType, int32_t*) override { return E_NOTIMPL; }
  HRESULT GetMaxGroupInfos(int32_t*) override { return E_NOTIMPL; }
  HRESULT RequestLocationInfo(ILocateLocationRequestor*, IUnknown*, uint32_t, IUnknown*) override {
    return E_NOTIMPL;
  }
};

class CertificateBlobPublishTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    // The factory is registered by address and is a member of the fixture, so TearDown has to
    // unregister it before the fixture is destroyed.
    ASSERT_EQ(DwemRegisterClassObject(CLSID_X509Certificate, &m_factory), S_OK);
    m_session.pixo = &m_pixo;
    m_locate.session = &m_session;
  }
  void TearDown() override {
    // The blobs are locals of the test bodies and are gone by now, so a count above 0 means a
    // reference that nothing will release.
    EXPECT_EQ(m_locate.refs, 0) << "the blob still holds the user-information manager";
    EXPECT_EQ(m_pixo.refs, 0) << "the blob still holds the buddy-art manager";
    // The fakes still hold items created by the component code. They are dropped before the base
    // fixture is torn down.
    m_pixo.downloads.clear();
    m_session.queryItems.clear();
    DwemUnregisterClassObject(CLSID_X509Certificate);
    TCoreFixture::TearDown();
  }

  static KVET::CComPtr<IObjectList> List(std::vector<KVET::CComPtr<IX509Certificate>> certificates) {
    KVET::CComPtr<IObjectList> list;
    EXPECT_EQ(CreateObjectList(&list), S_OK);
    for (auto& c : certificates) list->AddObject(c);
    return list;
  }
  static KVET::CComPtr<ICertificateBlob> NewBlob() {
    KVET::CComPtr<ICertificateBlob> blob;
    EXPECT_EQ(DwemCreateInstance(CLSID_CertificateBlob, nullptr, 1, IID_ICertificateBlob,
                                 reinterpret_cast<void**>(&blob)),
              S_OK);
    return blob;
  }
  // A blob of its own: encryption certificate "E" under issuers "I1", "I2"; signing
  // certificate "S" under "I1".
  KVET::CComPtr<ICertificateBlob> OwnBlob(bool failSecondIssuer = false) {
    KVET::CComPtr<IX509Certificate> encryption = TListCertificate::Make("E"), signing = TListCertificate::Make("S");
    // The chain has no setter in the interface, so it is set through the concrete type. With
    // failSecondIssuer, "I1" can be written and "I2" cannot, which breaks the list halfway.
    static_cast<TListCertificate*>(encryption.Get())->chain =
        List({TListCertificate::Make("I1"), TListCertificate::Make("I2", failSecondIssuer)});
    static_cast<TListCertificate*>(signing.Get())->chain = List({TListCertificate::Make("I1")});
    KVET::CComPtr<ICertificateBlob> blob = NewBlob();
    // The gateway is null, so this blob has two items to publish and not three.
    EXPECT_EQ(blob->Init(encryption, signing, nullptr), S_OK);
    return blob;
  }
  // A read blob naming the two chain items and the gateway item.
  KVET::CComPtr<ICertificateBlob> ReadBlob() {
    KVET::CComPtr<IBuffer> form;
    EXPECT_EQ(CreateBuffer(&form), S_OK);
    KemoPutU16Tlv(form, 4, 1);
    KemoPutTlv(form, 1, 1, "E");
    // The texts serve only to give each item an id. The data the tests deliver for these items
    // later are other bytes.
    KemoPutObjectTlv(form, 5, NewItem(1026, "chain e"), 0);
    KemoPutObjectTlv(form, 6, NewItem(1027, "chain s"), 0);
    KemoPutObjectTlv(form, 7, NewItem(1028, "gateway"), 0);
    KemoPutTlv(form, 8, 3, "sig");
    // Writing leaves the position behind the last TLV, so loading without this step would find
    // nothing to read.
    form->SetPosition(0);
    KVET::CComPtr<ICertificateBlob> blob = NewBlob();
    EXPECT_EQ(KemoLoadObject(blob, form, 0), S_OK);
    return blob;
  }
  // Gives another interface of the same object, not a copy, so the address can be compared with
  // the one a completion reports.
  static KVET::CComPtr<ILocateInfo> Info(ICertificateBlob* blob) {
    KVET::CComQIPtr<ILocateInfo, &IID_ILocateInfo> info(blob);
    EXPECT_TRUE(info);
    return KVET::CComPtr<ILocateInfo>(info.Get());
  }
  static KVET::CComPtr<IPixoQueryRequestor> Query(ICertificateBlob* blob) {
    KVET::CComQIPtr<IPixoQueryRequestor, &IID_IPixoQueryRequestor> query(blob);
    EXPECT_TRUE(query) << "the session finds the query's requestor through QueryInterface";
    return KVET::CComPtr<IPixoQueryRequestor>(query.Get());
  }

  TListCertificateFactory m_factory;
  TFakePixo m_pixo;
  TPixoSession m_session;
  TFakeLocate m_locate;
};

// The test plays the server: PreDump runs up to the query, the blob is written out while that
// query is open, and the answer is then given by hand. A second round on the same blob checks what
// is kept.
TEST_F(CertificateBlobPublishTest, PublishingCachesTheChainsQueriesAndUploadsWhatTheServerLacks) {
  KVET::CComPtr<ICertificateBlob> blob = OwnBlob();
  TToken context;
  ASSERT_EQ(Info(blob)->PreDump(&m_locate, &context), S_OK);
  // The encryption chain goes first as type 1026 with 8 bytes, then the signing chain as type 1027
  // with 4.
  const std::vector<std::pair<PixoItemType, TBytes>> cached = {{1026, ChainData({"I1", "I2"})},
                                                               {1027, ChainData({"I1"})}};
  EXPECT_EQ(m_pixo.cached, cached);
  ASSERT_EQ(m_session.queries, 1);
  EXPECT_EQ(m_session.queried, Query(blob).Get());
  ASSERT_EQ(m_session.queryItems.size(), 2u);
  for (size_t i = 0; i < cached.size(); ++i) {
    EXPECT_EQ(m_session.queryItems[i]->IsEqual(NewItem(cached[i].first, cached[i].second)), S_OK)
        << "item " << i << ": its id is the digest of its data";
  }
  EXPECT_GT(m_locate.refs, 0) << "held until the query is answered";

  KVET::CComPtr<IBuffer> form;
  // The blob is written before the query is answered, so its form must not depend on what the
  // server says.
  ASSERT_EQ(KemoDumpObject(blob, 0, &form), S_OK);
  KVET::CComPtr<ITlvBlock> block;
  form->SetPosition(0);
  ASSERT_EQ(form->GetTlvBlock(&block), S_OK);
  // Tags 5 and 6 carry the two chain items made by PreDump. Tag 7 would carry the gateway item,
  // and this blob was given no gateway.
  for (uint16_t tag : {4, 1, 2, 5, 6}) EXPECT_EQ(block->IsTagPresent(tag), S_OK) << "tag " << tag;
  EXPECT_NE(block->IsTagPresent(7), S_OK);

  // The second field tells the items apart: 1 on item 1026 leads to an upload, 0 on item 1027 does
  // not.
  const SPixoUpdate answer[] = {{m_session.queryItems[0], 1, nullptr}, {m_session.queryItems[1], 0, nullptr}};
  EXPECT_EQ(Query(blob)->OnQueryComplete(nullptr, 2, answer), S_OK);
  EXPECT_EQ(m_pixo.uploads, (std::vector<PixoItemType>{1026})) << "only what the server lacks";
  // The blob is still alive here, so a count of 0 shows that the answer itself released the
  // manager and the context, not the destructor.
  EXPECT_EQ(m_locate.refs, 0);
  EXPECT_EQ(context.refs, 0);
  EXPECT_EQ(Query(blob)->OnQueryComplete(nullptr, 2, answer), E_UNEXPECTED) << "no query runs";
  EXPECT_EQ(m_pixo.uploads.size(), 1u);

  // The chains are not written to the cache a second time, so the count stays at the 2 of the
  // first round.
  ASSERT_EQ(Info(blob)->PreDump(&m_locate, nullptr), S_OK);
  EXPECT_EQ(m_pixo.cached.size(), 2u) << "prepared items are kept";
  EXPECT_EQ(m_session.queryItems.size(), 2u) << "and asked about again";
  // An error has to end the query just as an answer does, or the manager would stay held.
  EXPECT_EQ(Query(blob)->OnQueryError(nullptr, nullptr), S_OK);
  EXPECT_EQ(m_pixo.uploads.size(), 1u) << "an error uploads nothing";
  EXPECT_EQ(m_locate.refs, 0);
}

TEST_F(CertificateBlobPublishTest, PublishingFailuresLetTheManagersGo) {
  struct SCase {
    const char* what;
    bool failIssuer;
    bool noPixo;
    HRESULT cache;
    HRESULT query;
    HRESULT expected;
    // How many items reach the cache before the failure. It is 2 for the query case, because both
    // chains are cached before the query is sent.
    size_t cachedItems;
  } cases[] = {
      {"an issuer that cannot be written", true, false, S_OK, S_OK, E_FAIL, 0},
      {"no buddy-art manager", false, true, S_OK, S_OK, E_FAIL, 0},
      {"the cache refuses", false, false, E_FAIL, S_OK, E_FAIL, 0},
      {"the query cannot be sent", false, false, S_OK, E_UNEXPECTED, E_UNEXPECTED, 2},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The fakes are shared by the cases, so what one case recorded or set must be reset before the
    // next.
    m_pixo.cached.clear();
    m_pixo.cacheResult = c.cache;
    m_session.pixo = c.noPixo ? nullptr : &m_pixo;
    m_session.queryResult = c.query;
    m_session.queries = 0;
    KVET::CComPtr<ICertificateBlob> blob = OwnBlob(c.failIssuer);
    EXPECT_EQ(Info(blob)->PreDump(&m_locate, nullptr), c.expected);
    // With the broken issuer nothing is cached, not even the signing chain, which could have been
    // written.
    EXPECT_EQ(m_pixo.cached.size(), c.cachedItems);
    // Every case fails, so S_OK in this column does not mean that a query succeeded. It means the
    // failure came earlier and no query was tried. The last case tries once and is refused.
    EXPECT_EQ(m_session.queries, c.query == S_OK ? 0 : 1);
    // Checked while the blob is alive, so the failing path itself must release the managers.
    EXPECT_EQ(m_locate.refs, 0);
    EXPECT_EQ(m_pixo.refs, 0);
    if (c.failIssuer) {
      KVET::CComPtr<IBuffer> form;
      // The blob can still be written after the failure. It leaves out the whole encryption chain
      // item rather than naming a list cut off after "I1".
      ASSERT_EQ(KemoDumpObject(blob, 0, &form), S_OK);
      form->SetPosition(0);
      KVET::CComPtr<ITlvBlock> block;
      ASSERT_EQ(form->GetTlvBlock(&block), S_OK);
      EXPECT_NE(block->IsTagPresent(5), S_OK) << "no item for a broken chain";
    }
  }
}

TEST_F(CertificateBlobPublishTest, ReadingDownloadsTheItemsAndCompletesOnceAfterTheLast) {
  struct SCase {
    const char* what;
    // The failure comes second of three, so the blob has to remember it until the last answer and
    // report it then.
    bool failSigningChain;
    bool succeeded;
  } cases[] = {{"every item arrives", false, true}, {"the signing chain fails", true, false}};
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.what);
    m_pixo.downloads.clear();
    m_locate.notices.clear();
    KVET::CComPtr<ICertificateBlob> blob = ReadBlob();
    TToken context;
    IUnknown* request = &context;
    // S_FALSE says that the work goes on and a completion will follow. A blob with nothing to
    // fetch gives S_OK instead, as ReadingEdges shows.
    ASSERT_EQ(Info(blob)->PostLoad(&m_locate, u"alice", request), S_FALSE);
    ASSERT_EQ(m_pixo.downloads.size(), 3u);
    // The downloads follow the order of tags 5, 6 and 7 in the form that ReadBlob writes.
    const PixoItemType order[] = {1026, 1027, 1028};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(TypeOf(m_pixo.downloads[i].item), order[i]);
      EXPECT_EQ(m_pixo.downloads[i].user, "alice");
    }
    // One requestor answers for all three items, so the blob must tell them apart by the item
    // passed to each callback.
    IPixoDownloadRequestor* requestor = m_pixo.downloads[0].requestor;
    ASSERT_TRUE(requestor);
    EXPECT_EQ(requestor->OnDownloadComplete(u"alice", m_pixo.downloads[0].item, nullptr,
                                            BufferOf(ChainData({"I1", "I2"})), nullptr),
              S_OK);
    if (c.failSigningChain) {
      EXPECT_EQ(requestor->OnDownloadError(u"alice", m_pixo.downloads[1].item, nullptr, nullptr), S_OK);
    } else {
      EXPECT_EQ(requestor->OnDownloadComplete(u"alice", m_pixo.downloads[1].item, nullptr,
                                              BufferOf(ChainData({"I1"})), nullptr),
                S_OK);
    }
    EXPECT_TRUE(m_locate.notices.empty()) << "not before the last answer";
    // The gateway item is a single certificate without a length in front, unlike the two chains.
    // It arrives in both cases, so in the second one the reported failure can only come from the
    // earlier error.
    EXPECT_EQ(requestor->OnDownloadComplete(u"alice", m_pixo.downloads[2].item, nullptr, BufferOf("G"), nullptr),
              S_OK);
    ASSERT_EQ(m_locate.notices.size(), 1u);
    EXPECT_EQ(m_locate.notices[0].item, Info(blob).Get());
    EXPECT_EQ(m_locate.notices[0].context, request);
    EXPECT_EQ(m_locate.notices[0].succeeded, c.succeeded);
    // Both are released with the completion, while the blob itself lives on.
    EXPECT_EQ(m_locate.refs, 0);
    EXPECT_EQ(context.refs, 0);

    KVET::CComPtr<IX509Certificate> encryption;
    KVET::CComPtr<IObjectList> chain;
    // The encryption chain must be there even when the signing chain failed. Its 2 links are the
    // "I1" and "I2" delivered above.
    ASSERT_EQ(blob->GetEncryptionCertificate(&encryption, &chain), S_OK);
    int32_t links = 0;
    ASSERT_TRUE(chain);
    chain->GetCount(&links);
    EXPECT_EQ(links, 2);
    // The call is accepted with S_OK but must not lead to a second completion.
    EXPECT_EQ(requestor->OnDownloadError(u"alice", m_pixo.downloads[2].item, nullptr, nullptr), S_OK);
    EXPECT_EQ(m_locate.notices.size(), 1u) << "a late answer is not counted";
  }
}

TEST_F(CertificateBlobPublishTest, ReadingEdges) {
  // Nothing to fetch: 0 at once, no manager asked.
  KVET::CComPtr<ICertificateBlob> plain = NewBlob();
  // One TLV: tag 4, length 2, value 1. The size 6 is given because the text starts with a zero
  // byte and would otherwise end there.
  ASSERT_EQ(KemoLoadObject(plain, BufferOf(TBytes("\0\4\0\2\0\1", 6)), 0), S_OK);
  EXPECT_EQ(Info(plain)->PostLoad(&m_locate, u"alice", nullptr), S_OK);
  EXPECT_TRUE(m_pixo.downloads.empty());

  // No buddy-art manager.
  m_session.pixo = nullptr;
  EXPECT_EQ(Info(ReadBlob())->PostLoad(&m_locate, u"alice", nullptr), E_FAIL);
  // A null manager gets the same E_FAIL as a session that has no buddy-art manager.
  EXPECT_EQ(Info(ReadBlob())->PostLoad(nullptr, u"alice", nullptr), E_FAIL);
  m_session.pixo = &m_pixo;

  // The second download cannot start: its failure, and the first's answer is ignored.
  m_pixo.failDownloadAt = 1;
  KVET::CComPtr<ICertificateBlob> blob = ReadBlob();
  // The first download is recorded and the second meets failDownloadAt, so PostLoad returns that
  // E_UNEXPECTED and one entry remains.
  EXPECT_EQ(Info(blob)->PostLoad(&m_locate, u"alice", nullptr), E_UNEXPECTED);
  ASSERT_EQ(m_pixo.downloads.size(), 1u);
  EXPECT_EQ(m_locate.refs, 0);
  // The caller already has the failure from PostLoad, so the answer to the download that did start
  // must not produce a completion as well.
  m_pixo.downloads[0].requestor->OnDownloadError(u"alice", m_pixo.downloads[0].item, nullptr, nullptr);
  EXPECT_TRUE(m_locate.notices.empty());

  // A query answer without records still ends the query.
  m_pixo.failDownloadAt = -1;
  KVET::CComPtr<ICertificateBlob> own = OwnBlob();
  ASSERT_EQ(Info(own)->PreDump(&m_locate, nullptr), S_OK);
  // The call is refused with E_POINTER, yet it must still release the manager, since no other
  // answer to this query would follow.
  EXPECT_EQ(Query(own)->OnQueryComplete(nullptr, 0, nullptr), E_POINTER);
  EXPECT_EQ(m_locate.refs, 0);
  EXPECT_TRUE(m_pixo.uploads.empty());
}

}  // namespace
