// Test doubles for the service and connection tests: a GIRT stream class that records
// what a connection asks of it (registered over CLSID_GirtStream), a group manager that
// records what its service tells it, and a session that hands out real services with
// such managers and records the connection's reports. KEMO commands are built with the
// test server's own codec.
#ifndef TESTS_CORE_SESSION_SESSION_HARNESS_H
#define TESTS_CORE_SESSION_SESSION_HARNESS_H

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/session/session.h"
#include "interfaces/session_girt.h"
#include "tests/support/component_doubles.h"
#include "tests/support/pelan_codec.h"

namespace SessionTest {

using PelanTest::Bytes;

// A heap test object whose count deletes it at 0.
template <class T>
using TCounted = ZoltTest::THeapRefs<T>;

// The whole buffer is copied from its start wherever the position stood, and the position is put
// back, so the code under test can go on reading a buffer that has been recorded.
inline Bytes BufferBytes(IBuffer* buffer) {
  int32_t total = 0;
  buffer->GetTotalBytes(&total);
  Bytes bytes(static_cast<size_t>(total));
  int32_t pos = 0;
  buffer->GetPosition(&pos);
  buffer->SetPosition(0);
  // An empty buffer skips the read, since data() of an empty vector may be null; the result is
  // then empty Bytes.
  if (total > 0) buffer->GetBlock(total, bytes.data());
  buffer->SetPosition(pos);
  return bytes;
}

// The result is null when the buffer class cannot be created. Empty input still gives a buffer,
// just with nothing put in it.
inline KVET::CComPtr<IBuffer> MakeBuffer(const Bytes& bytes) {
  KVET::CComPtr<IBuffer> buffer;
  DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&buffer));
  if (buffer && !bytes.empty()) {
    buffer->PutBlock(static_cast<int32_t>(bytes.size()), bytes.data());
    // The position goes back to the start after the write, so a reader gets the first byte first.
    buffer->SetPosition(0);
  }
  return buffer;
}

// Flags and extension are passed on separately: giving an extension sets no flag here, so the
// caller passes the flags that go with it.
inline KVET::CComPtr<IBuffer> MakeKemo(uint16_t group, uint16_t type, uint32_t requestId,
                                       const Bytes& body, uint16_t flags = 0,
                                       const Bytes& extension = {}) {
  PelanTest::SKemo kemo;
  kemo.group = group;
  kemo.type = type;
  kemo.flags = flags;
  kemo.requestId = requestId;
  kemo.extension = extension;
  kemo.body = body;
  return MakeBuffer(PelanTest::EncodeKemo(kemo));
}

// Appends the values in list order in the codec's own byte order, so the result can serve as a
// body or an extension for MakeKemo.
inline Bytes U16s(std::initializer_list<uint16_t> values) {
  Bytes out;
  for (uint16_t v : values) PelanTest::PutU16(out, v);
  return out;
}

// ---------------------------------------------------------------------------------

