// A loopback HTTP tunnel server for tests, with its own small HTTP and frame codec
// (byte strings; independent of the core's header, buffer and tunnel classes).
//
// GET /hello opens a session (a new 16-byte id) and answers the hello frame naming
// where the session's requests go (this server, unless redirected). GET /monitor?sid=
// long-polls: it answers, with status 200, every frame queued for the client (connect
// status, data, disconnect status), or an empty body after a while. POST
// /data?sid=&seq= carries one frame: connect (the server connects the stream to a
// loopback destination and relays it both ways), data, or disconnect. Each data request
// must carry the session's id and the next sequence number; faults are counted.
//
// Scripts: the next answers of a path may be given a status instead (500, 502, 504,
// 407, ...); the first data request of a session can be dropped (the connection closed
// without an answer); the next monitor answer can carry a malformed frame; the hello
// can name another host and port.
//
// Threads: one acceptor and one thread per connection and per relayed stream; scripts
// and counters may be used from the test's thread at any time (under the server's lock).
#ifndef TESTS_SUPPORT_TUNNEL_SERVER_H
#define TESTS_SUPPORT_TUNNEL_SERVER_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TunnelTest {

// A request as the server read it.
struct STunnelRequest {
  std::string method;
  std::string target;  // path and query (an absolute URL's scheme and host removed)
  std::string connection;  // the Connection field
  std::string body;
  int connectionNumber = 0;
};

class TTunnelServer {
 public:
  TTunnelServer();
  ~TTunnelServer();
  TTunnelServer(const TTunnelServer&) = delete;
  TTunnelServer& operator=(const TTunnelServer&) = delete;

  int Port() const { return m_port; }
  // Ends every connection and stream and joins the threads.
  void Stop();

  // The next count answers on path ("/hello", "/monitor", "/data") get status instead.
  void FailNext(const std::string& path, int status, int count = 1);
  // The first data request of the next session is read and its connection closed.
  void DropFirstData();
  // The next monitor answer carries a frame whose length is below the header's.
  void MalformNextMonitor();
  // The hello names host:port instead of this server; to, when given, is the server
  // there, which then takes the session over (AdoptSession).
  void RedirectHello(const std::string& host, int port, TTunnelServer* to = nullptr);
  // Serves the session with these 16 id bytes as its own.
  void AdoptSession(const std::string& sid);
  // Streams asked for to loopback port from go to port to instead.
  void MapPort(int from, int to);
  // How long an idle monitor request waits before an empty answer.
  void SetMonitorWait(int ms);
  // Called (on a server thread) after each request has been recorded and after each
  // connection has ended.
  void OnRequest(std::function<void()> notify);

  std::vector<STunnelRequest> Requests() const;
  int Sessions() const;
  int SequenceFaults() const;  // data requests with a wrong sid or seq
  int StreamsConnected() const;
  int Connections() const;
  int OpenConnections() const;  // accepted and not ended yet

 private:
  struct SStream;
  struct SPendingFailure {
    std::string path;
    int status;
  };

  void AcceptLoop();
  void Serve(int descriptor, int number);
  bool ReadRequest(int descriptor, std::string* pending, STunnelRequest* out);
  bool WaitReadable(int descriptor, int ms);
  std::string Answer(const STunnelRequest& request, bool* close, bool* drop);
  std::string Hello();
  std::string Monitor(const std::string& sid);
  std::string Data(const STunnelRequest& request, bool* drop);
  void HandleFrame(const std::string& frame);
  void ConnectStream(uint16_t id, const std::string& host, int port);
  void Relay(std::shared_ptr<SStream> stream);
  void Queue(const std::string& frame);  // under m_mutex
  static std::string Reply(int status, const std::string& body, bool close);

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_stopping = false;
  int m_listen = -1;
  int m_port = 0;
  int m_stopPipe[2] = {-1, -1};
  std::thread m_acceptor;
  std::vector<std::thread> m_threads;
  int m_connections = 0;
  int m_openConnections = 0;

  std::string m_sid;  // the session's 16 bytes, empty before the first hello
  int m_sessions = 0;
  int m_lastSeq = 0;
  int m_sequenceFaults = 0;
  int m_streamsConnected = 0;
  std::deque<std::string> m_outbound;  // frames for the next monitor answer
  std::map<uint16_t, std::shared_ptr<SStream>> m_streams;
  std::vector<SPendingFailure> m_failures;
  bool m_dropFirstData = false;
  bool m_malformMonitor = false;
  std::string m_helloHost;
  int m_helloPort = 0;
  TTunnelServer* m_redirectTo = nullptr;
  int m_monitorWaitMs = 2000;
  std::map<int, int> m_portMap;
  std::vector<STunnelRequest> m_seen;
  std::function<void()> m_notify;
};

}  // namespace TunnelTest

#endif  // TESTS_SUPPORT_TUNNEL_SERVER_H
