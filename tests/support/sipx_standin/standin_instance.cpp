/*
 * Runs one SIP endpoint on a real UDP socket with two threads: a receiver that polls the socket
 * and an event thread that runs queued tasks one at a time. Posted records, transport writes and
 * received datagrams all become closures in one queue, so they are handled in the order they were
 * queued. m_mutex is held only for short steps on shared state, while m_delivery is held for a
 * whole delivery; where both are needed, m_delivery is taken first. Tasks wait in the queue until
 * Start has launched the event thread, and Stop is final because m_stopping is not reset.
 */
#include "tests/support/sipx_standin/standin_instance.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <cstddef>
#include <cstring>

#include "tests/support/sipx_standin/sipx_standin_controls.h"
#include "tests/support/sipx_standin/standin_calls.h"

namespace SipxStandin {

namespace {

// Reserved up front so m_area keeps the same storage for deliveries of up to 65536 bytes; a
// pointer kept by a listener then still lands in the poisoned area.
constexpr size_t kAreaReserve = 64 * 1024;
constexpr size_t kNoLength = static_cast<size_t>(-1);

// A pointer field of a record: its offset, and the offset of its byte count for
// content (kNoLength for a terminated text).
struct TPointerField {
  size_t offset;
  size_t lengthOffset;
};

// The order of pointers matters: Post appends one part for each entry, and LayOut matches parts[i]
// with pointers[i].
struct TCategoryLayout {
  SIPX_EVENT_CATEGORY category;
  size_t size;
  std::vector<TPointerField> pointers;
};

const std::vector<TCategoryLayout>& Layouts() {
  // Only the pointer fields listed here are copied and re-aimed. One left out of its row would
  // reach listeners still holding the poster's own address.
  static const std::vector<TCategoryLayout> kLayouts = {
      {EVENT_CATEGORY_CALLSTATE, sizeof(SIPX_CALLSTATE_INFO), {}},
      {EVENT_CATEGORY_LINESTATE, sizeof(SIPX_LINESTATE_INFO), {}},
      {EVENT_CATEGORY_INFO,
       sizeof(SIPX_INFO_INFO),
       {{offsetof(SIPX_INFO_INFO, fromUrl), kNoLength},
        {offsetof(SIPX_INFO_INFO, userAgent), kNoLength},
        {offsetof(SIPX_INFO_INFO, contentType), kNoLength},
        {offsetof(SIPX_INFO_INFO, content), offsetof(SIPX_INFO_INFO, contentLength)}}},
      {EVENT_CATEGORY_SUB_STATUS,
       sizeof(SIPX_SUBSTATUS_INFO),
       {{offsetof(SIPX_SUBSTATUS_INFO, subscriptionServerUserAgent), kNoLength}}},
      {EVENT_CATEGORY_NOTIFY,
       sizeof(SIPX_NOTIFY_INFO),
       {{offsetof(SIPX_NOTIFY_INFO, notifierUserAgent), kNoLength},
        {offsetof(SIPX_NOTIFY_INFO, contentType), kNoLength},
        {offsetof(SIPX_NOTIFY_INFO, content), offsetof(SIPX_NOTIFY_INFO, contentLength)}}},
      {EVENT_CATEGORY_CONFIG, sizeof(SIPX_CONFIG_INFO), {}},
      {EVENT_CATEGORY_MEDIA, sizeof(SIPX_MEDIA_INFO), {}},
  };
  return kLayouts;
}

// Null for a category without a row, which makes Post refuse the event. The returned pointer stays
// valid because the table is a static that is not changed.
const TCategoryLayout* LayoutOf(SIPX_EVENT_CATEGORY category) {
  for (const TCategoryLayout& layout : Layouts()) {
    if (layout.category == category) return &layout;
  }
  return nullptr;
}

template <class T>
T ReadField(const unsigned char* record, size_t offset) {
  T value;
  // memcpy keeps the access valid whatever the alignment of record + offset, which a cast to T*
  // would not.
  std::memcpy(&value, record + offset, sizeof value);
  return value;
}

template <class T>
void WriteField(unsigned char* record, size_t offset, T value) {
  std::memcpy(record + offset, &value, sizeof value);
}

// The name of the interface that holds address; "lo" for any loopback address.
std::string InterfaceOf(const in_addr& address) {
  if ((ntohl(address.s_addr) >> 24) == 127) return "lo";
  std::string name = "unknown";
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return name;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // An entry may carry no address, and one of another family must not be read as a sockaddr_in.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* inet = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (inet->sin_addr.s_addr == address.s_addr) {
      // Copied into the string before freeifaddrs releases the list that owns it.
      name = entry->ifa_name;
      break;
    }
  }
  freeifaddrs(list);
  return name;
}