class TFakeStream : public IGirtStream {
 public:
  // AddRef and Release are not defined in this class, so it cannot be created alone; TCounted adds
  // the counting, and the factory below makes the streams through it.
  virtual ~TFakeStream() = default;
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // The out pointer is already null here, so a refused interface leaves the caller with null and
    // takes no reference.
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IGirtStream)) {
      return E_NOINTERFACE;
    }
    AddRef();
    *out = static_cast<IGirtStream*>(this);
    return S_OK;
  }
  HRESULT SetOwner(IGirtStreamOwner* owner) override {
    this->owner = owner;
    return S_OK;
  }
  HRESULT SetSslControl(ISslControl*) override { return S_OK; }
  HRESULT Attach(IInputStream*, IOutputStream*, uint32_t, IBuffer*) override { return E_NOTIMPL; }
  // Records the arguments and answers connectResult at once. Nothing is reported to the owner and
  // `connected` does not change; a test that wants a stream event delivered calls the owner
  // itself.
  HRESULT Connect(const char16_t* host, int32_t port, IProxyDescriptor*, const char16_t*,
                  uint32_t flags, IBuffer* signOnData) override {
    connectHost = QUIB::TBstr(host);
    connectPort = port;
    connectFlags = flags;
    // Missing sign-on data and an empty buffer are recorded alike, as empty Bytes.
    signOn = signOnData ? BufferBytes(signOnData) : Bytes{};
    return connectResult;
  }
  // Each call counts, a repeated one too, so a test can tell one sign-off from two. The buffer
  // passed along is not recorded.
  HRESULT Disconnect(IBuffer*) override {
    ++signOffs;
    connected = false;
    return S_OK;
  }
  // S_FALSE is a success code as well, so the answer has to be compared with S_OK; SUCCEEDED would
  // hold in both cases.
  HRESULT IsConnected() override { return connected ? S_OK : S_FALSE; }
  HRESULT SetKeepaliveInterval(int32_t) override { return S_OK; }
  HRESULT GetMaxSendSize(int32_t* out) override {
    *out = 8192;
    return S_OK;
  }
  // The bytes are copied during the call, so later changes to the payload do not alter the record.
  // Neither `connected` nor the size given by GetMaxSendSize is checked.
  HRESULT SendData(IBuffer* payload) override {
    sent.push_back(BufferBytes(payload));
    return S_OK;
  }
  HRESULT GetLocalAddress(char16_t**, int32_t*) override { return E_NOTIMPL; }
  HRESULT GetRemoteAddress(char16_t**, int32_t*) override { return E_NOTIMPL; }
  HRESULT GetLastReceivedSeqNum(uint16_t*) override { return E_NOTIMPL; }
  HRESULT GetFirstBufferedSeqNum(uint16_t*) override { return E_NOTIMPL; }
  HRESULT Retransmit(IGirtStream*, uint16_t) override { return E_NOTIMPL; }
  HRESULT GetDataBufferCapacity(uint32_t*) override { return E_NOTIMPL; }
  HRESULT SetDataBufferCapacity(uint32_t) override { return E_NOTIMPL; }
  HRESULT SetSslRemoteId(const char16_t* name, const char16_t*) override {
    sslName = QUIB::TBstr(name);
    return S_OK;
  }

  // The KEMO commands sent, decoded.
  std::vector<PelanTest::SKemo> Kemos() const {
    // Payloads that do not decode are left out, so indexes here need not match those in `sent`:
    // with three payloads of which the second does not decode, index 1 is the third payload.
    std::vector<PelanTest::SKemo> out;
    for (const Bytes& bytes : sent) {
      PelanTest::SKemo kemo;
      if (PelanTest::DecodeKemo(bytes, &kemo)) out.push_back(kemo);
    }
    return out;
  }
  std::vector<uint16_t> SentTypes() const {
    std::vector<uint16_t> out;
    for (const auto& kemo : Kemos()) out.push_back(kemo.type);
    return out;
  }

  // Held without a reference: it may be used only while the owner that was set is alive.
  IGirtStreamOwner* owner = nullptr;
  QUIB::TBstr connectHost;
  QUIB::TBstr sslName;
  int32_t connectPort = 0;
  uint32_t connectFlags = 0;
  Bytes signOn;
  std::vector<Bytes> sent;
  HRESULT connectResult = S_OK;
  // Starts true, so a new stream counts as connected even before Connect, until Disconnect or the
  // test clears it.
  bool connected = true;
  int signOffs = 0;
};

// Makes TFakeStreams for CLSID_GirtStream and remembers the last one.
class TFakeStreamFactory : public ZoltTest::TStackUnknown<IClassFactory, &IID_IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown*, const GUID& iid, void** out) override {
    last = new TCounted<TFakeStream>();
    // This reference belongs to the factory. It keeps the stream readable for the test after the
    // connection has released it, and the destructor gives it back.
    last->AddRef();
    last->connectResult = connectResult;
    HRESULT hr = last->QueryInterface(iid, out);
    made.push_back(last);
    return hr;
  }
  HRESULT LockServer(int) override { return S_OK; }
  // From here on `last` and the entries of `made` may dangle, so a test must look at its streams
  // while the factory still exists.
  ~TFakeStreamFactory() {
    for (TFakeStream* stream : made) stream->Release();
  }
  TFakeStream* last = nullptr;
  std::vector<TFakeStream*> made;
  HRESULT connectResult = S_OK;  // what the streams made from now on answer to Connect
};

// ---------------------------------------------------------------------------------

struct SArrival {
  uint16_t subtype;
  uint16_t requestId;
  IUnknown* context;  // compared by identity only: it is lent for the call
  bool more;
  bool contextIsTlvBlock;
};

