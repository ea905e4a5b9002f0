// Doubles for the user-information manager tests: a presence manager that hands out
// scripted snapshots, a session that gives it and a locale, recording requestors, and a
// stand-in item class for the certificate information whose PostLoad completes later.
#ifndef TESTS_CORE_CONTACTS_LOCATE_DOUBLES_H
#define TESTS_CORE_CONTACTS_LOCATE_DOUBLES_H

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "interfaces/contacts_locate_manager.h"
#include "interfaces/contacts_presence.h"
#include "tests/core/contacts/contacts_doubles.h"
#include "tests/support/component_doubles.h"
#include "tests/support/fake_object.h"

namespace LocateTest {

using ContactsTest::Bytes;

// Keeps the low byte of each UTF-16 unit, so only ASCII text survives: U+0141 would become 0x41,
// the letter A. Null gives an empty string, which lets callbacks without a name pass null.
inline std::string Narrow(const char16_t* text) {
  std::string out;
  for (const char16_t* p = text; p && *p; ++p) out.push_back(static_cast<char>(*p));
  return out;
}

// Only Init and GetBuddySnapshot succeed here; the rest answer E_NOTIMPL, so code that starts to
// depend on another presence call sees it fail.
class TFakeBuddies : public IBuddyManagerInternal {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IBuddyManagerInternal, static_cast<IBuddyManagerInternal*>(this)})
 public:
  // Filled by the test and keyed by the name as Narrow gives it, with case significant. Entries
  // must not be null, since a found one is cloned without a check.
  std::map<std::string, KVET::CComPtr<IUser>> snapshots;
  HRESULT Init(ISession*, IService*) override { return S_OK; }
  HRESULT SetCapsFlags(uint32_t) override { return E_NOTIMPL; }
  HRESULT WatchTempBuddy(const char16_t*) override { return E_NOTIMPL; }
  HRESULT UnwatchTempBuddy(const char16_t*) override { return E_NOTIMPL; }
  HRESULT WatchTempBuddies(IStringList*) override { return E_NOTIMPL; }
  HRESULT UnwatchTempBuddies(IStringList*) override { return E_NOTIMPL; }
  HRESULT IsUserWatched(const char16_t*) override { return E_NOTIMPL; }
  HRESULT Reset() override { return E_NOTIMPL; }
  HRESULT GetMaxBuddies(int32_t*) override { return E_NOTIMPL; }
  HRESULT GetMaxTempBuddies(int32_t*) override { return E_NOTIMPL; }
  HRESULT GetMaxVyxBroadcastInfo(int32_t*) override { return E_NOTIMPL; }
  HRESULT GetNumBuddies(int32_t*) override { return E_NOTIMPL; }
  HRESULT GetBuddyList(IStringList**) override { return E_NOTIMPL; }
  HRESULT GetTempBuddyList(IStringList**) override { return E_NOTIMPL; }
  HRESULT IsReady() override { return E_NOTIMPL; }
  HRESULT GetBuddySnapshot(const char16_t* name, IUser** out) override {
    *out = nullptr;
    auto found = snapshots.find(Narrow(name));
    if (found == snapshots.end()) return E_FAIL;
    // The caller gets a clone, so the scripted snapshot stays in the map for later requests.
    return found->second->Clone(out);
  }
  HRESULT SubscribeToFeed(BuddyFeedSubscription, IBuffer*) override { return E_NOTIMPL; }
  HRESULT StowbinInit(IStowbin*) override { return E_NOTIMPL; }
  HRESULT StowbinChange(IStowbin*, StowbinChangeKind, const GUID&, const char16_t*,
                        IStowerItem*) override {
    return E_NOTIMPL;
  }
};

