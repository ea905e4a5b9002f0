// A scripted HTTP/1.1 server for tests of the HTTP stack, on loopback threads with
// its own small codec (independent of the production header and receiver classes).
// Requests are matched by method and path (an absolute-URL target, as a proxy gets it,
// is matched by its path; a route without query matches any query) against a route table; each route answers with a scripted
// reply. Every request is recorded with the raw head, its fields, its body and the
// number of the connection it came on; OnRequest hooks a notice to each. Connections are served one after the other
// Each connection is served on a thread of its own until the client ends it.
//
// Threads: routes are added on the test's thread before the client connects; routes
// run on the server's thread; Requests() may be called from any thread.
#ifndef TESTS_SUPPORT_SCRIPTED_HTTP_SERVER_H
#define TESTS_SUPPORT_SCRIPTED_HTTP_SERVER_H

#include <strings.h>

#include <functional>
#include <thread>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/loopback_peer.h"

namespace HttpTest {

using TFields = std::vector<std::pair<std::string, std::string>>;

// A request as the server read it.
struct SHttpRequestSeen {
  std::string head;  // the raw head, request line and field lines, without the blank line
  std::string method;
  std::string target;
  std::string path;  // the target's path and query
  TFields fields;
  std::string body;
  int connection = 0;  // 1 for the first connection accepted
  // The first value of a field (name without regard to case); empty when absent.
  std::string Field(const std::string& name) const {
    for (const auto& f : fields) {
      if (strcasecmp(f.first.c_str(), name.c_str()) == 0) return f.second;
    }
    return std::string();
  }
  bool Has(const std::string& name) const {
    for (const auto& f : fields) {
      if (strcasecmp(f.first.c_str(), name.c_str()) == 0) return true;
    }
    return false;
  }
};

// What a route answers.
struct SHttpReply {
  int status = 200;
  std::string reason = "OK";
  TFields fields;
  std::string body;
  bool close = false;    // "Connection: close" and end the connection after the reply
  bool stall = false;    // send nothing and hold the connection until the server stops
  bool chunked = false;  // send the body in two chunks
  bool noLength = false; // no Content-Length: the body ends with the connection
  std::string announcedLength;  // when set, the Content-Length sent (a lie about the body)
};

class TScriptedHttpServer {
 public:
  using TRoute = std::function<SHttpReply(const SHttpRequestSeen&)>;

  TScriptedHttpServer() {
    m_listen = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = NetTest::LoopbackAddress(0);
    bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(m_listen, 16);
    m_port = NetTest::BoundPort(m_listen);
    if (pipe(m_stopPipe) != 0) m_stopPipe[0] = m_stopPipe[1] = -1;
    m_acceptor = std::thread([this] { AcceptLoop(); });
  }
  ~TScriptedHttpServer() { Stop(); }
  TScriptedHttpServer(const TScriptedHttpServer&) = delete;
  TScriptedHttpServer& operator=(const TScriptedHttpServer&) = delete;

  int Port() const { return m_port; }
  // Ends every connection and joins the threads; routes are not called afterwards.
  void Stop() {
    if (!m_acceptor.joinable()) return;
    char byte = 0;
    ssize_t ignored = write(m_stopPipe[1], &byte, 1);
    (void)ignored;
    m_acceptor.join();
    for (std::thread& t : m_threads) t.join();
    m_threads.clear();
    close(m_listen);
    close(m_stopPipe[0]);
    close(m_stopPipe[1]);
  }

