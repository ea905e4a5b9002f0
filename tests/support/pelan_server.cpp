/*
 * Plays test scripts against loopback TCP clients from one polling thread. The script builders
 * only append steps, and an accepted connection takes a script over and walks through it. A round
 * of the loop reads sockets, runs posted actions, advances the scripts, flushes output and then
 * announces itself to the test. Sending only fills a connection's buffer, which the flush writes
 * out as the socket allows. One recursive mutex guards the shared state and is released while the
 * loop polls, so calls from other threads take effect between rounds; those the loop must notice
 * at once write to an eventfd to end the poll.
 */
#include "tests/support/pelan_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>

#include "runtime/message_queue.h"

namespace PelanTest {

// ---------------------------------------------------------------------------------------
// Script building

TScript& TScript::AddAction(std::string what, TAction action) {
  SStep step;
  step.kind = SStep::kAction;
  step.action = std::move(action);
  step.what = std::move(what);
  m_steps.push_back(std::move(step));
  return *this;
}

TScript& TScript::AddExpect(std::string what, bool skipKeepAlive,
                            std::function<std::string(TPelanConnection&, const SFrame&)> expect) {
  SStep step;
  step.kind = SStep::kExpect;
  step.expect = std::move(expect);
  step.skipKeepAlive = skipKeepAlive;
  step.what = std::move(what);
  m_steps.push_back(std::move(step));
  return *this;
}

TScript& TScript::SendSignOn(uint32_t maxPayload) {
  Bytes tlvs;
  PutTlvU32(tlvs, kTlvMaxPayload, maxPayload);
  return SendSignOnPayload(EncodeSignOn(1, tlvs));
}

TScript& TScript::SendSignOnPayload(const Bytes& payload) { return Send(kChannelSignOn, payload); }

// The checks run in order and the first mismatch supplies the failure text; an empty text means a
// pass. Cookie and check are captured by value because the step runs later, on the server's
// thread.
TScript& TScript::ExpectSignOn(const Bytes& cookie, TSignOnCheck check) {
  return AddExpect("client sign-on", true,
                   [cookie, check](TPelanConnection&, const SFrame& frame) -> std::string {
                     if (frame.channel != kChannelSignOn)
                       return "channel " + std::to_string(frame.channel);
                     SSignOn signOn;
                     if (!DecodeSignOn(frame.payload, &signOn))
                       return "malformed: " + Hex(frame.payload);
                     if (signOn.version != 1) return "version " + std::to_string(signOn.version);
                     const STlv* limit = FindTlv(signOn.tlvs, kTlvLargeDataLimit);
                     uint32_t value = 0;
                     if (!limit || !TlvInteger(*limit, &value) || value != kLargeDataLimit)
                       return "no TLV 0x8003 = 0x100000";
                     if (!cookie.empty()) {
                       const STlv* got = FindTlv(signOn.tlvs, kTlvCookie);
                       if (!got || got->value != cookie) return "cookie differs";
                     }
                     return check ? check(signOn) : std::string();
                   });
}

TScript& TScript::Send(uint8_t channel, const Bytes& payload) {
  return AddAction("send", [channel, payload](TPelanConnection& c) { c.Send(channel, payload); });
}

// Encoded while the script is built, so later changes to kemo do not reach the step.
TScript& TScript::SendKemo(const SKemo& kemo) { return Send(kChannelData, EncodeKemo(kemo)); }

TScript& TScript::SendRaw(const Bytes& bytes) {
  return AddAction("send raw", [bytes](TPelanConnection& c) { c.SendRaw(bytes); });
}

TScript& TScript::SendLargeData(const Bytes& payload, size_t piece, uint32_t total) {
  // A nonzero total goes into the head as given, so a script can announce a length that differs
  // from the bytes that follow.
  const uint32_t announced = total ? total : static_cast<uint32_t>(payload.size());
  Send(kChannelLargeHead, EncodeLargeHead(1, announced));
  size_t at = 0;
  // Loops only while more than piece bytes are left, so the tail carries the rest and is empty
  // only for an empty payload. With piece 4, 10 bytes go as bodies of 4 and 4 and a tail of 2, and
  // 8 bytes as a body of 4 and a tail of 4. piece must be at least 1, since the loop advances by
  // it.
  while (payload.size() - at > piece) {
    Send(kChannelLargeBody, Bytes(payload.begin() + static_cast<ptrdiff_t>(at),
                                  payload.begin() + static_cast<ptrdiff_t>(at + piece)));
    at += piece;
  }
  return Send(kChannelLargeTail, Bytes(payload.begin() + static_cast<ptrdiff_t>(at), payload.end()));
}

TScript& TScript::SendBadStartByte() {
  return AddAction("send bad start byte", [](TPelanConnection& c) {
    // Borrows the current sequence number without using it up, because SendRaw does not advance
    // the counter; the next regular frame carries the same number.
    c.SendRaw(EncodeRawFrame(0x2B, kChannelData, c.NextSequence(), 0, {}));
  });
}

TScript& TScript::SkipSequence(uint16_t n) {
  return AddAction("skip sequence", [n](TPelanConnection& c) { c.SkipSequence(n); });
}

TScript& TScript::SetNextSequence(uint16_t next) {
  return AddAction("set sequence", [next](TPelanConnection& c) { c.SetNextSequence(next); });
}

TScript& TScript::Expect(uint8_t channel, TFrameCheck check) {
  // Keep-alives are skipped only when another channel is expected; otherwise Advance would drop
  // the very frame this step waits for.
  return AddExpect("frame on channel " + std::to_string(channel), channel != kChannelKeepAlive,
                   [channel, check](TPelanConnection&, const SFrame& frame) -> std::string {
                     if (frame.channel != channel)
                       return "got channel " + std::to_string(frame.channel);
                     return check ? check(frame) : std::string();
                   });
}

TScript& TScript::ExpectKemo(uint16_t group, uint16_t type,
                             std::function<std::string(const SKemo&)> check) {
  return AddExpect("KEMO " + std::to_string(group) + "/" + std::to_string(type), true,
                   [group, type, check](TPelanConnection&, const SFrame& frame) -> std::string {
                     SKemo kemo;
                     if (frame.channel != kChannelData)
                       return "got channel " + std::to_string(frame.channel);
                     if (!DecodeKemo(frame.payload, &kemo)) return "malformed KEMO";
                     if (kemo.group != group || kemo.type != type)
                       return "got " + std::to_string(kemo.group) + "/" + std::to_string(kemo.type);
                     return check ? check(kemo) : std::string();
                   });
}

TScript& TScript::WaitGate(int gate) {
  SStep step;
  step.kind = SStep::kGate;
  step.gate = gate;
  step.what = "gate " + std::to_string(gate);
  m_steps.push_back(std::move(step));
  return *this;
}

TScript& TScript::Do(TAction action) { return AddAction("action", std::move(action)); }

TScript& TScript::Close() {
  return AddAction("close", [](TPelanConnection& c) { c.Close(); });
}

TScript& TScript::Reset() {
  return AddAction("reset", [](TPelanConnection& c) { c.Reset(); });
}

// ---------------------------------------------------------------------------------------
// One accepted connection (server's thread; snapshots under the server's lock)

class TServerConnection : public TPelanConnection {
 public:
  // Takes ownership of fd, which must be non-blocking: Read and Flush loop until the socket
  // reports EAGAIN and would otherwise stall every connection of the server's thread.
  TServerConnection(size_t index, int fd, TScript script)
      : m_index(index), m_fd(fd), m_steps(std::move(script.m_steps)) {}
  ~TServerConnection() override { CloseFd(); }

