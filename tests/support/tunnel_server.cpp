/*
 * Runs an HTTP server on loopback that answers scripted tunnel requests and relays streams to
 * local sockets. AcceptLoop gives each connection a thread running Serve, which reads a request,
 * passes it to Answer and sends the reply. Frames posted to /data go through HandleFrame to a
 * stream's socket; bytes coming back pass through Relay and Queue into m_outbound, which the next
 * /monitor answer empties. m_mutex guards the session, streams, scripts and counters, and
 * m_changed signals their changes. Blocking calls on sockets are made without the lock, and Stop
 * wakes their threads before joining them.
 */
#include "tests/support/tunnel_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "tests/support/loopback_peer.h"

namespace TunnelTest {

namespace {

constexpr uint16_t kGroup = 0x443;

// High byte first, and bits above the low 16 are dropped: 0x443 becomes the bytes 04 43.
std::string Be16(uint32_t v) {
  return std::string{static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}
// The caller must make sure that at + 1 is inside s. The uint8_t casts keep bytes from 0x80 up
// from being sign-extended into the result.
uint32_t ReadBe16(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at]) << 8 | static_cast<uint8_t>(s[at + 1]));
}
// U16 length, KEMO header (group, type, flags 0, request id 0), payload.
std::string MakeFrame(uint16_t type, const std::string& payload) {
  // The header is 2 + 2 + 2 + 4 = 10 bytes, so the payload starts at offset 12 of the finished
  // frame. The length counts header and payload but not itself: a 3-byte payload gives length 13
  // and 15 bytes in all.
  std::string kemo = Be16(kGroup) + Be16(type) + Be16(0) + std::string(4, '\0') + payload;
  return Be16(static_cast<uint32_t>(kemo.size())) + kemo;
}
std::string StatusFrame(uint16_t type, uint16_t id, uint8_t status) {
  return MakeFrame(type, Be16(id) + std::string(1, static_cast<char>(status)));
}
// Iterates as unsigned char because a negative char would index before kDigits. The digits are
// lower case, and the sid in a query must match them exactly.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}
// The value of name in a target's query, or empty.
std::string Query(const std::string& target, const std::string& name) {
  // q stands on the '?' or '&' before each pair. Comparing with name plus '=' keeps "sid" from
  // matching a longer name such as "sid2". Values are not percent-decoded, and a missing name
  // looks the same as an empty value.
  size_t q = target.find('?');
  while (q != std::string::npos) {
    size_t start = q + 1;
    size_t end = target.find('&', start);
    std::string pair = target.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
    q = end;
  }
  return std::string();
}
bool SendAll(int descriptor, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = send(descriptor, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// A relayed stream; its descriptor closes with the last holder.
struct TTunnelServer::SStream {
  ~SStream() {
    if (descriptor >= 0) close(descriptor);
  }
  uint16_t id = 0;
  int descriptor = -1;
};

TTunnelServer::TTunnelServer() {
  m_listen = NetTest::ListenOnLoopback(&m_port);
  if (pipe(m_stopPipe) != 0) m_stopPipe[0] = m_stopPipe[1] = -1;
  // Started last, because the acceptor polls both m_listen and the stop pipe at once.
  m_acceptor = std::thread([this] { AcceptLoop(); });
}

TTunnelServer::~TTunnelServer() { Stop(); }

void TTunnelServer::Stop() {
  // Makes a second call return at once, so a test may call Stop itself before the destructor does.
  if (!m_acceptor.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
    // Only shuts the sockets down, which wakes threads blocked on them; closing is left to
    // SStream, whose holders may still be using the descriptor.
    for (auto& entry : m_streams) shutdown(entry.second->descriptor, SHUT_RDWR);
    m_changed.notify_all();
  }
  // This byte is never read back, so the pipe stays readable and every present or later
  // WaitReadable returns false.
  char byte = 0;
  ssize_t ignored = write(m_stopPipe[1], &byte, 1);
  (void)ignored;
  m_acceptor.join();
  // The threads need m_mutex to finish, so the list is swapped out under the lock and joined
  // outside it. The loop ends when a pass finds the list empty.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      threads.swap(m_threads);
    }
    if (threads.empty()) break;
    for (std::thread& t : threads) t.join();
  }
  // With all threads joined, nothing polls or sends on these descriptors any more, so they can be
  // closed.
  m_streams.clear();
  close(m_listen);
  close(m_stopPipe[0]);
  close(m_stopPipe[1]);
}