void CopyText(char* target, size_t size, const char* text) {
  // Text longer than size - 1 is cut, and shorter text is padded with zeros. size must be at least
  // 1, or size - 1 wraps around.
  std::strncpy(target, text ? text : "", size - 1);
  target[size - 1] = '\0';
}

}  // namespace

TInstance::TInstance(SIPX_INST handle, std::string identity)
    : m_handle(handle), m_identity(std::move(identity)) {
  m_area.reserve(kAreaReserve);
}

TInstance::~TInstance() {
  // Joins the receiver first, so the descriptor is not closed while poll or recvfrom is using it.
  Stop();
  if (m_socket >= 0) close(m_socket);
}

bool TInstance::Start(const char* address, int32_t port) {
  sockaddr_in bound = {};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(static_cast<uint16_t>(port));
  // The port was narrowed to 16 bits above, before this range check; an out-of-range value is
  // rejected here, before the socket exists.
  if (!address || port < 0 || port > 65535 || inet_pton(AF_INET, address, &bound.sin_addr) != 1)
    return false;
  m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (m_socket < 0 || bind(m_socket, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0)
    return false;
  socklen_t length = sizeof bound;
  // Reads back the real port: asked for port 0, the system picks a free one, and m_port must hold
  // that one.
  if (getsockname(m_socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return false;
  m_address = address;
  m_port = ntohs(bound.sin_port);
  m_interface = InterfaceOf(bound.sin_addr);
  // Needs m_interface, which AddContact copies into the record. Being the first call, it gives the
  // bound address id 1.
  AddContact(CONTACT_LOCAL, TRANSPORT_UDP, address, m_port, "", "");
  m_thread = std::thread(&TInstance::Run, this);
  // Set before the receiver starts, since its loop would otherwise see false and end at once.
  m_receiving = true;
  m_receiver = std::thread(&TInstance::Receive, this);
  return true;
}

bool TInstance::SendTo(const std::string& address, int32_t port, const std::string& bytes) {
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (port <= 0 || port > 65535 || inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1 ||
      (ntohl(to.sin_addr.s_addr) >> 24) != 127)  // loopback only
    return false;
  // Sending from the bound socket makes the instance's own address and port the source the peer
  // sees. A partial or failed send returns false.
  return sendto(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                reinterpret_cast<sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(bytes.size());
}

void TInstance::Receive() {
  // Bounds how long Stop waits for the receiver when no datagram arrives.
  constexpr int kPollMs = 20;
  // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut.
  std::vector<char> buffer(64 * 1024);
  while (m_receiving) {
    pollfd ready = {m_socket, POLLIN, 0};
    // A timeout and an error both go back to the loop test, where a cleared m_receiving ends the
    // thread.
    if (poll(&ready, 1, kPollMs) <= 0) continue;
    sockaddr_in from = {};
    socklen_t length = sizeof from;
    const ssize_t got = recvfrom(m_socket, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0) continue;
    char address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
    TRoute route;
    route.address = address;
    route.port = ntohs(from.sin_port);
    std::string bytes(buffer.data(), static_cast<size_t>(got));
    const SIPX_INST handle = m_handle;
    // The closure owns its bytes, because the buffer is reused for the next datagram. Once
    // stopping, Queue refuses it and the datagram is dropped.
    Queue([handle, route, bytes = std::move(bytes)] { HandleMessage(handle, route, bytes); });
  }
}

void TInstance::Stop() {
  m_receiving = false;
  // m_mutex must not be held here: the receiver may need it in Queue before it can finish.
  if (m_receiver.joinable()) m_receiver.join();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
    m_tasks.clear();
    // A delivery in progress skips its remaining listeners, because IsListening no longer finds
    // them.
    m_listeners.clear();
  }
  m_wake.notify_all();
  if (!m_thread.joinable()) return;
  // A thread cannot join itself, so a Stop called from a callback detaches instead.
  if (OnEventThread()) {
    m_thread.detach();  // ends after the running delivery
  } else {
    m_thread.join();
  }
}

// False before Start and after a join or detach, since m_thread then has the id that matches no
// running thread.
bool TInstance::OnEventThread() const { return std::this_thread::get_id() == m_thread.get_id(); }

bool TInstance::AddListener(SIPX_EVENT_CALLBACK_PROC procedure, void* userData) {
  if (!procedure) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_stopping) return false;
  // The same pair may be added twice; it is then called twice per event and needs two removals.
  m_listeners.push_back({procedure, userData});
  return true;
}

bool TInstance::RemoveListener(SIPX_EVENT_CALLBACK_PROC procedure, void* userData) {
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it) {
      if (it->procedure == procedure && it->userData == userData) {
        m_listeners.erase(it);
        found = true;
        break;
      }
    }
  }
  // A delivery that began before the removal ends before this returns.
  if (found && !OnEventThread()) std::lock_guard<std::mutex> wait(m_delivery);
  return found;
}