class TLocateSession : public ZoltTest::TFakeStowbinSession {
 public:
  // Not owned: the test keeps the fake alive as long as the session may be asked for it. Left
  // null, the session acts as one without a presence manager.
  TFakeBuddies* buddies = nullptr;
  std::u16string country = u"us";
  HRESULT GetManager(int32_t group, IBuffer*, const GUID& iid, void** out) override {
    *out = nullptr;
    // Group 3 is the only one answered; a request for another manager fails with a null result.
    if (group != 3 || !buddies) return E_FAIL;
    return buddies->QueryInterface(iid, out);
  }
  HRESULT GetLocale(char16_t** language, char16_t** country_out, char16_t** third) override {
    // Each string is a fresh allocation that the caller frees, and a null pointer means that part
    // is not wanted. The language is fixed, while a test can change the country.
    if (language) *language = QuibAllocString(u"en");
    if (country_out) *country_out = QuibAllocString(country.c_str());
    if (third) *third = nullptr;
    return S_OK;
  }
};

// One callback heard by a requestor.
struct THeard {
  std::string what;  // the callback's name
  std::string name;
  // Kept without a reference, for comparing identity only; it may dangle once the test lets the
  // context go. The result below is held, so it can still be examined later.
  IUnknown* context = nullptr;
  KVET::CComPtr<IUnknown> result;  // record, item, list of users or blocks
  ErrorCategory category = ErrorCategory_Kemo;
  // The -1 values remain when the callback carried no error. The category has no such neutral
  // value, so on its own it does not tell whether there was one.
  int32_t code = -1;
  int32_t subcode = -1;
};

// One object takes the callbacks of all four interfaces and adds them to a single list, so a test
// can check their order across interfaces as well as their contents.
class TLocateRequestors : public ILocateInfoRequestor,
                          public ILocateGroupInfoRequestor,
                          public ILocateDirectoryRequestor,
                          public ILocateLocationRequestor {
  // Each interface is a separate base with its own address, so every IID has to be paired with the
  // cast to its own base.
  ZOLT_TEST_FAKE_UNKNOWN(
      {&IID_ILocateInfoRequestor, static_cast<ILocateInfoRequestor*>(this)},
      {&IID_ILocateGroupInfoRequestor, static_cast<ILocateGroupInfoRequestor*>(this)},
      {&IID_ILocateDirectoryRequestor, static_cast<ILocateDirectoryRequestor*>(this)},
      {&IID_ILocateLocationRequestor, static_cast<ILocateLocationRequestor*>(this)})
 public:
  std::vector<THeard> heard;

  HRESULT OnRequestUserInfoComplete(const char16_t* name, uint32_t, IUnknown* context,
                                    IUser* record, IUnknown*) override {
    return Note("info", name, context, record);
  }
  HRESULT OnRequestUserInfoError(const char16_t* name, uint32_t, IUnknown* context,
                                 IError* error) override {
    return NoteError("info-error", name, context, error);
  }
  HRESULT OnRequestGroupInfoComplete(IStringList*, IUnknown* context, IObjectList* users) override {
    return Note("group", nullptr, context, users);
  }
  HRESULT OnRequestGroupInfoError(IStringList*, IUnknown* context, IError* error) override {
    return NoteError("group-error", nullptr, context, error);
  }
  HRESULT OnSetDirectoryInfoComplete(DirectoryInfoType, IUnknown* context,
                                     IUnknown* item) override {
    return Note("set-directory", nullptr, context, item);
  }
  // Two IUnknown pointers come in here, and the context is the second; the first is ignored.
  HRESULT OnSetDirectoryInfoError(DirectoryInfoType, IUnknown*, IUnknown* context,
                                  IError* error) override {
    return NoteError("set-directory-error", nullptr, context, error);
  }
  HRESULT OnRequestDirectoryInfoComplete(const char16_t* name, DirectoryInfoType, IUnknown* context,
                                         IUnknown* item) override {
    return Note("directory", name, context, item);
  }
  HRESULT OnRequestDirectoryInfoError(const char16_t* name, DirectoryInfoType, IUnknown* context,
                                      IError* error) override {
    return NoteError("directory-error", name, context, error);
  }
  HRESULT OnRequestLocationInfoComplete(IUnknown* context, IObjectList* blocks) override {
    return Note("location", nullptr, context, blocks);
  }
  HRESULT OnRequestLocationInfoError(IUnknown* context, IError* error) override {
    return NoteError("location-error", nullptr, context, error);
  }

 private:
  HRESULT Note(const char* what, const char16_t* name, IUnknown* context, IUnknown* result) {
    THeard entry;
    entry.what = what;
    entry.name = Narrow(name);
    entry.context = context;
    entry.result = result;
    heard.push_back(entry);
    return S_OK;
  }
  // Records the entry through Note first, then fills in the error on heard.back(), which is that
  // same entry. A null error leaves the defaults of THeard.
  HRESULT NoteError(const char* what, const char16_t* name, IUnknown* context, IError* error) {
    Note(what, name, context, nullptr);
    if (error) {
      error->GetCategory(&heard.back().category);
      error->GetCode(&heard.back().code);
      error->GetSubcode(&heard.back().subcode);
    }
    return S_OK;
  }
};