// ---- Scripts and counters ----

void TTunnelServer::FailNext(const std::string& path, int status, int count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // One entry per answer to fail; Answer uses up the oldest entry for a path and leaves those of
  // other paths alone.
  for (int i = 0; i < count; ++i) m_failures.push_back({path, status});
}
void TTunnelServer::DropFirstData() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Stays armed until a data request with seq 1 arrives.
  m_dropFirstData = true;
}
void TTunnelServer::MalformNextMonitor() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_malformMonitor = true;
  // Wakes a monitor request that is already waiting, so the malformed frame goes out without a new
  // request.
  m_changed.notify_all();
}
// Holds for all later hellos until changed. An empty host or port 0 falls back to this server's
// own. The pointer to is not owned and must outlive those hellos.
void TTunnelServer::RedirectHello(const std::string& host, int port, TTunnelServer* to) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_helloHost = host;
  m_helloPort = port;
  m_redirectTo = to;
}
void TTunnelServer::AdoptSession(const std::string& sid) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_sid = sid;
  // The taken-over session starts at sequence 1 with nothing queued. Sessions() does not count it
  // here, since only Hello raises that counter.
  m_lastSeq = 0;
  m_outbound.clear();
}
void TTunnelServer::MapPort(int from, int to) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Looked up once when a stream connects, so open streams are unaffected and mappings do not
  // chain.
  m_portMap[from] = to;
}
void TTunnelServer::SetMonitorWait(int ms) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_monitorWaitMs = ms;
}
void TTunnelServer::OnRequest(std::function<void()> notify) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The callback is copied under the lock and run outside it, so it may use the counters. It can
  // run on several threads at once, and must not call Stop, which would join the thread it runs
  // on.
  m_notify = std::move(notify);
}
std::vector<STunnelRequest> TTunnelServer::Requests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_seen;
}
int TTunnelServer::Sessions() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_sessions;
}
int TTunnelServer::SequenceFaults() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_sequenceFaults;
}
int TTunnelServer::StreamsConnected() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_streamsConnected;
}
int TTunnelServer::Connections() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_connections;
}
int TTunnelServer::OpenConnections() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_openConnections;
}

// ---- HTTP ----

void TTunnelServer::AcceptLoop() {
  for (;;) {
    if (!WaitReadable(m_listen, -1)) return;
    int descriptor = accept(m_listen, nullptr, nullptr);
    if (descriptor < 0) continue;
    std::lock_guard<std::mutex> lock(m_mutex);
    // The check and the storing of the new thread share one lock, so Stop either sees the thread
    // in m_threads or no thread is started.
    if (m_stopping) {
      close(descriptor);
      return;
    }
    const int number = ++m_connections;
    ++m_openConnections;
    m_threads.emplace_back([this, descriptor, number] {
      Serve(descriptor, number);
      // Closed before the counter drops, so a connection missing from OpenConnections() has really
      // been closed.
      close(descriptor);
      std::function<void()> notify;
      {
        std::lock_guard<std::mutex> ended(m_mutex);
        --m_openConnections;
        notify = m_notify;
        m_changed.notify_all();
      }
      if (notify) notify();
    });
  }
}