// Compares by value, so while a second identical registration remains, both copies in a delivery's
// snapshot still match.
bool TInstance::IsListening(const TListener& listener) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const TListener& other : m_listeners) {
    if (other.procedure == listener.procedure && other.userData == listener.userData)
      return true;
  }
  return false;
}

// All copying happens on the caller's thread, so the record and what it points to may be released
// once this returns.
bool TInstance::Post(SIPX_EVENT_CATEGORY category, const void* record) {
  const TCategoryLayout* layout = LayoutOf(category);
  if (!layout || !record) return false;
  // Shared because std::function needs a copyable closure, and TEvent holds unique_ptrs.
  auto event = std::make_shared<TEvent>();
  event->category = category;
  const auto* bytes = static_cast<const unsigned char*>(record);
  event->record.assign(bytes, bytes + layout->size);
  // The first four bytes of the copy are replaced by the table's size, whatever the caller had put
  // there.
  WriteField<int32_t>(event->record.data(), 0, static_cast<int32_t>(layout->size));
  for (const TPointerField& field : layout->pointers) {
    const char* text = ReadField<const char*>(bytes, field.offset);
    if (!text) {
      // An absent part still takes its slot, so later parts keep the index of their pointer field.
      event->parts.emplace_back();
    } else if (field.lengthOffset == kNoLength) {
      event->parts.push_back(std::make_unique<std::string>(text));
    } else {
      // Built from a length, so content with zero bytes inside is kept whole.
      event->parts.push_back(
          std::make_unique<std::string>(text, ReadField<size_t>(bytes, field.lengthOffset)));
    }
  }
  return Queue([this, event] { Deliver(*event); });
}

bool TInstance::PostWrite(SIPX_TRANSPORT_WRITE_PROC write, SIPX_TRANSPORT transport,
                          std::string destination, std::string localAddress,
                          std::string bytes, void* userData) {
  if (!write) return false;
  return Queue([this, write, transport, destination = std::move(destination),
                localAddress = std::move(localAddress), bytes = std::move(bytes), userData] {
    Write(write, transport, destination, localAddress, bytes, userData);
  });
}

bool TInstance::Queue(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Tested under the same lock as the push, so no task can slip in after Stop has cleared the
    // queue.
    if (m_stopping) return false;
    m_tasks.push_back(std::move(task));
  }
  m_wake.notify_one();
  return true;
}

void TInstance::Run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      // The predicate covers spurious wakeups and a notification sent before the wait began.
      m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
      if (m_stopping) return;
      task = std::move(m_tasks.front());
      m_tasks.pop_front();
    }
    // Runs without m_mutex, so a task may itself post events or change listeners.
    task();
  }
}

