/*
 * Looks up host names on a worker thread and hands the answer back through a message posted to the
 * requesting thread's queue. RequestAddress fills a context, starts the thread and enters the
 * context in a map shared by all resolvers. The thread posts the context's address;
 * ResolverMessageProc finds the resolver by it, waits for the thread to exit and has the answer
 * reported to the requestor. Close ends a request by removing the map entry and freeing the
 * context and result, so it must come after that wait. The lock s_cs guards the shared map.
 */
#include "core/net/dns_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/component/object_map.h"
#include "runtime/alloc_string.h"
#include "runtime/bstr.h"
#include "runtime/crt_table.h"
#include "runtime/inet.h"
#include "runtime/message_queue.h"
#include "runtime/ptr_map.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TDnsResolver)

// One request: where the answer goes, what is looked up, where the answer is written.
struct SResolveContext {
  void* queue;
  uint32_t messageId;
  char* name;
  uint8_t* result;
  int resultSize;
  QUIB::TThread* thread;
};

namespace {

constexpr int kResultSize = 1024;
constexpr int kNoBufferSpace = 105;
// The answer record: a 20-byte header, one 4-byte slot per address plus a terminator,
// then the addresses: 20 + 4 (n + 1) + 4 n bytes, so at most 125 addresses fit.
constexpr int BytesNeeded(int n) { return 20 + 4 * (n + 1) + 4 * n; }
// From 24 + 8n <= 1024: n = 125 needs exactly 1024 bytes, and 126 would need 1032.
constexpr int kMaxAddresses = (kResultSize - 24) / 8;
static_assert(BytesNeeded(kMaxAddresses) <= kResultSize &&
              BytesNeeded(kMaxAddresses + 1) > kResultSize);

ZoltHostLookup g_lookup = &TDnsResolver::SystemLookup;

QUIB::TPtrFromPtrMap* Map(void* map) { return static_cast<QUIB::TPtrFromPtrMap*>(map); }

// The stored record here is the count followed by the addresses (network order).
void WriteAnswer(uint8_t* result, const uint32_t* addresses, int n) {
  uint32_t count = static_cast<uint32_t>(n);
  memcpy(result, &count, sizeof count);
  memcpy(result + sizeof count, addresses, sizeof(uint32_t) * static_cast<size_t>(n));
}

// Returns the count whatever the index; an index outside the answer, such as -1, leaves *address
// untouched.
int ReadAnswer(const uint8_t* result, int index, uint32_t* address) {
  uint32_t count = 0;
  memcpy(&count, result, sizeof count);
  if (index >= 0 && static_cast<uint32_t>(index) < count)
    memcpy(address, result + sizeof count + sizeof(uint32_t) * static_cast<size_t>(index),
           sizeof *address);
  return static_cast<int>(count);
}

void DottedText(uint32_t networkAddress, QUIB::TBstr& out) {
  QuibInetNtoA(ntohl(networkAddress), out);
}

}  // namespace

QUIB::TCritSec TDnsResolver::s_cs;
void* TDnsResolver::s_pResolverMap = nullptr;
uint32_t TDnsResolver::s_resolverMessageId = 0;
bool TDnsResolver::s_inited = false;

// May block: the cancel waits for a lookup still running, since that thread writes into this
// object's result.
TDnsResolver::~TDnsResolver() { CancelRequestAddress(); }

HRESULT TDnsResolver::RequestAddress(IAddressRequestor* requestor, const char16_t* host,
                                     uint32_t flags) {
  if (!host || !*host) return E_INVALIDARG;
  // One request at a time: the context stays set until the request is answered, is cancelled or
  // fails to start.
  if (m_context) return E_UNEXPECTED;
  m_flags = flags;
  if (!Init()) return E_FAIL;
  QUIB::TBstr name(host);
  HRESULT hr = AsyncGetHostByName(name.GetEncodedString(u"x-system"));
  if (FAILED(hr)) return hr;
  // Setting this after the thread has started is early enough, because the answer is handled from
  // this thread's message queue and not on the lookup thread.
  m_requestor = requestor;
  return S_OK;
}

HRESULT TDnsResolver::GetLocalAddresses(IStringList** list) {
  if (!list) return E_UNEXPECTED;
  *list = nullptr;
  char hostName[256];
  if (gethostname(hostName, sizeof hostName) != 0) return E_FAIL;
  hostName[sizeof hostName - 1] = '\0';
  uint32_t addresses[kMaxAddresses];
  int count = 0;
  if (g_lookup(hostName, addresses, kMaxAddresses, &count) != 0) return E_FAIL;
  KVET::CComPtr<IStringList> made;
  if (FAILED(DwemCreateSimpleInstance(CLSID_StringList, IID_IStringList,
                                      reinterpret_cast<void**>(&made))))
    return E_FAIL;
  // count may exceed the array, as the lookup reports how many addresses it found, not how many it
  // stored; the surplus is left out.
  for (int i = 0; i < count && i < kMaxAddresses; ++i) {
    QUIB::TBstr text;
    DottedText(addresses[i], text);
    if (FAILED(made->AddString(text.GetString()))) return E_FAIL;
  }
  *list = made.Detach();
  return S_OK;
}