// False when the server stops first (or ms passes, for ms >= 0).
bool TTunnelServer::WaitReadable(int descriptor, int ms) {
  struct pollfd set[2] = {{descriptor, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
  for (;;) {
    int n = poll(set, 2, ms);
    // A failed poll, for instance one interrupted by a signal, is retried with the full ms again.
    if (n < 0) continue;
    // The stop pipe is tested first, so stopping wins even when the descriptor is ready too.
    if (n == 0 || set[1].revents) return false;
    // Hang-up and error events count as readable; the caller's next recv then reports the end.
    if (set[0].revents) return true;
  }
}

// Bytes read beyond this request stay in pending for the next call on the same connection. Returns
// false on a closed connection, an error, a stop or a request line without two spaces.
bool TTunnelServer::ReadRequest(int descriptor, std::string* pending, STunnelRequest* out) {
  size_t end;
  auto more = [&] {
    char block[4096];
    if (!WaitReadable(descriptor, -1)) return false;
    ssize_t n = recv(descriptor, block, sizeof block, 0);
    if (n <= 0) return false;
    pending->append(block, static_cast<size_t>(n));
    return true;
  };
  while ((end = pending->find("\r\n\r\n")) == std::string::npos) {
    if (!more()) return false;
  }
  const std::string head = pending->substr(0, end);
  pending->erase(0, end + 4);
  size_t lineEnd = head.find("\r\n");
  const std::string line = head.substr(0, lineEnd);
  // In "GET /hello HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from 4,
  // "/hello".
  size_t a = line.find(' '), b = line.rfind(' ');
  if (a == std::string::npos || b == a) return false;
  out->method = line.substr(0, a);
  out->target = line.substr(a + 1, b - a - 1);
  size_t scheme = out->target.find("://");
  if (scheme != std::string::npos) {
    size_t slash = out->target.find('/', scheme + 3);
    out->target = slash == std::string::npos ? "/" : out->target.substr(slash);
  }
  size_t length = 0;
  // lineEnd stands on the line break before the next field. The last field has none after it,
  // which makes next npos and ends the loop. Without Content-Length the body is taken as empty.
  while (lineEnd != std::string::npos) {
    size_t next = head.find("\r\n", lineEnd + 2);
    std::string field = head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos
                                                                           : next - lineEnd - 2);
    lineEnd = next;
    size_t colon = field.find(':');
    if (colon == std::string::npos) continue;
    std::string name = field.substr(0, colon);
    size_t start = field.find_first_not_of(' ', colon + 1);
    std::string value = start == std::string::npos ? "" : field.substr(start);
    if (strcasecmp(name.c_str(), "Content-Length") == 0) length = strtoul(value.c_str(), nullptr, 10);
    if (strcasecmp(name.c_str(), "Connection") == 0) out->connection = value;
  }
  while (pending->size() < length) {
    if (!more()) return false;
  }
  out->body = pending->substr(0, length);
  pending->erase(0, length);
  return true;
}

void TTunnelServer::Serve(int descriptor, int number) {
  std::string pending;
  for (;;) {
    STunnelRequest request;
    request.connectionNumber = number;
    if (!ReadRequest(descriptor, &pending, &request)) return;
    // This local flag hides the close function; the descriptor itself is closed by the thread in
    // AcceptLoop once Serve returns.
    bool close = strcasecmp(request.connection.c_str(), "close") == 0;
    bool drop = false;
    const std::string reply = Answer(request, &close, &drop);
    if (drop || !SendAll(descriptor, reply) || close) return;
  }
}

std::string TTunnelServer::Reply(int status, const std::string& body, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
  out += "Content-Type: application/octet-stream\r\n";
  if (close) out += "Connection: close\r\n";
  // The length is sent even for an empty body, so the client can find the end of the answer on a
  // connection that stays open.
  return out + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string TTunnelServer::Answer(const STunnelRequest& request, bool* close, bool* drop) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  std::function<void()> notify;
  int failure = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Recorded before notify runs, so the callback finds the request in Requests().
    m_seen.push_back(request);
    notify = m_notify;
    for (auto it = m_failures.begin(); it != m_failures.end(); ++it) {
      if (it->path == path) {
        failure = it->status;
        m_failures.erase(it);
        break;
      }
    }
  }
  if (notify) notify();
  // A scripted failure skips the handler: a failed hello opens no session, and a failed data
  // request leaves m_lastSeq as it was, so the same seq can be sent again.
  if (failure) return Reply(failure, "", *close);
  if (request.method == "GET" && path == "/hello") return Reply(200, Hello(), *close);
  if (request.method == "GET" && path == "/monitor") {
    const std::string body = Monitor(Query(request.target, "sid"));
    // A real body is empty or at least a few bytes long, so the single byte 1 cannot be mistaken
    // for one.
    return body == "\x01" ? Reply(404, "", *close) : Reply(200, body, *close);
  }
  if (request.method == "POST" && path == "/data") {
    // Sequence faults are answered with 200 as well; they show only in SequenceFaults().
    const std::string body = Data(request, drop);
    return Reply(200, body, *close);
  }
  return Reply(404, "", *close);
}