size_t TInstance::LayOut(const TEvent& event) {
  const TCategoryLayout* layout = LayoutOf(event.category);
  size_t used = event.record.size();
  // A 40-byte record with parts "abc", absent and "" uses 40 + 4 + 0 + 1 = 45 bytes, with starts
  // 40, 44 and 44.
  for (const auto& part : event.parts) used += part ? part->size() + 1 : 0;
  if (m_area.capacity() < used) m_area.reserve(used);
  m_area.assign(event.record.begin(), event.record.end());
  std::vector<size_t> starts;
  for (const auto& part : event.parts) {
    starts.push_back(m_area.size());
    if (!part) continue;
    m_area.insert(m_area.end(), part->begin(), part->end());
    m_area.push_back('\0');
  }
  // Pointers are written only now, when m_area has stopped growing and can no longer move.
  for (size_t i = 0; i < event.parts.size(); ++i) {
    const char* place =
        event.parts[i] ? reinterpret_cast<const char*>(m_area.data() + starts[i]) : nullptr;
    WriteField(m_area.data(), layout->pointers[i].offset, place);
  }
  return used;
}

void TInstance::Deliver(const TEvent& event) {
  // Not recursive, which is why RemoveListener skips its wait on the event thread.
  std::lock_guard<std::mutex> delivering(m_delivery);
  std::vector<TListener> listeners;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Iterating over a copy lets a callback add or remove listeners. One added now first sees the
    // next event.
    listeners = m_listeners;
  }
  const size_t used = LayOut(event);
  for (const TListener& listener : listeners) {
    // Checked again before each call, since an earlier callback may have removed this listener.
    // m_mutex is free during the call.
    if (IsListening(listener)) listener.procedure(event.category, m_area.data(), listener.userData);
  }
  Poison(used);
}

void TInstance::Write(SIPX_TRANSPORT_WRITE_PROC write, SIPX_TRANSPORT transport,
                      const std::string& destination, const std::string& localAddress,
                      const std::string& bytes, void* userData) {
  std::lock_guard<std::mutex> delivering(m_delivery);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A Stop that came after this task left the queue still cancels the write.
    if (m_stopping) return;
  }
  m_area.assign(bytes.begin(), bytes.end());
  write(transport, destination.c_str(), 0, localAddress.c_str(), 0, m_area.data(), bytes.size(),
        userData);
  Poison(bytes.size());
}

// Both callers pass the current size of m_area, so the whole delivery is overwritten and nothing
// past it.
void TInstance::Poison(size_t used) {
  std::memset(m_area.data(), ZOLT_SIPX_STANDIN_POISON, used);
}

SIPX_CONTACT_ID TInstance::AddContact(SIPX_CONTACT_TYPE type, SIPX_TRANSPORT_TYPE transport,
                                      const char* address, int32_t port,
                                      const char* transportName, const char* routeId) {
  SIPX_CONTACT_ADDRESS contact = {};
  std::lock_guard<std::mutex> lock(m_mutex);
  // Numbered under the lock, so ids are unique and rise in the order of the list.
  contact.id = m_nextContactId++;
  contact.type = type;
  contact.transport = transport;
  CopyText(contact.interfaceName, sizeof contact.interfaceName, m_interface.c_str());
  CopyText(contact.address, sizeof contact.address, address);
  contact.recordSize = sizeof contact;
  contact.port = port;
  CopyText(contact.customTransportName, sizeof contact.customTransportName, transportName);
  CopyText(contact.customRouteId, sizeof contact.customRouteId, routeId);
  m_contacts.push_back(contact);
  return contact.id;
}

size_t TInstance::CopyContacts(SIPX_CONTACT_ADDRESS* contacts, size_t max) {
  std::lock_guard<std::mutex> lock(m_mutex);
  size_t count = 0;
  // Copies the oldest contacts first: with three stored and max 2, the first two are copied and 2
  // is returned.
  for (; count < max && count < m_contacts.size(); ++count) contacts[count] = m_contacts[count];
  return count;
}

}  // namespace SipxStandin
