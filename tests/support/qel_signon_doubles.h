// Doubles for the client library's sign-on and security tests: an authorizer that
// answers the interfaces of the kind a test chooses and records its configuration, a
// scripted certificate store (ISecurityServices), and a certificate.
#ifndef TESTS_SUPPORT_QEL_SIGNON_DOUBLES_H
#define TESTS_SUPPORT_QEL_SIGNON_DOUBLES_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "interfaces/net_lists.h"
#include "interfaces/security_services.h"
#include "interfaces/signon_authorizers.h"
#include "interfaces/signon_vonk.h"
#include "runtime/alloc_string.h"
#include "tests/support/component_doubles.h"

namespace QelTest {

// Plays the service side of sign-on and certificate handling from fields a test sets, and records
// what the client asks for. The authorizer keeps the requestor and context of the latest ticket
// request, with references of its own, and AskForKey calls back through that pair. The security
// services double hands out certificate doubles from its store and imported vectors. Those vectors
// hold plain pointers, so the certificates must outlive their use. Certificate lists are objects
// created by class id, so that class must be creatable when a test asks for one.
inline std::u16string Text(const char16_t* text) { return text ? std::u16string(text) : u""; }

// An authorizer of a chosen kind: it answers IAuthorizer and IStandardAuthorizer and,
// by kind, IVonkAuthorizer, IYutAuthorizer or IOpenAuthorizer. It records what the
// session configures and the requestor of the ticket request (it reports nothing by
// itself).
class TAuthorizerDouble : public IYutAuthorizer, public IOpenAuthorizer, public IVonkAuthorizer {
 public:
  // kPlain answers only IUnknown and IAuthorizer. kStandard adds IStandardAuthorizer, and kVonk,
  // kYut and kOpen each add one more interface of their own, so a kOpen object refuses
  // IVonkAuthorizer.
  enum EKind { kPlain, kStandard, kVonk, kYut, kOpen };
  explicit TAuthorizerDouble(EKind kind) : kind(kind) {}
  ~TAuthorizerDouble() { ReleaseRequest(); }

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    IUnknown* face = nullptr;
    // IUnknown is taken through the IYutAuthorizer base whatever the kind, as Object() does, so
    // the object has one address for identity comparisons even though it has three interface
    // bases.
    if (iid == IID_IUnknown || iid == IID_IAuthorizer)
      face = static_cast<IYutAuthorizer*>(this);
    else if (iid == IID_IStandardAuthorizer && kind != kPlain)
      face = static_cast<IYutAuthorizer*>(this);
    else if (iid == IID_IYutAuthorizer && kind == kYut)
      face = static_cast<IYutAuthorizer*>(this);
    else if (iid == IID_IOpenAuthorizer && kind == kOpen)
      face = static_cast<IOpenAuthorizer*>(this);
    else if (iid == IID_IVonkAuthorizer && kind == kVonk)
      face = static_cast<IVonkAuthorizer*>(this);
    if (!face) return E_NOINTERFACE;
    AddRef();
    *out = face;
    return S_OK;
  }
  uint32_t AddRef() override { return static_cast<uint32_t>(++refs); }
  uint32_t Release() override { return static_cast<uint32_t>(--refs); }