  size_t Index() const override { return m_index; }
  // The 16-bit counter wraps from 0xFFFF to 0. It advances even when SendRaw drops the bytes
  // because the connection is closing or closed.
  void Send(uint8_t channel, const Bytes& payload) override {
    SendRaw(EncodeFrame(channel, m_nextSequence, payload));
    ++m_nextSequence;
  }
  void SendRaw(const Bytes& bytes) override {
    // Bytes queued before Close still go out; those sent after it are dropped without a failure.
    if (m_fd < 0 || m_closing) return;
    m_out.insert(m_out.end(), bytes.begin(), bytes.end());
  }
  uint16_t NextSequence() const override { return m_nextSequence; }
  void SetNextSequence(uint16_t next) override { m_nextSequence = next; }
  // Only marks the wish to close; Flush ends the sending side once the buffer is empty.
  void Close() override { m_closing = true; }
  void Reset() override {
    if (m_fd < 0) return;
    // Lingering with a zero timeout makes close() send a reset and discard unsent data instead of
    // closing in order, so the option must be set before CloseFd. PeerClosed stays false, as the
    // client did not end the connection.
    struct linger hard = {1, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    m_out.clear();
    CloseFd();
  }
  // Recording a failure does not stop the script; only a mismatch in an expect step sets m_failed.
  void Fail(const std::string& what) override {
    m_failures.push_back("connection " + std::to_string(m_index) + ": " + what);
  }

  int Fd() const { return m_fd; }
  bool WantsWrite() const { return !m_out.empty(); }

  // Reads what the socket holds; false once the peer has closed.
  void Read() {
    uint8_t block[4096];
    // Drains the socket until it would block, so one round takes in everything that has arrived.
    for (;;) {
      const ssize_t got = recv(m_fd, block, sizeof block, 0);
      if (got > 0) {
        Take(block, static_cast<size_t>(got));
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got < 0 && errno == EINTR) continue;
      // Reached at end of stream (0 bytes) and on errors such as a reset. Frames taken before that
      // stay pending, and Advance still runs them through the script and handlers.
      m_peerClosed = true;
      CloseFd();
      return;
    }
  }

  // Writes as much as the socket accepts. What is left stays in m_out, and WantsWrite then makes
  // Run poll for writability.
  void Flush() {
    while (m_fd >= 0 && !m_out.empty()) {
      // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE
      // and by default end the test process.
      const ssize_t put = send(m_fd, m_out.data(), m_out.size(), MSG_NOSIGNAL);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (put <= 0) {
        m_peerClosed = true;
        CloseFd();
        return;
      }
      // A send may be partial: if 3000 of 5000 bytes are taken, the other 2000 stay at the front
      // for the next pass.
      m_out.erase(m_out.begin(), m_out.begin() + put);
    }
    // An open socket here means the buffer is empty, so the end of stream follows the last queued
    // byte. m_shutDown keeps later rounds from repeating the shutdown.
    if (m_fd >= 0 && m_closing && !m_shutDown) {
      shutdown(m_fd, SHUT_WR);  // keep reading until the client closes too
      m_shutDown = true;
    }
  }

  // Runs the script as far as it can go, then hands data frames to the handlers.
  void Advance(const std::set<int>& gates, const std::map<uint16_t, TGroupHandler>& handlers,
               const TDataHandler& dataHandler) {
    // Continues from m_step, which is left unchanged whenever a step has to wait, so the same step
    // is tried again in the next round.
    while (!m_failed && m_step < m_steps.size()) {
      TScript::SStep& step = m_steps[m_step];
      if (step.kind == TScript::SStep::kAction) {
        step.action(*this);
      } else if (step.kind == TScript::SStep::kGate) {
        // Gates are shared by all connections and stay open, so a gate opened before the script
        // gets here does not hold it up.
        if (!gates.count(step.gate)) return;
      } else {
        // Drops keep-alives only from the front of the queue, up to the first other frame, which
        // is the one to be checked.
        while (step.skipKeepAlive && !m_pending.empty() &&
               m_pending.front().channel == kChannelKeepAlive)
          m_pending.pop_front();
        if (m_pending.empty()) return;
        SFrame frame = std::move(m_pending.front());
        m_pending.pop_front();
        // The frame is already off the queue, so a mismatch uses it up as well.
        const std::string fault = step.expect(*this, frame);
        if (!fault.empty()) {
          Fail(step.what + ": " + fault);
          // Stops the script for good. Later frames are still recorded in m_received but reach
          // neither steps nor handlers.
          m_failed = true;
          return;
        }
      }
      ++m_step;
    }
    // A waiting step returns earlier, so the handlers see no frame until the last step is done.
    if (!m_failed) Serve(handlers, dataHandler);
  }

  bool ScriptDone() const { return !m_failed && m_step == m_steps.size(); }
  bool PeerClosed() const { return m_peerClosed; }
  const std::vector<SFrame>& Received() const { return m_received; }
  const std::vector<std::string>& Failures() const { return m_failures; }

 private:
  // TCP keeps no frame borders, so one block may hold part of a frame or several; the decoder is
  // fed the raw bytes and then emptied of complete frames.
  void Take(const uint8_t* data, size_t size) {
    if (!m_decoder.Feed(data, size)) {
      // The flag limits this to one failure, however many more blocks the client sends.
      if (!m_framingFailed) Fail("client frame without start byte");
      m_framingFailed = true;
      return;
    }
    SFrame frame;
    while (m_decoder.Next(&frame)) {
      // The first frame only sets the starting point. The cast is needed because the sum is an
      // int: after 0xFFFF it is 0x10000, which must compare as 0.
      if (m_haveSequence && frame.sequence != static_cast<uint16_t>(m_lastSequence + 1))
        Fail("client sequence " + std::to_string(frame.sequence) + " after " +
             std::to_string(m_lastSequence));
      m_haveSequence = true;
      // Follows the received number even after a mismatch, so one gap counts once: 5, 8, 9 gives a
      // single failure, at 8.
      m_lastSequence = frame.sequence;
      // Two copies: m_received keeps the whole history for the test, while m_pending is used up by
      // the script and the handlers.
      m_received.push_back(frame);
      m_pending.push_back(std::move(frame));
    }
  }

  void Serve(const std::map<uint16_t, TGroupHandler>& handlers, const TDataHandler& dataHandler) {
    while (!m_pending.empty()) {
      SFrame frame = std::move(m_pending.front());
      m_pending.pop_front();
      // A data handler replaces the group handlers entirely; frames on other channels are dropped.
      if (dataHandler) {
        if (frame.channel == kChannelData) dataHandler(*this, frame);
        continue;
      }
      SKemo kemo;
      // Frames on other channels, undecodable commands and groups without a handler are passed
      // over without a failure; they can still be seen in Received.
      if (frame.channel != kChannelData || !DecodeKemo(frame.payload, &kemo)) continue;
      auto handler = handlers.find(kemo.group);
      if (handler != handlers.end()) handler->second(*this, kemo);
    }
  }

  void CloseFd() {
    if (m_fd >= 0) close(m_fd);
    // Setting -1 makes repeated calls do nothing. A second close could hit a descriptor number
    // that the process has since given to something else.
    m_fd = -1;
  }

  size_t m_index;
  int m_fd;
  std::vector<TScript::SStep> m_steps;
  size_t m_step = 0;
  bool m_failed = false;
  Bytes m_out;
  TFrameDecoder m_decoder;
  bool m_framingFailed = false;
  std::vector<SFrame> m_received;
  std::deque<SFrame> m_pending;
  bool m_haveSequence = false;
  uint16_t m_lastSequence = 0;
  // The server's own numbering, independent of m_lastSequence, which follows the client's.
  uint16_t m_nextSequence = 0x4000;
  // Set by Close; m_shutDown records that Flush has carried it out.
  bool m_closing = false;
  bool m_shutDown = false;
  bool m_peerClosed = false;
  std::vector<std::string> m_failures;
};

// ---------------------------------------------------------------------------------------
// Server

namespace {
// The message has no content of its own; its arrival is what lets the test's message loop run and
// look at its condition again.
void IgnoreMessage(uint32_t, void*, void*) {}
}  // namespace

TPelanServer::TPelanServer() = default;

TPelanServer::~TPelanServer() { Stop(); }

// On failure no thread is running, and descriptors already created stay open until Stop closes
// them.
bool TPelanServer::Start() {
  m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_listenFd < 0 || m_wakeFd < 0) return false;
  // The zeroed port lets the kernel choose a free one; getsockname then writes the chosen port
  // back into the same structure.
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(m_listenFd, SOMAXCONN) != 0 ||  // many clients may connect at once
      getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return false;
  m_port = ntohs(address.sin_port);
  // The queue and message id are settled before the thread starts, because Announce reads them
  // without the lock.
  m_notifyQueue = QuibGetMessageQueue();
  if (m_notifyQueue) {
    m_notifyId = QuibRequestMessageId();
    if (!m_notifyId || !QuibRegisterMessageCallback(m_notifyId, IgnoreMessage))
      m_notifyQueue = nullptr;
  }
  m_thread = std::thread([this] { Run(); });
  return true;
}

void TPelanServer::Stop() {
  if (m_thread.joinable()) {
    // Must be set before Wake, so that the woken loop sees it when it tests its condition. A round
    // already under way is finished first.
    m_stop = true;
    Wake();
    m_thread.join();
  }
  // Only after the join, since the thread uses the connections and descriptors. This also discards
  // the recorded frames and failures, so a test has to read its snapshots before Stop.
  m_connections.clear();
  if (m_listenFd >= 0) close(m_listenFd);
  if (m_wakeFd >= 0) close(m_wakeFd);
  // Keeps a second Stop, such as the one from the destructor, from closing the numbers again.
  m_listenFd = m_wakeFd = -1;
  if (m_notifyQueue) QuibUnregisterMessageCallback(m_notifyId);  // safe after the runtime stopped
  m_notifyQueue = nullptr;
}

void TPelanServer::Wake() {
  // An eventfd adds up what is written, so several wakes before the next poll merge into one
  // event.
  const uint64_t one = 1;
  if (m_wakeFd >= 0 && write(m_wakeFd, &one, sizeof one) < 0) {
    // The counter cannot overflow in practice; a failed wake only delays the loop.
  }
}

// Called at the end of every round, whether or not anything changed, so a waiting test must check
// its condition again after each message.
void TPelanServer::Announce() {
  if (m_notifyQueue) QuibPostMessage(m_notifyQueue, m_notifyId, nullptr, nullptr);
}

void TPelanServer::Accept() {
  // Takes all waiting clients in one round; accept4 ends the loop by failing, normally because
  // none is left.
  for (;;) {
    const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    const int on = 1;
    // Turns off Nagle's delay, so small frames leave without waiting for earlier ones to be
    // acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    TScript script = m_defaultScript;
    if (!m_scripts.empty()) {
      script = std::move(m_scripts.front());
      m_scripts.erase(m_scripts.begin());
    }
    // The index equals the position in m_connections. Closed connections stay in the vector, so an
    // index keeps its meaning until Stop.
    m_connections.push_back(
        std::make_unique<TServerConnection>(m_connections.size(), fd, std::move(script)));
  }
}

void TPelanServer::Run() {
  std::vector<pollfd> fds;
  while (!m_stop) {
    fds.clear();
    fds.push_back({m_wakeFd, POLLIN, 0});
    fds.push_back({m_listenFd, POLLIN, 0});
    {
      // Held only while the list is built, so that other threads can get in during the poll.
      std::lock_guard<std::recursive_mutex> hold(m_lock);
      for (auto& c : m_connections) {
        // Asks for POLLOUT only with output waiting; an idle socket is nearly always writable and
        // would make poll return again and again.
        if (c->Fd() >= 0)
          fds.push_back({c->Fd(), static_cast<short>(POLLIN | (c->WantsWrite() ? POLLOUT : 0)), 0});
      }
    }
    // After a signal the revents fields are still the zeros set above, so the round simply finds
    // no socket ready.
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    // Held for the rest of the round, so snapshots show the state between rounds. Steps, actions
    // and handlers all run under it.
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    uint64_t count = 0;
    // Reading sets the counter back to 0; otherwise the next poll would return at once.
    if (fds[0].revents && read(m_wakeFd, &count, sizeof count) < 0) count = 0;
    // A new connection is not in fds yet, but it is advanced and flushed below, so its first sends
    // go out in this same round.
    if (fds[1].revents) Accept();
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      for (auto& c : m_connections) {
        // Matched by descriptor because closed connections are left out of fds, so positions there
        // do not line up with m_connections.
        if (c->Fd() == fds[i].fd) c->Read();
      }
    }
    // Runs before the scripts advance, so bytes from posted actions go ahead of those queued by
    // steps and handlers in this round.
    for (auto& [index, action] : m_posted) {
      if (index < m_connections.size()) action(*m_connections[index]);
    }
    m_posted.clear();
    // Goes through all connections, not just the readable ones, since an opened gate or a posted
    // action causes no socket event.
    for (auto& c : m_connections) {
      c->Advance(m_openGates, m_handlers, m_dataHandler);
      c->Flush();
    }
    Announce();
  }
}