  void Route(const std::string& method, const std::string& path, TRoute route) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_routes.push_back({method, path, std::move(route)});
  }
  // The same reply every time.
  void Route(const std::string& method, const std::string& path, SHttpReply reply) {
    Route(method, path, [reply](const SHttpRequestSeen&) { return reply; });
  }
  std::vector<SHttpRequestSeen> Requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen;
  }
  // Called on the server's thread after each request is recorded (to wake the test's
  // message loop); set before the client connects.
  void OnRequest(std::function<void()> notify) { m_notify = std::move(notify); }
  int Connections() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(Port()) + path;
  }

  // The codec, public for the proxy tests' own peers.
  static bool ParseHead(const std::string& head, SHttpRequestSeen* out) {
    size_t end = head.find("\r\n");
    std::string line = head.substr(0, end);
    size_t a = line.find(' ');
    size_t b = line.rfind(' ');
    if (a == std::string::npos || b == a) return false;
    out->method = line.substr(0, a);
    out->target = line.substr(a + 1, b - a - 1);
    out->path = out->target;
    size_t scheme = out->path.find("://");
    if (scheme != std::string::npos) {
      size_t slash = out->path.find('/', scheme + 3);
      out->path = slash == std::string::npos ? "/" : out->path.substr(slash);
    }
    while (end != std::string::npos && end + 2 < head.size()) {
      size_t next = head.find("\r\n", end + 2);
      std::string field = head.substr(end + 2, next == std::string::npos ? std::string::npos
                                                                         : next - end - 2);
      size_t colon = field.find(':');
      if (colon == std::string::npos) return false;
      size_t value = field.find_first_not_of(' ', colon + 1);
      out->fields.push_back({field.substr(0, colon),
                             value == std::string::npos ? "" : field.substr(value)});
      end = next;
    }
    return true;
  }
  static std::string Compose(const SHttpReply& reply) {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& f : reply.fields) out += f.first + ": " + f.second + "\r\n";
    if (reply.close) out += "Connection: close\r\n";
    if (reply.chunked) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      size_t half = reply.body.size() / 2;
      for (const std::string& part : {reply.body.substr(0, half), reply.body.substr(half)}) {
        if (part.empty()) continue;
        char size[24];
        snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size + part + "\r\n";
      }
      return out + "0\r\n\r\n";
    }
    if (!reply.announcedLength.empty()) {
      out += "Content-Length: " + reply.announcedLength + "\r\n";
    } else if (!reply.noLength) {
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    return out + "\r\n" + reply.body;
  }

 private:
  struct SRouteEntry {
    std::string method;
    std::string path;
    TRoute route;
  };

  // Reads one request; false when the stream ends first.
  bool ReadRequest(int descriptor, std::string* pending, SHttpRequestSeen* out) {
    size_t end;
    while ((end = pending->find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore(descriptor, pending)) return false;
    }
    out->head = pending->substr(0, end);
    pending->erase(0, end + 4);
    if (!ParseHead(out->head, out)) return false;
    size_t length = static_cast<size_t>(atoi(out->Field("Content-Length").c_str()));
    while (pending->size() < length) {
      if (!ReadMore(descriptor, pending)) return false;
    }
    out->body = pending->substr(0, length);
    pending->erase(0, length);
    return true;
  }
  // Waits for bytes; false when the server stops first.
  bool WaitReadable(int descriptor) {
    struct pollfd set[2] = {{descriptor, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
    for (;;) {
      if (poll(set, 2, -1) < 0) continue;
      if (set[1].revents) return false;
      if (set[0].revents) return true;
    }
  }
  bool ReadMore(int descriptor, std::string* pending) {
    char block[4096];
    if (!WaitReadable(descriptor)) return false;
    ssize_t n = recv(descriptor, block, sizeof block, 0);
    if (n <= 0) return false;
    pending->append(block, static_cast<size_t>(n));
    return true;
  }

  SHttpReply Answer(const SHttpRequestSeen& request) {
    TRoute route;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_seen.push_back(request);
      for (const SRouteEntry& r : m_routes) {
        // A route without a query matches every query on its path.
        const std::string path = r.path.find('?') == std::string::npos
                                     ? request.path.substr(0, request.path.find('?'))
                                     : request.path;
        if (r.method == request.method && r.path == path) route = r.route;
      }
    }
    if (m_notify) m_notify();
    if (!route) {
      SHttpReply missing;
      missing.status = 404;
      missing.reason = "Not Found";
      return missing;
    }
    return route(request);
  }

  void AcceptLoop() {
    for (;;) {
      if (!WaitReadable(m_listen)) return;
      int descriptor = accept(m_listen, nullptr, nullptr);
      if (descriptor < 0) continue;
      int connection;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        connection = ++m_connections;
      }
      m_threads.emplace_back([this, descriptor, connection] {
        Serve(descriptor, connection);
        close(descriptor);
      });
    }
  }

  void Serve(int descriptor, int connection) {
    std::string pending;
    for (;;) {
      SHttpRequestSeen request;
      request.connection = connection;
      if (!ReadRequest(descriptor, &pending, &request)) return;
      SHttpReply reply = Answer(request);
      if (reply.stall) {
        char sink[256];
        while (WaitReadable(descriptor) && recv(descriptor, sink, sizeof sink, 0) > 0) {
        }
        return;
      }
      std::string bytes = Compose(reply);
      if (!WriteAll(descriptor, bytes)) return;
      if (reply.close || reply.noLength ||
          strcasecmp(request.Field("Connection").c_str(), "close") == 0) {
        return;
      }
    }
  }
  static bool WriteAll(int descriptor, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = send(descriptor, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  mutable std::mutex m_mutex;
  std::vector<SRouteEntry> m_routes;
  std::vector<SHttpRequestSeen> m_seen;
  int m_connections = 0;
  std::function<void()> m_notify;
  int m_listen = -1;
  int m_port = 0;
  int m_stopPipe[2] = {-1, -1};
  std::vector<std::thread> m_threads;  // the acceptor's only
  std::thread m_acceptor;
};

}  // namespace HttpTest

#endif  // TESTS_SUPPORT_SCRIPTED_HTTP_SERVER_H