  // IAuthorizer
  HRESULT RequestTicket(ITicketRequestor* asker, IUnknown* askerContext) override {
    // Drops the references of an earlier request first; overwriting the pointers without this
    // would leak them.
    ReleaseRequest();
    requestor = asker;
    context = askerContext;
    // Both pointers may be null. The references taken here are given back by ReleaseRequest, at
    // the latest in the destructor.
    if (requestor) requestor->AddRef();
    if (context) context->AddRef();
    ++requests;
    return S_OK;
  }
  // The state follows the held requestor: started from a RequestTicket with a non-null asker until
  // ReleaseRequest, idle otherwise.
  HRESULT GetState(TicketProgress* out) override {
    *out = requestor ? TicketProgress_Started : TicketProgress_Idle;
    return S_OK;
  }
  // IStandardAuthorizer
  HRESULT GetConfiguration(char16_t**, int32_t*, IProxyDescriptor**, uint32_t*) override {
    return E_NOTIMPL;
  }
  // The proxy argument is not recorded, so a test can't check it here.
  HRESULT SetConfiguration(const char16_t* h, int32_t p, IProxyDescriptor*, uint32_t f) override {
    host = Text(h);
    port = p;
    flags = f;
    return S_OK;
  }
  HRESULT GetUsername(char16_t** out) override {
    *out = QuibAllocString(user.c_str());
    return S_OK;
  }
  HRESULT SetUsername(const char16_t* name) override {
    user = Text(name);
    return S_OK;
  }
  HRESULT SetPassword(const char16_t* text) override {
    password = Text(text);
    return S_OK;
  }
  HRESULT GetStoredPassword(char16_t**) override { return E_NOTIMPL; }
  HRESULT SetStoredPassword(const char16_t* text) override {
    storedPassword = Text(text);
    return S_OK;
  }
  HRESULT SetTokenKey(const char16_t* key) override {
    // Appended rather than overwritten, so a test can check how many codes were sent and in what
    // order. A null key is recorded as an empty string.
    tokenKeys.push_back(Text(key));
    return S_OK;
  }
  HRESULT GetLocalAddress(char16_t**, int32_t*) override { return E_UNEXPECTED; }
  HRESULT GetRemoteAddress(char16_t**, int32_t*) override { return E_UNEXPECTED; }
  // IYutAuthorizer
  HRESULT InitCache(const char16_t*) override { return S_OK; }
  HRESULT SetClientInfo(IBuffer*) override { return S_OK; }
  HRESULT SetTgt(IBuffer*) override { return E_NOTIMPL; }
  HRESULT RequestTicket2(ITicketRequestor*, const char16_t*, IUnknown*) override {
    return E_NOTIMPL;
  }
  HRESULT GetParameter(YutAuthorizerParameter id, uint32_t* out) override {
    // Zero seconds stands for "no timeout known" and fails like an unknown parameter. With
    // securIdSeconds = 60, the SecurID timeout query gives 60.
    if (id != YutAuthorizerParameter_SecurIdTimeout || securIdSeconds == 0) return E_UNEXPECTED;
    *out = securIdSeconds;
    return S_OK;
  }
  // IOpenAuthorizer
  HRESULT SetConfiguration2(const char16_t* h, int32_t p) override {
    // Kept apart from host and port, so a test can see both the first configuration and this one.
    redirectHost = Text(h);
    redirectPort = p;
    return S_OK;
  }
  HRESULT SetClientIdentity(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, const char16_t*,
                            const char16_t*, const char16_t*) override {
    return S_OK;
  }
  // IVonkAuthorizer
  HRESULT SetMachineInfo(IBuffer*) override { return S_OK; }
  HRESULT GetMachineInfo(IBuffer** out) override {
    *out = nullptr;
    // Success with a null buffer: the caller has to check the pointer as well as the result.
    return S_OK;
  }
  HRESULT GetServiceTicketHook(IServiceTicketHook**) override { return E_NOTIMPL; }
  HRESULT SetServiceTicketHook(IServiceTicketHook*) override { return E_NOTIMPL; }
  HRESULT SetWembrookRegistrationHook(IWembrookRegistrationHook*) override { return S_FALSE; }
  HRESULT SetWembrookRegistrationInfo(IBuffer*) override { return E_NOTIMPL; }

  // The object as one IUnknown (and IAuthorizer).
  IUnknown* Object() { return static_cast<IYutAuthorizer*>(this); }
  IAuthorizer* Authorizer() { return static_cast<IYutAuthorizer*>(this); }
  // Asks the requestor for a SecurID code, as the service does.
  void AskForKey(uint32_t retry) {
    // Needs an earlier RequestTicket. A failed ASSERT leaves only this function, so the calling
    // test runs on unless it checks for the failure.
    ASSERT_NE(requestor, nullptr);
    requestor->OnTokenKeyRequired(context, u"Enter the code", retry);
  }
  void ReleaseRequest() {
    if (requestor) requestor->Release();
    if (context) context->Release();
    // Nulling the pointers makes a second call harmless, which matters because the destructor
    // calls this again.
    requestor = nullptr;
    context = nullptr;
  }

  EKind kind;
  int refs = 0;
  std::u16string host, user, password, storedPassword, redirectHost;
  int32_t port = 0, redirectPort = 0;
  uint32_t flags = 0;
  uint32_t securIdSeconds = 0;
  int requests = 0;
  std::vector<std::u16string> tokenKeys;
  ITicketRequestor* requestor = nullptr;
  IUnknown* context = nullptr;
};