// The stand-in certificate item: keeps its bytes and, on PostLoad, the manager and
// context it must complete later.
class TStandInCertificate : public IBufferable, public ILocateInfo {
 public:
  // Lets a test reach items that the manager created for itself. The pointers hold no reference:
  // the constructor adds and the destructor removes, and since erasing keeps the order, the oldest
  // live item stays in front.
  static inline std::vector<TStandInCertificate*> made;  // live objects, oldest first
  Bytes bytes;
  KVET::CComPtr<ILocateManagerInternal> manager;
  KVET::CComPtr<IUnknown> context;

  TStandInCertificate() { made.push_back(this); }
  virtual ~TStandInCertificate() { std::erase(made, this); }
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = nullptr;
    // Both bases lead to IUnknown, so one of them has to be the fixed answer; otherwise comparing
    // two IUnknown pointers to the same item could fail.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IBufferable)) {
      *out = static_cast<IBufferable*>(this);
    } else if (IsEqualGUID(iid, IID_ILocateInfo)) {
      *out = static_cast<ILocateInfo*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override {
    // The count is copied first because m_refs no longer exists after the delete.
    const uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }
  HRESULT Load(IBuffer* buffer, int32_t) override {
    // Takes everything from the current position to the end of the buffer and appends it, so a
    // second Load would add to the first.
    uint8_t byte = 0;
    while (buffer->GetU08(&byte) == S_OK) bytes.push_back(byte);
    return S_OK;
  }
  HRESULT Dump(IBuffer* buffer, int32_t) override {
    // With no bytes, data() may be null, so nothing is written and the dump still succeeds.
    return bytes.empty() ? S_OK
                         : buffer->PutBlock(static_cast<int32_t>(bytes.size()), bytes.data());
  }
  HRESULT PostLoad(ILocateManagerInternal* from, const char16_t*, IUnknown* with) override {
    manager = from;
    context = with;
    // S_FALSE tells the manager that the item is not ready yet and NotifyComplete will follow.
    // Until Finish runs, the item holds references to both the manager and the context; a second
    // PostLoad would replace them.
    return S_FALSE;
  }
  HRESULT PreDump(ILocateManagerInternal*, IUnknown*) override { return S_OK; }
  // Completes the PostLoad that was asked, once.
  void Finish() {
    // Both are moved to locals before the call, because NotifyComplete may start another PostLoad
    // or release this item. No member is touched afterwards, and a second Finish finds no manager
    // and does nothing.
    KVET::CComPtr<ILocateManagerInternal> to = std::move(manager);
    KVET::CComPtr<IUnknown> with = std::move(context);
    if (to) to->NotifyComplete(this, with, true);
  }

 private:
  // Starts at zero, so the first AddRef makes the first owner; an item never referenced is never
  // deleted by Release.
  uint32_t m_refs = 0;
};

class TStandInFactory : public ZoltTest::TClassFactory {
 public:
  // Each object made this way enters TStandInCertificate::made as it is constructed, which is
  // where a test finds it to call Finish.
  TStandInFactory() : TClassFactory(&ZoltTest::CreateNew<TStandInCertificate>) {}
};

}  // namespace LocateTest

#endif  // TESTS_CORE_CONTACTS_LOCATE_DOUBLES_H
