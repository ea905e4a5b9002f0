// Scripted PELAN test server: a loopback TCP server on 127.0.0.1 and an ephemeral port,
// running on its own thread, speaking GIRT frames with the codec of pelan_codec.h.
//
// Each accepted connection runs a script of steps (send a frame, expect a frame, wait
// for the test to open a gate, close, reset, ...), taken in order from the scripts the
// test queued (the default script when none is left). Sends run as soon as they are
// reached; an expect waits for the client's next frame (keep-alive frames are skipped
// unless a keep-alive is what is expected). When a connection's script is done, the
// client's data frames go to the group handlers registered by KEMO group. Every frame
// received is recorded, and the client's sequence numbers are checked (any first
// number, then +1 per frame on every channel, 0xFFFF followed by 0).
//
// Waiting: the server posts an empty message to the queue of the thread that called
// Start whenever something changed (a connection, a frame, a close), so a test runs its
// message loop until a condition on the server's snapshots holds (RunUntil in
// tests/support/message_fixture.h) and never sleeps.
//
// Threads: TScript is built on the test's thread before it is queued. Steps, actions
// and handlers run on the server's thread and may only use the TPelanConnection they
// are given. The snapshot accessors of TPelanServer may be called from any thread.
#ifndef TESTS_SUPPORT_PELAN_SERVER_H
#define TESTS_SUPPORT_PELAN_SERVER_H

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/pelan_codec.h"

namespace PelanTest {

class TPelanServer;
class TServerConnection;

// The server side of one connection, as steps, actions and handlers see it (server's
// thread only).
class TPelanConnection {
 public:
  virtual ~TPelanConnection() = default;
  // Index of the connection in accept order, from 0.
  virtual size_t Index() const = 0;
  // Sends one frame with the next server sequence number.
  virtual void Send(uint8_t channel, const Bytes& payload) = 0;
  void SendKemo(const SKemo& kemo) { Send(kChannelData, EncodeKemo(kemo)); }
  // Sends bytes as they are (no sequence number used).
  virtual void SendRaw(const Bytes& bytes) = 0;
  // The number the next frame gets; SkipSequence leaves a gap of n numbers.
  virtual uint16_t NextSequence() const = 0;
  virtual void SetNextSequence(uint16_t next) = 0;
  void SkipSequence(uint16_t n) { SetNextSequence(static_cast<uint16_t>(NextSequence() + n)); }
  // Orderly close once queued bytes are out; Reset closes at once with a reset.
  virtual void Close() = 0;
  virtual void Reset() = 0;
  // Records a failure of this connection (shown by TPelanServer::Failures).
  virtual void Fail(const std::string& what) = 0;
};

// Checks a received frame; returns an empty text when it is as expected.
using TFrameCheck = std::function<std::string(const SFrame&)>;
using TSignOnCheck = std::function<std::string(const SSignOn&)>;
using TAction = std::function<void(TPelanConnection&)>;
// Answers one KEMO command of the handler's group.
using TGroupHandler = std::function<void(TPelanConnection&, const SKemo&)>;
// Takes every data frame after the script (the group handlers then see none).
using TDataHandler = std::function<void(TPelanConnection&, const SFrame&)>;

class TScript {
 public:
  // Server sign-on: U32 1 and TLV 0x8001 with the maximum payload.
  TScript& SendSignOn(uint32_t maxPayload = 8192);
  // Sign-on with a payload chosen by the caller.
  TScript& SendSignOnPayload(const Bytes& payload);
  // Expects the client's sign-on: version 1, TLV 0x8003 = 0x100000 and, when cookie is
  // not empty, TLV 6 equal to it; then the extra check.
  TScript& ExpectSignOn(const Bytes& cookie = {}, TSignOnCheck check = {});
  TScript& Send(uint8_t channel, const Bytes& payload);
  TScript& SendKemo(const SKemo& kemo);
  TScript& SendRaw(const Bytes& bytes);
  // A large payload as head, body pieces of at most piece bytes, and tail; total is the
  // announced length (the payload's when 0).
  TScript& SendLargeData(const Bytes& payload, size_t piece, uint32_t total = 0);
  // Misbehaviour: a frame with a bad start byte; a gap of n sequence numbers.
  TScript& SendBadStartByte();
  TScript& SkipSequence(uint16_t n);
  TScript& SetNextSequence(uint16_t next);
  TScript& Expect(uint8_t channel, TFrameCheck check = {});
  TScript& ExpectKemo(uint16_t group, uint16_t type,
                      std::function<std::string(const SKemo&)> check = {});
  // Waits until the test calls TPelanServer::OpenGate(gate).
  TScript& WaitGate(int gate);
  TScript& Do(TAction action);
  TScript& Close();
  TScript& Reset();

 private:
  friend class TServerConnection;
  struct SStep {
    enum EKind { kAction, kExpect, kGate } kind = kAction;
    TAction action;
    std::function<std::string(TPelanConnection&, const SFrame&)> expect;
    bool skipKeepAlive = true;
    int gate = 0;
    std::string what;
  };
  TScript& AddAction(std::string what, TAction action);
  TScript& AddExpect(std::string what, bool skipKeepAlive,
                     std::function<std::string(TPelanConnection&, const SFrame&)> expect);
  std::vector<SStep> m_steps;
};

class TPelanServer {
 public:
  TPelanServer();
  ~TPelanServer();
  TPelanServer(const TPelanServer&) = delete;
  TPelanServer& operator=(const TPelanServer&) = delete;

  // Listens on 127.0.0.1 and an ephemeral port and starts the server's thread; changes
  // are announced to the calling thread's queue when it has one. False on failure.
  bool Start();
  // Closes every connection and ends the thread (also done by the destructor).
  void Stop();
  uint16_t Port() const { return m_port; }

  // Scripts for the connections still to be accepted, in order.
  void AddScript(TScript script);
  // Script of connections accepted when no queued script is left (empty by default).
  void SetDefaultScript(TScript script);
  void SetGroupHandler(uint16_t group, TGroupHandler handler);
  void SetDataHandler(TDataHandler handler);
  void OpenGate(int gate);
  // Runs an action on a connection from the server's thread (e.g. send a frame at a
  // moment the test chooses); false when there is no such open connection.
  bool Post(size_t connection, TAction action);

  // Snapshots.
  size_t ConnectionCount();
  std::vector<SFrame> Received(size_t connection);
  size_t ReceivedCount(size_t connection, uint8_t channel);
  bool ScriptDone(size_t connection);
  // The client closed its side (end of stream or reset).
  bool PeerClosed(size_t connection);
  // Failures of every connection (script mismatches, sequence or framing faults).
  std::vector<std::string> Failures();
  std::string FailureText();

 private:
  void Run();
  void Accept();
  void Announce();
  void Wake();
  TServerConnection* Find(size_t connection);

  std::recursive_mutex m_lock;
  std::vector<std::unique_ptr<TServerConnection>> m_connections;
  std::vector<TScript> m_scripts;
  TScript m_defaultScript;
  std::map<uint16_t, TGroupHandler> m_handlers;
  TDataHandler m_dataHandler;
  std::set<int> m_openGates;
  std::vector<std::pair<size_t, TAction>> m_posted;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  int m_listenFd = -1;
  int m_wakeFd = -1;
  uint16_t m_port = 0;
  void* m_notifyQueue = nullptr;
  uint32_t m_notifyId = 0;

  friend class TServerConnection;
};

}  // namespace PelanTest

#endif  // TESTS_SUPPORT_PELAN_SERVER_H