void TPelanServer::AddScript(TScript script) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  // Needs no wake: a queued script matters only when the next client is accepted, and that ends
  // the poll by itself.
  m_scripts.push_back(std::move(script));
}

void TPelanServer::SetDefaultScript(TScript script) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  m_defaultScript = std::move(script);
}

// Frames served before the handler was set are already gone, so register it before the
// connection's script can finish.
void TPelanServer::SetGroupHandler(uint16_t group, TGroupHandler handler) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  m_handlers[group] = std::move(handler);
  Wake();
}

void TPelanServer::SetDataHandler(TDataHandler handler) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  // An empty function gives the frames back to the group handlers.
  m_dataHandler = std::move(handler);
  Wake();
}

void TPelanServer::OpenGate(int gate) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  m_openGates.insert(gate);
  Wake();
}

// True means queued, not done. If the connection closes before the next round, the action still
// runs but its sends are dropped.
bool TPelanServer::Post(size_t connection, TAction action) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  TServerConnection* c = Find(connection);
  if (!c || c->Fd() < 0) return false;
  m_posted.emplace_back(connection, std::move(action));
  Wake();
  return true;
}

// The caller must hold m_lock; the pointer stays valid until Stop clears the connections.
TServerConnection* TPelanServer::Find(size_t connection) {
  return connection < m_connections.size() ? m_connections[connection].get() : nullptr;
}