HRESULT TDnsResolver::CancelRequestAddress() {
  m_requestor = nullptr;
  if (m_context) {
    CancelGetHostByName();
    Close();
  }
  return S_OK;
}

void TDnsResolver::ObjectMain(bool starting) {
  if (starting) {
    s_cs.Init();
  } else {
    // Term takes the lock, so it must run before the lock itself is taken down.
    Term();
    s_cs.Term();
  }
}

ZoltHostLookup TDnsResolver::SetLookupFunction(ZoltHostLookup lookup) {
  ZoltHostLookup former = g_lookup;
  g_lookup = lookup ? lookup : &SystemLookup;
  return former;
}

int TDnsResolver::SystemLookup(const char* name, uint32_t* addresses, int capacity,
                               int* count) {
  *count = 0;
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* answer = nullptr;
  int rc = getaddrinfo(name, nullptr, &hints, &answer);
  if (rc != 0) return rc;
  for (struct addrinfo* a = answer; a; a = a->ai_next) {
    if (a->ai_family != AF_INET || !a->ai_addr) continue;
    uint32_t address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
    if (*count < capacity) addresses[*count] = address;
    // Counted even when not stored, so that the caller can tell the array was too small: 130 found
    // with room for 125 gives a count of 130.
    ++*count;
  }
  freeaddrinfo(answer);
  return 0;
}

bool TDnsResolver::Init() {
  s_cs.Lock();
  if (!s_inited) {
    s_resolverMessageId = QuibRequestMessageId();
    s_inited = s_resolverMessageId != 0;
  }
  bool inited = s_inited;
  s_cs.Unlock();
  return inited;
}

void TDnsResolver::Term() {
  s_cs.Lock();
  if (s_inited) {
    QuibReleaseMessageId(s_resolverMessageId);
    s_resolverMessageId = 0;
    s_inited = false;
  }
  s_cs.Unlock();
}

HRESULT TDnsResolver::AsyncGetHostByName(const char* name) {
  m_result = static_cast<uint8_t*>(QuibMemAlloc(kResultSize));
  auto* context = static_cast<SResolveContext*>(QuibMemAlloc(sizeof(SResolveContext)));
  size_t length = strlen(name) + 1;
  char* copy = static_cast<char*>(QuibMemAlloc(length));
  if (!m_result || !context || !copy) {
    QuibMemFree(copy);
    QuibMemFree(context);
    QuibMemFree(m_result);
    m_result = nullptr;
    return E_OUTOFMEMORY;
  }
  // The lookup thread needs its own copy, as the caller's string goes away when RequestAddress
  // returns.
  memcpy(copy, name, length);
  *context = SResolveContext{QuibGetMessageQueue(), s_resolverMessageId, copy, m_result,
                             kResultSize, nullptr};
  // Stored before the thread is created, so that Close can free everything when that fails.
  m_context = context;
  context->thread = QuibCreateThread(&ResolverThreadProc, context);
  if (!context->thread) {
    Close();
    return E_FAIL;
  }
  // The thread may have posted its answer already; that message waits in this thread's queue, so
  // the entry is still made in time.
  if (AttachHandle()) return S_OK;
  // The thread is running and uses the memory that Close frees, so it is waited for first.
  CancelGetHostByName();
  Close();
  return E_OUTOFMEMORY;
}

void TDnsResolver::CancelGetHostByName() {
  if (m_context->thread) m_context->thread->WaitForExit(nullptr);
}

// Enters the request into the map (the first entry binds the message procedure);
// false when that cannot be done, so its answer could not be delivered.
bool TDnsResolver::AttachHandle() {
  s_cs.Lock();
  if (!s_pResolverMap) {
    s_pResolverMap = new QUIB::TPtrFromPtrMap();
    if (s_pResolverMap &&
        !QuibRegisterMessageCallback(s_resolverMessageId, &ResolverMessageProc)) {
      delete Map(s_pResolverMap);
      s_pResolverMap = nullptr;
    }
  }
  bool attached = s_pResolverMap && Map(s_pResolverMap)->SetAt(m_context, this);
  if (!attached) DropEmptyMapLocked();
  s_cs.Unlock();
  return attached;
}

// Called under the lock: the map goes with its last entry, and so does the message
// procedure it bound.
void TDnsResolver::DropEmptyMapLocked() {
  if (!s_pResolverMap || !Map(s_pResolverMap)->IsEmpty()) return;
  QuibUnregisterMessageCallback(s_resolverMessageId);
  delete Map(s_pResolverMap);
  s_pResolverMap = nullptr;
}