std::string TTunnelServer::Hello() {
  std::unique_lock<std::mutex> lock(m_mutex);
  ++m_sessions;
  m_sid.clear();
  // Session 1 gets the bytes 10 to 1f, session 2 gets 20 to 2f (hex), so the ids of neighbouring
  // sessions differ in every byte.
  for (int i = 0; i < 16; ++i) m_sid.push_back(static_cast<char>((m_sessions << 4) | i));
  m_lastSeq = 0;
  m_outbound.clear();
  const std::string host = m_helloHost.empty() ? "127.0.0.1" : m_helloHost;
  const int port = m_helloPort ? m_helloPort : m_port;
  const std::string sid = m_sid;
  TTunnelServer* to = m_redirectTo;
  // AdoptSession takes the other server's mutex. Releasing this one first means two servers that
  // redirect to each other cannot deadlock.
  lock.unlock();
  if (to) to->AdoptSession(sid);
  return MakeFrame(2, sid + Be16(static_cast<uint32_t>(host.size())) + host +
                          Be16(static_cast<uint32_t>(port)));
}

// The queued frames, after waiting for some; "\x01" for a session that is not known.
std::string TTunnelServer::Monitor(const std::string& sid) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_sid.empty() || sid != Hex(m_sid)) return "\x01";
  // Returns at once when frames are already queued. The wait releases the lock, which lets Relay
  // and ConnectStream queue more.
  m_changed.wait_for(lock, std::chrono::milliseconds(m_monitorWaitMs),
                     [&] { return m_stopping || m_malformMonitor || !m_outbound.empty(); });
  std::string body;
  for (const std::string& frame : m_outbound) body += frame;
  m_outbound.clear();
  if (m_malformMonitor) {
    m_malformMonitor = false;
    // States a length of 4, which covers only group and type and falls short of the 10-byte
    // header. It follows any valid frames in the same body.
    body += Be16(4) + Be16(kGroup) + Be16(5);
  }
  return body;
}

// Frames are handled in the order of their sequence numbers (requests on two
// connections may overtake each other): a request waits for its predecessors.
std::string TTunnelServer::Data(const STunnelRequest& request, bool* drop) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // A missing seq reads as 0, which is never above m_lastSeq and so counts as a fault.
  const int seq = atoi(Query(request.target, "seq").c_str());
  // m_lastSeq is left alone, so the client can send seq 1 again and have it accepted.
  if (m_dropFirstData && seq == 1) {
    m_dropFirstData = false;
    *drop = true;
    return std::string();
  }
  if (m_sid.empty() || Query(request.target, "sid") != Hex(m_sid) || seq <= m_lastSeq) {
    ++m_sequenceFaults;
    return std::string();
  }
  // With m_lastSeq at 3, seq 5 waits here until 4 has been handled. If 4 does not come within 5
  // seconds, that is one fault, 5 is handled anyway, and a late 4 is then refused as a second
  // fault.
  if (!m_changed.wait_for(lock, std::chrono::seconds(5),
                          [&] { return m_stopping || seq == m_lastSeq + 1; }))
    ++m_sequenceFaults;
  // HandleFrame locks m_mutex itself. m_lastSeq moves only after it returns, so the next request
  // cannot overtake this frame.
  lock.unlock();
  HandleFrame(request.body);
  lock.lock();
  m_lastSeq = seq;
  m_changed.notify_all();
  return std::string();
}