size_t TPelanServer::ConnectionCount() {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  return m_connections.size();
}

std::vector<SFrame> TPelanServer::Received(size_t connection) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  TServerConnection* c = Find(connection);
  // Returns a copy, since the server's thread goes on appending to the original.
  return c ? c->Received() : std::vector<SFrame>();
}

size_t TPelanServer::ReceivedCount(size_t connection, uint8_t channel) {
  size_t n = 0;
  // Received takes the lock and returns a copy, so the counting itself needs none.
  for (const SFrame& frame : Received(connection)) n += frame.channel == channel;
  return n;
}

bool TPelanServer::ScriptDone(size_t connection) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  TServerConnection* c = Find(connection);
  // False for an unknown index and also for a script stopped by a mismatch, so a test waiting for
  // true should look at Failures too.
  return c && c->ScriptDone();
}

bool TPelanServer::PeerClosed(size_t connection) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  TServerConnection* c = Find(connection);
  return c && c->PeerClosed();
}

std::vector<std::string> TPelanServer::Failures() {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  std::vector<std::string> all;
  // Grouped by connection, not in the order in which the failures happened.
  for (auto& c : m_connections) all.insert(all.end(), c->Failures().begin(), c->Failures().end());
  return all;
}

std::string TPelanServer::FailureText() {
  std::string text;
  for (const std::string& f : Failures()) text += f + "\n";
  return text;
}

}  // namespace PelanTest