void TDnsResolver::Close() {
  SResolveContext* context = m_context;
  if (!context) return;
  s_cs.Lock();
  if (s_pResolverMap && Map(s_pResolverMap)->RemoveKey(context)) DropEmptyMapLocked();
  s_cs.Unlock();
  QuibDestroyThread(context->thread, 0);
  QuibMemFree(context->name);
  QuibMemFree(context);
  QuibMemFree(m_result);
  m_result = nullptr;
  m_context = nullptr;
}

void TDnsResolver::OnResolveComplete(int error) {
  QUIB::TBstr text;
  if (error == 0 && !AnswerText(text)) error = kNoBufferSpace;
  if (error != 0) text.Empty();
  // Closed before the reply, so that the requestor may start a new request on this resolver from
  // inside the callback. The text was built first because Close frees the result it is read from.
  Close();
  if (!m_requestor) return;
  KVET::CComPtr<IAddressRequestor> requestor(m_requestor);
  requestor->OnRequestAddressReply(this, text.GetString() ? text.GetString() : u"",
                                   error == 0 ? SocketStatus_OK : SocketStatus_HostNotFound);
}

// The answer as dotted text: every address joined by "," for flags 1, else one
// picked uniformly at random. False when the text cannot be built.
bool TDnsResolver::AnswerText(QUIB::TBstr& text) const {
  uint32_t address = 0;
  int n = ReadAnswer(m_result, -1, &address);
  if (n <= 0) return true;
  if (m_flags == DnsResolverFlags_AllAddresses) {
    for (int i = 0; i < n; ++i) {
      QUIB::TBstr one;
      ReadAnswer(m_result, i, &address);
      DottedText(address, one);
      if (i && !text.TryAppend(u',')) return false;
      if (!text.TryAppend(one)) return false;
    }
    return !text.IsEmpty();
  }
  uint64_t r = static_cast<uint64_t>(quib_rand()) & 0x7FFFFFFFu;
  // r is below 2^31, so n * r / 2^31 lies in 0 to n - 1: with n = 3 and r = 2^30 the index is 1.
  // The product is 64 bits wide so that it cannot overflow before the shift.
  int index = static_cast<int>((static_cast<uint64_t>(n) * r) >> 31);
  ReadAnswer(m_result, index, &address);
  DottedText(address, text);
  return !text.IsEmpty();
}

// The lookup thread: answers into its context's buffer and posts one message. After
// the post the context may be gone, so nothing is touched then.
int TDnsResolver::ResolverThreadProc(void* p) {
  auto* context = static_cast<SResolveContext*>(p);
  uint32_t addresses[kMaxAddresses];
  int count = 0;
  int rc = g_lookup(context->name, addresses, kMaxAddresses, &count);
  uint32_t error = 0;
  int needed = 0;
  if (rc != 0) {
    // Made positive and cut to 15 bits to fit the upper half of p2: -2 becomes 2. A code that
    // comes out as 0 is turned into 1, since 0 means success.
    error = static_cast<uint32_t>(rc < 0 ? -rc : rc) & 0x7FFFu;
    if (error == 0) error = 1;
  } else {
    needed = BytesNeeded(count);
    // This test also guards the copy: a count of 126 needs 1032 bytes, more than 1024, so
    // WriteAnswer is not asked for more addresses than the array holds.
    if (needed <= context->resultSize) {
      WriteAnswer(context->result, addresses, count);
    } else {
      error = kNoBufferSpace;
    }
  }
  void* queue = context->queue;
  uint32_t id = context->messageId;
  // Error in the upper 16 bits, size in the lower: two addresses give 40, and a lookup error of 2
  // gives 0x20000. The receiver reads the upper half.
  uintptr_t p2 = (error << 16) | (static_cast<uint32_t>(needed) & 0xFFFFu);
  QuibPostMessage(queue, id, context, reinterpret_cast<void*>(p2));
  return 0;
}

void TDnsResolver::ResolverMessageProc(uint32_t id, void* p1, void* p2) {
  if (id != s_resolverMessageId) return;
  s_cs.Lock();
  void* found = nullptr;
  bool known = s_pResolverMap && Map(s_pResolverMap)->Lookup(p1, found);
  s_cs.Unlock();
  // No entry means the request was closed after its answer had been posted, so the message is
  // dropped without touching p1.
  if (!known) return;
  auto* resolver = static_cast<TDnsResolver*>(found);
  // The requestor may release the resolver during its reply; this reference keeps it until the
  // call is over.
  KVET::CComPtr<IDnsResolver> hold(resolver);
  // The message shows that the answer is written, not that the thread has exited, and Close
  // destroys the thread object.
  resolver->CancelGetHostByName();
  resolver->OnResolveComplete(static_cast<int>(reinterpret_cast<uintptr_t>(p2) >> 16));
}

}  // namespace ZOLT