// Stands on both sides of a service, as its manager and as its owner, with one reference count for
// both interfaces. The count starts at 0, so whoever creates one must take a reference before
// passing it on.
class TFakeManager : public IManager, public IServiceOwner {
 public:
  virtual ~TFakeManager() = default;
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override {
    // The new count is kept in a local because m_refs is gone once the object has deleted itself.
    uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Both bases lead to IUnknown, so one of them has to be chosen; answering with the IManager
    // side each time keeps the object's identity the same for every caller.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IManager)) {
      *out = static_cast<IManager*>(this);
    } else if (IsEqualGUID(iid, IID_IServiceOwner)) {
      *out = static_cast<IServiceOwner*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  // Attaches to the service as its owner, and the result of SetOwner is the result of Init.
  HRESULT Init(ISession*, IService* service) override {
    this->service = service;
    return service->SetOwner(this);
  }
  // The call is counted whatever the answer; a test sets startupAnswer beforehand to make the
  // start-up go another way.
  HRESULT OnStartup(IService*, bool) override {
    ++startups;
    return startupAnswer;
  }
  HRESULT OnFinalStartup(IService*, bool) override { return S_OK; }
  HRESULT OnShutdown(IService*) override { return S_OK; }
  HRESULT OnKemoArrival(IService*, uint16_t subtype, IBuffer*, uint16_t requestId,
                        IUnknown* context, bool more) override {
    void* block = nullptr;
    // The context is asked for its interface now because it may be gone after the call. The
    // reference this takes is released at once and only the yes or no is stored; a null context
    // gives false.
    const bool isBlock = context && SUCCEEDED(context->QueryInterface(IID_ITlvBlock, &block));
    if (block) static_cast<IUnknown*>(block)->Release();
    arrivals.push_back({subtype, requestId, context, more, isBlock});
    return S_OK;
  }
  HRESULT OnTimeout(IService*, uint16_t requestId, IUnknown* context) override {
    timeouts.push_back({requestId, context});
    return S_OK;
  }
  // A null error is recorded as code 0, so a state entered without an error reads as {state, 0}.
  HRESULT OnStateChange(IService*, ConnectionState state, IError* error) override {
    int32_t code = 0;
    if (error) error->GetCode(&code);
    states.push_back({state, code});
    return S_OK;
  }
  HRESULT GetSupportedProtocolVersions(int32_t* lowest, int32_t* highest) override {
    *lowest = 1;
    *highest = highest_;
    return S_OK;
  }
  HRESULT UseProtocolVersion(int32_t version) override {
    used = version;
    return S_OK;
  }
  HRESULT GetImplementationInfo(int32_t*, int32_t*) override { return E_NOTIMPL; }
  HRESULT OnConnect() override { return S_OK; }

  IService* service = nullptr;  // raw: the service holds us while attached
  HRESULT startupAnswer = S_OK;
  int32_t highest_ = 1;
  int32_t used = 0;
  int startups = 0;
  std::vector<SArrival> arrivals;
  std::vector<std::pair<uint16_t, IUnknown*>> timeouts;
  std::vector<std::pair<ConnectionState, int32_t>> states;  // state, error code

 private:
  uint32_t m_refs = 0;
};

// ---------------------------------------------------------------------------------

class TTestSession : public ZOLT::TSession {
 public:
  // Finds only groups created with `keep`; for others the answer is S_FALSE with both pointers
  // null. That passes SUCCEEDED, so a caller has to look at the code or the pointers.
  HRESULT GetServiceAndManager(int32_t group, IServiceInternal** service,
                               IManager** manager) override {
    *service = nullptr;
    *manager = nullptr;
    auto it = kept.find(group);
    if (it == kept.end()) return S_FALSE;
    it->second.first.CopyTo(service);
    it->second.second->QueryInterface(IID_IManager, reinterpret_cast<void**>(manager));
    return S_OK;
  }
  HRESULT CreateServiceAndManager(int32_t group, bool keep, IServiceInternal** service,
                                  IManager** manager) override {
    KVET::CComPtr<IServiceInternal> made;
    HRESULT hr = DwemCreateSimpleInstance(CLSID_Service, IID_IServiceInternal,
                                          reinterpret_cast<void**>(&made));
    if (FAILED(hr)) return hr;
    auto* fake = new TFakeManager();
    // Taken before either Init: the manager starts with a count of 0, and a passing AddRef and
    // Release during the set-up would otherwise delete it.
    KVET::CComPtr<IManager> held = static_cast<IManager*>(fake);
    made->Init(this, fake, group);
    fake->Init(this, made);
    // A second creation for the same group replaces this entry; the earlier manager can still be
    // reached through `all`.
    managers[group] = fake;
    // Keeps every pair made here alive until ReleaseAll, which is what makes the raw manager
    // pointers in `managers` and `kept` usable.
    all.push_back({made, held});
    if (keep) {
      // emplace does not overwrite an existing key, so without the erase a group created twice
      // would go on handing out its first pair.
      kept.erase(group);
      kept.emplace(group, std::make_pair(made, fake));
    }
    made.CopyTo(service);
    held.CopyTo(manager);
    return S_OK;
  }
  HRESULT OnStateChange(IConnectionInternal*, ConnectionState state, IError* error) override {
    int32_t code = 0;
    if (error) error->GetCode(&code);
    states.push_back({state, code});
    return S_OK;
  }
  HRESULT MigrateServices(IConnectionInternal*, int32_t count, IServiceInternal** services,
                          ITicket* ticket) override {
    // Only the latest migration is kept, as group numbers in the order the services came.
    migrated.clear();
    for (int32_t i = 0; i < count; ++i) {
      int32_t group = 0;
      services[i]->GetGroup(&group);
      migrated.push_back(group);
    }
    migrateTicket = ticket;
    // Runs after the records are filled in, so the hook can read `migrated` and `migrateTicket`,
    // and while the services are still lent for the call.
    if (onMigrate) onMigrate(count, services, ticket);
    return S_OK;
  }
  // Records the request and answers reservationResult; no service is delivered. The requestor is
  // kept without a reference, so a test that answers it later must know that it is still alive.
  HRESULT RequestInternalService(int32_t group, IBuffer*, ITicketRequestor* requestor,
                                 IUnknown*) override {
    reservations.push_back(group);
    reservationRequestor = requestor;
    return reservationResult;
  }
  HRESULT UpdateUserInfo(IConnectionInternal*, IBuffer*, bool) override {
    ++selfInfos;
    return S_OK;
  }
  // These five reports share one list, so a test can check their order as well as their number.
  HRESULT OnConnectionOffline(IConnectionInternal*) override { return Note("offline"); }
  HRESULT OnConnectionStartup1(IConnectionInternal*) override { return Note("startup1"); }
  HRESULT OnConnectionStartup2(IConnectionInternal*) override { return Note("startup2"); }
  HRESULT OnConnectionOnline(IConnectionInternal*) override { return Note("online"); }
  HRESULT OnConnectionShutdown(IConnectionInternal*) override { return Note("shutdown"); }
  HRESULT OnWarning(int32_t percent, IUser* warner) override {
    warnings.push_back({percent, warner != nullptr});
    return S_OK;
  }
  HRESULT OnPixoUpdate(int32_t count, const SPixoUpdate* records, IUnknown*) override {
    // The records are those of the last call only, while pixoCalls adds up over all calls.
    pixo.clear();
    for (int32_t i = 0; i < count; ++i) {
      pixo.push_back({records[i].item != nullptr, records[i].status,
                      records[i].otherItem != nullptr});
    }
    ++pixoCalls;
    return S_OK;
  }
  // With no primary set the answer is still S_OK and the pointer null. Otherwise the caller gets a
  // reference of its own.
  HRESULT GetPrimaryConnection(IConnection** out) override {
    *out = primary;
    if (primary) primary->AddRef();
    return S_OK;
  }
  // Drops the references held in these members. `managers` holds raw pointers that may dangle once
  // `all` is empty, so it is cleared too; pointers to fakes that a test saved earlier must not be
  // used after this.
  void ReleaseAll() {
    kept.clear();
    all.clear();
    managers.clear();
    migrateTicket.Release();
  }