// A certificate with chosen fields; Verify answers from the usage bits (CERT_E_USAGE for
// a usage it lacks), GetChain the issuers set.
class TCertificateDouble : public IX509Certificate {
 public:
  TCertificateDouble(std::u16string name, uint32_t usage) : name(std::move(name)), usage(usage) {}
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IX509Certificate) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IX509Certificate*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return static_cast<uint32_t>(++refs); }
  uint32_t Release() override { return static_cast<uint32_t>(--refs); }
  HRESULT GetName(char16_t** out) override { return Give(name, out); }
  HRESULT GetSerialNumber(char16_t** out) override { return Give(u"01:02:0a", out); }
  HRESULT GetIssuerName(char16_t** out) override { return Give(u"Issuer", out); }
  HRESULT GetIssuerInfo(CertificateNamePart part, char16_t** out) override {
    // The part number becomes one character, so this text is readable for parts 0 to 9: part 2
    // gives "issuer-2".
    return Give(u"issuer-" + std::u16string(1, static_cast<char16_t>(u'0' + part)), out);
  }
  HRESULT GetSubjectName(char16_t** out) override { return Give(name, out); }
  HRESULT GetSubjectInfo(CertificateNamePart part, char16_t** out) override {
    return Give(u"subject-" + std::u16string(1, static_cast<char16_t>(u'0' + part)), out);
  }
  HRESULT GetSubjectPublicKeyInfo(IBuffer**) override { return E_NOTIMPL; }
  HRESULT GetValidityTimes(int32_t* from, int32_t* to) override {
    *from = notBefore;
    *to = notAfter;
    return S_OK;
  }
  HRESULT GetUsage(uint32_t* out) override {
    *out = usage;
    return S_OK;
  }
  HRESULT GetOcspAiaUrl(char16_t**) override { return E_NOTIMPL; }
  HRESULT GetChain(bool, IObjectList** out) override {
    *out = nullptr;
    // A scripted failure returns with the out pointer already null.
    if (FAILED(chainResult)) return chainResult;
    IObjectList* list = nullptr;
    HRESULT hr = DwemCreateSimpleInstance(CLSID_ObjectList, IID_IObjectList,
                                          reinterpret_cast<void**>(&list));
    if (FAILED(hr)) return hr;
    // The list holds the issuers in vector order and leaves this certificate out. With no issuers
    // the result is an empty list, not null.
    for (IX509Certificate* issuer : issuers) list->AddObject(issuer);
    *out = list;
    return S_OK;
  }
  HRESULT Verify(CertificateUsage asked) override {
    // Logged before the answer is worked out, so refused usages appear too.
    verified.push_back(static_cast<int32_t>(asked));
    // With usage 3, asking for 2 passes (3 & 2 = 2) and asking for 4 gives CERT_E_USAGE. The test
    // for asked > 0 refuses negative values, whose bits could otherwise overlap the usage.
    return (usage & static_cast<uint32_t>(asked)) && asked > 0 ? S_OK : CERT_E_USAGE;
  }
  HRESULT VerifySubjectName(const char16_t* host) override {
    // An exact, case-sensitive comparison. Until a test sets subjectHost, only an empty or null
    // host matches.
    return Text(host) == subjectHost ? S_OK : E_FAIL;
  }
  HRESULT Cache() override { return S_OK; }
  // Equality is object identity: two doubles with the same name and usage are still different.
  HRESULT IsEqual(IX509Certificate* other) override { return other == this ? S_OK : S_FALSE; }

  std::u16string name;
  uint32_t usage;
  int refs = 0;
  int32_t notBefore = 0, notAfter = 86400;
  std::u16string subjectHost;
  HRESULT chainResult = S_OK;
  // Borrowed pointers: this object takes no reference, so the issuers must stay alive while
  // GetChain can be called.
  std::vector<IX509Certificate*> issuers;
  std::vector<int32_t> verified;

 private:
  static HRESULT Give(const std::u16string& text, char16_t** out) {
    *out = QuibAllocString(text.c_str());
    return *out ? S_OK : E_OUTOFMEMORY;
  }
};

