// Test doubles for the sign-on tests: a session that answers ISessionInternal with the
// few operations an authorizer calls (every other operation answers E_NOTIMPL), and a
// ticket requestor that records every callback in order.
//
// Used on the test's thread only. Both are reference counted and delete themselves.
#ifndef TESTS_CORE_SIGNON_SIGNON_DOUBLES_H
#define TESTS_CORE_SIGNON_SIGNON_DOUBLES_H

#include <functional>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/net/kemo.h"
#include "interfaces/session_session.h"
#include "interfaces/signon_ticket.h"
#include "runtime/alloc_string.h"
#include "runtime/bstr.h"

namespace SignonTest {

// Every operation of ISession and ISessionInternal answering E_NOTIMPL (the list
// follows interfaces/session_session.h slot by slot).
class TSessionInternalStub : public ISessionInternal {
 public:
  // The answers in this class write none of their output parameters, so a caller has to look at
  // the result before it reads them. The class leaves QueryInterface, AddRef and Release open;
  // TDouble supplies them.
  HRESULT SignOn(const char16_t*, const char16_t*) override { return E_NOTIMPL; }
  HRESULT SignOnWithStoredPassword(const char16_t*, const char16_t*) override { return E_NOTIMPL; }
  HRESULT SignOnEx(IAuthorizer*) override { return E_NOTIMPL; }
  HRESULT SetTokenKey(const char16_t*) override { return E_NOTIMPL; }
  HRESULT SignOff(SignOffFlags) override { return E_NOTIMPL; }
  HRESULT GetState(ConnectionState*) override { return E_NOTIMPL; }
  HRESULT GetManager(int32_t, IBuffer*, ZOLT_REF(GUID), void**) override { return E_NOTIMPL; }
  HRESULT GetHostTime(int32_t*) override { return E_NOTIMPL; }
  HRESULT GetScreenName(char16_t**) override { return E_NOTIMPL; }
  HRESULT GetNumInstances(int32_t*) override { return E_NOTIMPL; }
  HRESULT GetInstanceInfo(int32_t, IUser**) override { return E_NOTIMPL; }
  HRESULT UpdateInstanceInfo(IUser*) override { return E_NOTIMPL; }
  HRESULT GetUserInfo(IUser**) override { return E_NOTIMPL; }
  HRESULT QueryPixoItems(IPixoQueryRequestor*, int32_t, IPixoItem**, IUnknown*) override { return E_NOTIMPL; }
  HRESULT SetConfiguration(const char16_t*, int32_t, IProxyDescriptor*, uint32_t) override { return E_NOTIMPL; }
  HRESULT GetConfiguration(char16_t**, int32_t*, IProxyDescriptor**, uint32_t*) override { return E_NOTIMPL; }
  HRESULT SetDomainConfigServerConfig(const char16_t*, int32_t, const char16_t*, IProxyDescriptor*) override { return E_NOTIMPL; }
  HRESULT GetDomainConfigServerConfig(char16_t**, int32_t*, char16_t**, IProxyDescriptor**) override { return E_NOTIMPL; }
  HRESULT SetLocale(const char16_t*, const char16_t*, const char16_t*) override { return E_NOTIMPL; }
  HRESULT GetLocale(char16_t**, char16_t**, char16_t**) override { return E_NOTIMPL; }
  HRESULT SetClientIdentity(const char16_t*, int32_t, int32_t, int32_t, int32_t, int32_t, uint32_t) override { return E_NOTIMPL; }
  HRESULT GetClientIdentity(char16_t**, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, uint32_t*) override { return E_NOTIMPL; }
  HRESULT SetFoodgroupMapper(IFoodgroupMapper*) override { return E_NOTIMPL; }
  HRESULT GetFoodgroupMapper(IFoodgroupMapper**) override { return E_NOTIMPL; }
  HRESULT RequestExternalService(ZOLT_REF(GUID), IBuffer*, ITicketRequestor*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT RequestNamedService(const char16_t*, ITlvBlock*, ITicketRequestor*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT GetPrimaryConnection(IConnection**) override { return E_NOTIMPL; }
  // With no output parameter, the answer to such a question is the HRESULT itself. E_NOTIMPL is
  // neither S_OK nor S_FALSE, so a caller that compares with S_OK takes it as a no.
  HRESULT IsUpgradeRecommended() override { return E_NOTIMPL; }
  HRESULT GetUpgradeInfo(UpgradeType, IUpgradeInfo**) override { return E_NOTIMPL; }
  HRESULT SetAuthorizer(IAuthorizer*) override { return E_NOTIMPL; }
  HRESULT GetAuthorizer(IAuthorizer**) override { return E_NOTIMPL; }
  HRESULT SetProxy(IProxyDescriptor*) override { return E_NOTIMPL; }
  HRESULT GetProxy(IProxyDescriptor**) override { return E_NOTIMPL; }
  HRESULT SetFlags(uint32_t) override { return E_NOTIMPL; }
  HRESULT GetFlags(uint32_t*) override { return E_NOTIMPL; }
  HRESULT SetNetworkInterface(const char16_t*) override { return E_NOTIMPL; }
  HRESULT GetNetworkInterface(char16_t**) override { return E_NOTIMPL; }
  HRESULT GetActualNetworkInterface(char16_t**) override { return E_NOTIMPL; }
  HRESULT GetStringParameter(int32_t, char16_t**) override { return E_NOTIMPL; }
  HRESULT GetIntegerParameter(int32_t, int32_t*) override { return E_NOTIMPL; }
  HRESULT GetBooleanParameter(int32_t) override { return E_NOTIMPL; }
  HRESULT GetPasswordChangeUrl(char16_t**) override { return E_NOTIMPL; }
  HRESULT GetAccountFlags(uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetAccountTypes(uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetEmailAddress(char16_t**) override { return E_NOTIMPL; }
  HRESULT SetKeepAliveInterval(int32_t) override { return E_NOTIMPL; }
  HRESULT GetKeepAliveInterval(int32_t*) override { return E_NOTIMPL; }
  HRESULT SetRetryTimeout(int32_t) override { return E_NOTIMPL; }
  HRESULT CreateLinkedSessions(IStringList*, IObjectList**) override { return E_NOTIMPL; }
  HRESULT SetOverrideIpAddress(const char16_t*) override { return E_NOTIMPL; }
  HRESULT GetOverrideIpAddress(char16_t**) override { return E_NOTIMPL; }
  HRESULT GetEnterpriseConfigAgent(IEnterpriseConfigAgent**) override { return E_NOTIMPL; }
  HRESULT OnStateChange(IConnectionInternal*, ConnectionState, IError*) override { return E_NOTIMPL; }
  HRESULT GetServiceAndManager(int32_t, IServiceInternal**, IManager**) override { return E_NOTIMPL; }
  HRESULT CreateServiceAndManager(int32_t, bool, IServiceInternal**, IManager**) override { return E_NOTIMPL; }
  HRESULT MigrateServices(IConnectionInternal*, int32_t, IServiceInternal**, ITicket*) override { return E_NOTIMPL; }
  HRESULT OnDestroy(IServiceInternal*) override { return E_NOTIMPL; }
  HRESULT RequestInternalService(int32_t, IBuffer*, ITicketRequestor*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT UpdateUserInfo(IConnectionInternal*, IBuffer*, bool) override { return E_NOTIMPL; }
  HRESULT OnConnectionOffline(IConnectionInternal*) override { return E_NOTIMPL; }
  HRESULT OnConnectionStartup1(IConnectionInternal*) override { return E_NOTIMPL; }
  HRESULT OnConnectionStartup2(IConnectionInternal*) override { return E_NOTIMPL; }
  HRESULT OnConnectionOnline(IConnectionInternal*) override { return E_NOTIMPL; }
  HRESULT OnConnectionShutdown(IConnectionInternal*) override { return E_NOTIMPL; }
  HRESULT OnWarning(int32_t, IUser*) override { return E_NOTIMPL; }
  HRESULT OnPixoUpdate(int32_t, const SPixoUpdate*, IUnknown*) override { return E_NOTIMPL; }
  // TFakeSession replaces this operation and a few others. An authorizer that starts to call one
  // more session operation gets E_NOTIMPL until an override is added there.
  HRESULT AssertUpgradeRecommended() override { return E_NOTIMPL; }
  HRESULT SetUpgradeInfo(UpgradeType, IUpgradeInfo*) override { return E_NOTIMPL; }
  HRESULT IsRateLimitingEnabled() override { return E_NOTIMPL; }
  HRESULT DumpClientInfo(IBuffer*, int32_t) override { return E_NOTIMPL; }
  HRESULT SetConfigurationInternal(const char16_t*, int32_t, IProxyDescriptor*, uint32_t, bool) override { return E_NOTIMPL; }
  HRESULT SetQelVersion(int32_t, int32_t, int32_t, int32_t) override { return E_NOTIMPL; }
  HRESULT PushBuddyFeed(IBuddyFeedPushRequestor*, IBuddyFeed*, IUnknown*) override { return E_NOTIMPL; }
};

// Reference counting and interface map of a test double (one or two interfaces).
template <class TBase, const GUID* kIid1, const GUID* kIid2 = &IID_IUnknown>
class TDouble : public TBase {
 public:
  // Each accepted id receives the same TBase pointer, which is right only while the named
  // interfaces lie on one line of inheritance, as ISession and ISessionInternal do. With a single
  // interface kIid2 is IID_IUnknown and the last comparison merely repeats the first. An unknown
  // id leaves *out null and the count unchanged.
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == *kIid1 || iid == *kIid2) {
      *out = static_cast<TBase*>(this);
      this->AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  // A plain increment, not an atomic one, which is enough on a single thread.
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override {
    // The count is copied first, because m_refs is gone once the object has deleted itself.
    const uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

 protected:
  // Virtual so that "delete this" in Release also destroys the members of the derived double;
  // protected so that a TDouble pointer cannot be deleted from outside.
  virtual ~TDouble() = default;

 private:
  // Goes with CComPtr's Attach, which takes this reference over. Code that adds its own must also
  // release this one.
  uint32_t m_refs = 1;  // the creator's reference
};

// What an authorizer asks of its session.
class TFakeSession
    : public TDouble<TSessionInternalStub, &IID_ISessionInternal, &IID_ISession> {
 public:
  // Left empty, this and overrideIp are answered with S_OK and a null string, so an authorizer
  // under test meets the case of no setting.
  QUIB::TBstr networkInterface;
  QUIB::TBstr overrideIp;
  // Used by both GetLocale and DumpClientInfo, so one change in a test shows up in the two of them
  // alike. The country is fixed at "us" in both.
  QUIB::TBstr language = u"en";
  // One entry for each call, in call order, so repeated kinds stay visible; the upgrade
  // information itself is not kept.
  std::vector<int32_t> upgradeKinds;  // kinds given to SetUpgradeInfo
  int32_t upgradeRecommended = 0;

  HRESULT GetNetworkInterface(char16_t** out) override { return Copy(networkInterface, out); }
  HRESULT GetOverrideIpAddress(char16_t** out) override { return Copy(overrideIp, out); }
  // Each output is optional. A string that is asked for is a new allocation and belongs to the
  // caller.
  HRESULT GetLocale(char16_t** lang, char16_t** country, char16_t** charset) override {
    if (lang) *lang = QuibAllocString(language.GetString());
    if (country) *country = QuibAllocString(u"us");
    if (charset) *charset = QuibAllocString(u"us-ascii");
    return S_OK;
  }
  // Form 0: client name (0x0003), language (0x000F), country (0x000E).
  HRESULT DumpClientInfo(IBuffer* buffer, int32_t form) override {
    if (!buffer) return E_UNEXPECTED;
    // Another form is refused before anything is written, so the caller's buffer is unchanged.
    if (form != 0) return E_NOTIMPL;
    // The TLVs are appended to whatever the buffer already holds, in this order: 0x000F comes
    // before 0x000E.
    KemoPutStringTlv(buffer, 0x0003, u"signon test client");
    KemoPutStringTlv(buffer, 0x000F, language.GetString());
    KemoPutStringTlv(buffer, 0x000E, u"us");
    return S_OK;
  }
  HRESULT SetUpgradeInfo(UpgradeType type, IUpgradeInfo*) override {
    upgradeKinds.push_back(type);
    return S_OK;
  }
  HRESULT AssertUpgradeRecommended() override {
    // Counts the calls, so a test can tell one recommendation from several.
    ++upgradeRecommended;
    return S_OK;
  }

 private:
  // Empty text becomes a null pointer, other text a new string that the caller owns. Unlike the
  // outputs of GetLocale, out must not be null here.
  static HRESULT Copy(const QUIB::TBstr& text, char16_t** out) {
    *out = text.IsEmpty() ? nullptr : QuibAllocString(text.GetString());
    return S_OK;
  }
};

// One callback as the requestor saw it.
struct SEvent {
  // kReply and kError end a request; the other kinds are steps on the way.
  enum EKind { kReply, kError, kProgress, kTokenKey, kPassword };
  // Takes the kind up front, so no event exists without one. Fields the kind does not use keep
  // their defaults, for example port 0 and an empty host on an error.
  explicit SEvent(EKind k) : kind(k) {}
  EKind kind;
  int32_t value = 0;  // progress, or the retry flag of a token-key request
  std::string host;   // reply
  int32_t port = 0;
  std::string cookie;
  // Filled for a reply as well when its ticket carries an error, so a category here does not by
  // itself mean kError.
  int32_t category = 0;  // error
  int32_t code = 0;
  int32_t subcode = 0;
  // Good for comparing with the context a test passed in; the object may be gone by the time the
  // event is read, so it must not be called through.
  IUnknown* context = nullptr;  // as given (not held)
};

// Appends one SEvent for each callback and derives its summaries from that list on demand, so
// clearing events also resets Done, Outcomes, Outcome and Progress.
class TRecordingRequestor : public TDouble<ITicketRequestor, &IID_ITicketRequestor> {
 public:
  std::vector<SEvent> events;
  // Runs on OnTokenKeyRequired (the answer goes to the authorizer's SetTokenKey).
  std::function<void(uint32_t retry)> onTokenKey;
  // Runs on OnTicketProgress, after the value is recorded.
  std::function<void(int32_t progress)> onProgress;

  bool Done() const {
    for (const SEvent& e : events)
      if (e.kind == SEvent::kReply || e.kind == SEvent::kError) return true;
    return false;
  }
  // Counts replies and errors together; each comparison adds 0 or 1. Done stays true after a
  // second outcome, so this is the way to see that a request ended exactly once.
  int32_t Outcomes() const {
    int32_t n = 0;
    for (const SEvent& e : events) n += e.kind == SEvent::kReply || e.kind == SEvent::kError;
    return n;
  }
  // Gives the first outcome, or null while there is none. The pointer leads into events, so a
  // later callback that makes the vector grow can leave it dangling.
  const SEvent* Outcome() const {
    for (const SEvent& e : events)
      if (e.kind == SEvent::kReply || e.kind == SEvent::kError) return &e;
    return nullptr;
  }
  // The values come in the order they were reported, repeats included, so a test can compare the
  // whole course with one vector.
  std::vector<int32_t> Progress() const {
    std::vector<int32_t> values;
    for (const SEvent& e : events)
      if (e.kind == SEvent::kProgress) values.push_back(e.value);
    return values;
  }

  HRESULT OnTicketReply(IUnknown* context, ITicket* ticket) override {
    SEvent e(SEvent::kReply);
    e.context = context;
    QUIB::TBstr host;
    ticket->GetHost(host.GetBstrPtr());
    // The encoded text can be null, and a std::string must not be built from a null pointer, hence
    // the fallback to "".
    e.host = host.GetEncodedString(u"utf-8") ? host.GetEncodedString(u"utf-8") : "";
    ticket->GetPort(&e.port);
    int32_t size = 0;
    // A failed or zero size leaves the cookie empty. Otherwise the string is first resized to the
    // exact size, since GetCookieData is given no length and needs the room ready; embedded zero
    // bytes are kept because the string carries its own length.
    if (ticket->GetCookieSize(&size) == S_OK && size > 0) {
      e.cookie.resize(static_cast<size_t>(size));
      ticket->GetCookieData(reinterpret_cast<uint8_t*>(e.cookie.data()));
    }
    KVET::CComPtr<IError> error;
    // A ticket without an error is the normal case and leaves the error fields at 0.
    if (ticket->GetError(&error) == S_OK && error) ReadError(error, e);
    events.push_back(e);
    return S_OK;
  }
  HRESULT OnTicketError(IUnknown* context, IError* error) override {
    SEvent e(SEvent::kError);
    e.context = context;
    // A null error is still recorded as an error event, with category, code and subcode at 0, so
    // the outcome is not lost.
    if (error) ReadError(error, e);
    events.push_back(e);
    return S_OK;
  }
  HRESULT OnTicketProgress(IUnknown* context, TicketProgress progress) override {
    SEvent e(SEvent::kProgress);
    e.context = context;
    e.value = progress;
    events.push_back(e);
    // Called after the event is stored: whatever the callback sets off may add further events, and
    // they have to come later in the list.
    if (onProgress) onProgress(progress);
    return S_OK;
  }
  HRESULT OnTokenKeyRequired(IUnknown* context, const char16_t*, uint32_t retry) override {
    SEvent e(SEvent::kTokenKey);
    e.context = context;
    e.value = static_cast<int32_t>(retry);
    events.push_back(e);
    // A test can answer from in here, while the authorizer's call is still running, or leave the
    // function unset and answer later.
    if (onTokenKey) onTokenKey(retry);
    return S_OK;
  }
  HRESULT OnPasswordRequired(IUnknown* context) override {
    SEvent e(SEvent::kPassword);
    e.context = context;
    events.push_back(e);
    return S_OK;
  }

 private:
  // The category goes through a local because GetCategory writes an ErrorCategory, while the event
  // holds an int32_t. If that getter writes nothing, the category stays ErrorCategory_None.
  static void ReadError(IError* error, SEvent& e) {
    ErrorCategory category = ErrorCategory_None;
    error->GetCategory(&category);
    e.category = category;
    error->GetCode(&e.code);
    error->GetSubcode(&e.subcode);
  }
};

}  // namespace SignonTest

#endif  // TESTS_CORE_SIGNON_SIGNON_DOUBLES_H