  // Item pointers are reduced to whether they were there, so nothing lent for the call is kept.
  struct SPixo {
    bool item;
    int32_t status;
    bool other;
  };
  HRESULT Note(const char* what) {
    events.push_back(what);
    return S_OK;
  }

  IConnection* primary = nullptr;
  std::map<int32_t, std::pair<KVET::CComPtr<IServiceInternal>, TFakeManager*>> kept;
  std::vector<std::pair<KVET::CComPtr<IServiceInternal>, KVET::CComPtr<IManager>>> all;
  std::map<int32_t, TFakeManager*> managers;
  std::vector<std::pair<ConnectionState, int32_t>> states;
  std::vector<std::string> events;
  std::vector<int32_t> migrated;
  KVET::CComPtr<ITicket> migrateTicket;
  std::function<void(int32_t, IServiceInternal**, ITicket*)> onMigrate;
  std::vector<int32_t> reservations;
  ITicketRequestor* reservationRequestor = nullptr;
  HRESULT reservationResult = S_OK;
  int selfInfos = 0;
  std::vector<std::pair<int32_t, bool>> warnings;
  std::vector<SPixo> pixo;
  int pixoCalls = 0;
};

// `session` holds the reference and `raw` is a plain view of the same object, valid only as long
// as something holds it. On failure neither is written, so the caller should start with both null.
inline void MakeTestSession(TTestSession** raw, KVET::CComPtr<ISessionInternal>& session) {
  KVET::CComObject<TTestSession>* object = nullptr;
  if (SUCCEEDED(KVET::CComObject<TTestSession>::CreateInstance(&object))) {
    session = static_cast<ISessionInternal*>(object);
    *raw = object;
  }
}

// A class object, registered with DwemRegisterClassObject over a group's manager class
// id, that makes managers of one test class. It lives on the stack of the test.
template <class TManagerClass>
class TManagerFactory : public ZoltTest::TClassFactory {
 public:
  // The base class gets the function that creates a TManagerClass, so one factory object makes
  // managers of a single class.
  TManagerFactory() : TClassFactory(&ZoltTest::CreateNew<TManagerClass>) {}
};

}  // namespace SessionTest

#endif  // TESTS_CORE_SESSION_SESSION_HARNESS_H