// A scripted certificate store: answers from the fields below and records the calls.
class TScriptedSecurityServices : public ISecurityServices {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_ISecurityServices) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<ISecurityServices*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return static_cast<uint32_t>(++refs); }
  uint32_t Release() override { return static_cast<uint32_t>(--refs); }
  HRESULT Init(const char16_t* path) override {
    folder = Text(path);
    // Counted even when initResult is a failure, so inits means attempts.
    ++inits;
    return initResult;
  }
  HRESULT Shutdown() override {
    // The result is S_FALSE each time, so the counter is what shows a test that shutdown was
    // requested.
    ++shutdowns;
    return S_FALSE;
  }
  // S_OK means a password still has to be set, S_FALSE that there already is one.
  HRESULT NeedPasswordInit() override { return hasPassword ? S_FALSE : S_OK; }
  HRESULT InitPassword(const char16_t*) override {
    if (hasPassword) return S_FALSE;
    // The text passed in is not kept. Authenticate compares with storePassword, so a test that
    // sets a password and then authenticates must put the same text there.
    hasPassword = true;
    return S_OK;
  }
  HRESULT Authenticate(const char16_t* text) override {
    return Text(text) == storePassword ? S_OK : E_FAIL;
  }
  HRESULT ResetStore() override {
    // Only counts the call: the store's contents and hasPassword stay as they were.
    ++resets;
    return S_OK;
  }
  HRESULT SeedRandom(const uint8_t*, int32_t) override { return S_OK; }
  HRESULT GetCertificate(const char16_t* name, CertificateUsage usage,
                         IX509Certificate** out) override {
    *out = nullptr;
    // The first certificate with the exact name and a shared usage bit wins, and QueryInterface
    // adds the caller's reference. Usage 0 finds nothing here, since any value & 0 is 0, whereas
    // MakeList takes 0 as "no filter".
    for (TCertificateDouble* certificate : store)
      if (certificate->name == Text(name) && (certificate->usage & static_cast<uint32_t>(usage)))
        return certificate->QueryInterface(IID_IX509Certificate, reinterpret_cast<void**>(out));
    return E_FAIL;
  }
  HRESULT GetAllCertificateNames(CertificateUsage, IStringList**) override { return E_NOTIMPL; }
  HRESULT GetAllCertificates(CertificateUsage usage, bool, IObjectList** out) override {
    return MakeList(usage, store, out);
  }
  HRESULT GetCertificateChain(IX509Certificate*, bool, IObjectList**) override { return E_NOTIMPL; }
  HRESULT VerifyCertificate(IX509Certificate*, CertificateUsage) override { return E_NOTIMPL; }
  HRESULT CacheCertificate(IX509Certificate*, IObjectList*) override { return E_NOTIMPL; }
  // The answer is the HRESULT alone; the bool is never written, so callers must not read it.
  HRESULT IsCertificateTrusted(IX509Certificate*, uint32_t, bool*) override { return trusted; }
  HRESULT TrustCertificateForSession(IX509Certificate* certificate, uint32_t flags) override {
    // The pointer is stored without a reference: good for comparing with an expected certificate,
    // but valid to call only while that object lives.
    trustedForSession.push_back({certificate, flags});
    return S_OK;
  }
  HRESULT TrustRootCertificate(IX509Certificate* certificate, uint32_t flags) override {
    trustedRoots.push_back({certificate, flags});
    return S_OK;
  }
  HRESULT ImportCertificates(const char16_t*, const char16_t*, const char16_t*,
                             IObjectList** out) override {
    // Usage 0 turns the filter off, so the whole import comes back in its order.
    return MakeList(static_cast<CertificateUsage>(0), imported, out);
  }
  HRESULT ImportSelfSignedCertificate(const char16_t*, int32_t, int32_t, const char16_t*,
                                      IX509Certificate**) override {
    return E_NOTIMPL;
  }
  HRESULT ExportCertificates(const char16_t*, const char16_t*, const char16_t*, const char16_t*,
                             const char16_t*) override {
    return E_NOTIMPL;
  }
  HRESULT ExportCertificates2(const char16_t* path, const char16_t*, IObjectList* list,
                              const char16_t*) override {
    exportPath = Text(path);
    int32_t count = 0;
    // The list must not be null. Only its size is recorded, not which certificates it holds.
    list->GetCount(&count);
    exportedCount = count;
    ++exports;
    return S_OK;
  }
  HRESULT CreateCertificateRequest(const char16_t*, int32_t, int32_t, IBuffer**) override {
    return E_NOTIMPL;
  }
  HRESULT ImportCertificatePackage(IBuffer*, const char16_t*) override { return E_NOTIMPL; }

  int refs = 0;
  HRESULT initResult = S_OK;
  std::u16string folder;
  int inits = 0, shutdowns = 0, resets = 0, exports = 0;
  // Starts at -1 so that "never exported" differs from an export of an empty list, which gives 0.
  int32_t exportedCount = -1;
  std::u16string exportPath;
  bool hasPassword = false;
  std::u16string storePassword = u"store-secret";
  HRESULT trusted = S_FALSE;
  std::vector<TCertificateDouble*> store;     // what the store holds
  std::vector<TCertificateDouble*> imported;  // what an import brings, in order
  std::vector<std::pair<IX509Certificate*, uint32_t>> trustedForSession, trustedRoots;

 private:
  // A list of the certificates good for usage (all for 0).
  static HRESULT MakeList(CertificateUsage usage, const std::vector<TCertificateDouble*>& from,
                          IObjectList** out) {
    *out = nullptr;
    IObjectList* list = nullptr;
    HRESULT hr = DwemCreateSimpleInstance(CLSID_ObjectList, IID_IObjectList,
                                          reinterpret_cast<void**>(&list));
    if (FAILED(hr)) return hr;
    // For certificates with usages 1, 2 and 3, asking for 2 lists the second and third, and asking
    // for 0 lists all three. No match gives an empty list and S_OK.
    for (TCertificateDouble* certificate : from)
      if (usage == 0 || (certificate->usage & static_cast<uint32_t>(usage)))
        list->AddObject(certificate);
    *out = list;
    return S_OK;
  }
};

}  // namespace QelTest

#endif  // TESTS_SUPPORT_QEL_SIGNON_DOUBLES_H