// ---- Frames and streams ----

void TTunnelServer::HandleFrame(const std::string& frame) {
  // 14 is the 2-byte length, the 10-byte header and the 2-byte stream id. The size test comes
  // first to keep the reads inside the string, and the length must match the whole body, so a
  // request carries exactly one frame.
  if (frame.size() < 14 || ReadBe16(frame, 0) + 2 != frame.size() || ReadBe16(frame, 2) != kGroup) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_sequenceFaults;
    return;
  }
  const uint32_t type = ReadBe16(frame, 4);
  const auto id = static_cast<uint16_t>(ReadBe16(frame, 12));
  if (type == 3 && frame.size() >= 16) {
    const size_t length = ReadBe16(frame, 14);
    if (frame.size() != 16 + length + 2) return;
    ConnectStream(id, frame.substr(16, length), static_cast<int>(ReadBe16(frame, 16 + length)));
    return;
  }
  // This copy keeps the descriptor open during the send below, even if Relay removes the stream
  // from the map meanwhile.
  std::shared_ptr<SStream> stream;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_streams.find(id);
    if (found != m_streams.end()) stream = found->second;
  }
  if (!stream) return;
  if (type == 5) {
    SendAll(stream->descriptor, frame.substr(14));
  } else if (type == 6) {
    // The shutdown ends the recv in Relay, which then removes the stream and queues the disconnect
    // status.
    shutdown(stream->descriptor, SHUT_RDWR);
  }
}

// Only loopback destinations are connected; any other gets status 1.
void TTunnelServer::ConnectStream(uint16_t id, const std::string& host, int port) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto mapped = m_portMap.find(port);
    if (mapped != m_portMap.end()) port = mapped->second;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  int descriptor = -1;
  // The host must be a dotted IPv4 address, since no names are looked up; a first octet of 127
  // marks loopback.
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1 &&
      (ntohl(address.sin_addr.s_addr) >> 24) == 127) {
    descriptor = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(descriptor);
      descriptor = -1;
    }
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  // Tested under the lock that also covers adding the stream and its thread, so Stop misses
  // neither.
  if (descriptor < 0 || m_stopping) {
    if (descriptor >= 0) close(descriptor);
    Queue(StatusFrame(4, id, 1));
    return;
  }
  auto stream = std::make_shared<SStream>();
  stream->id = id;
  stream->descriptor = descriptor;
  m_streams[id] = stream;
  ++m_streamsConnected;
  // Queued before the relay thread starts, so the client gets the connect status ahead of any
  // data.
  Queue(StatusFrame(4, id, 0));
  m_threads.emplace_back([this, stream] { Relay(stream); });
}

// The destination's bytes become data frames; its end a disconnect status.
void TTunnelServer::Relay(std::shared_ptr<SStream> stream) {
  char block[8192];
  for (;;) {
    if (!WaitReadable(stream->descriptor, -1)) break;
    ssize_t n = recv(stream->descriptor, block, sizeof block, 0);
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(m_mutex);
    Queue(MakeFrame(5, Be16(stream->id) + std::string(block, static_cast<size_t>(n))));
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  auto found = m_streams.find(stream->id);
  // The id may have been reused by a newer stream, so only this stream's own entry is removed.
  if (found != m_streams.end() && found->second == stream) m_streams.erase(found);
  if (!m_stopping) Queue(StatusFrame(7, stream->id, 0));
}

void TTunnelServer::Queue(const std::string& frame) {
  m_outbound.push_back(frame);
  // Monitor and data requests wait on the same condition, so waking just one could pick a thread
  // that cannot proceed.
  m_changed.notify_all();
}

}  // namespace TunnelTest
