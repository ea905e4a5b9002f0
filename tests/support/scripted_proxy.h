// A scripted proxy on loopback for what real proxies cannot be made to show: it speaks
// the server side of SOCKS4/4A, SOCKS5 (with the user name and password
// sub-negotiation) or HTTP CONNECT with its own small parser over plain bytes, records
// what the client sent, answers with the bytes the test scripted, and then acts as the
// destination itself (an echo, or the test's own far end), so no second peer is needed.
//
// Threads: built and read on the test's thread; the exchange runs on the peer's thread
// (TLoopbackPeer). The recorded request is read through Wait(), which waits for the
// handshake's end with a deadline.
#ifndef TESTS_SUPPORT_SCRIPTED_PROXY_H
#define TESTS_SUPPORT_SCRIPTED_PROXY_H

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "tests/support/loopback_peer.h"

namespace NetTest {

enum class EProxyKind { Socks4, Socks5, Https };

struct SProxyScript {
  std::string methodReply = std::string("\x05\x00", 2);  // SOCKS5: the method selection
  std::string authReply = std::string("\x01\x00", 2);    // SOCKS5: the sub-negotiation
  // The last reply: SOCKS4's 8 bytes, SOCKS5's CONNECT reply, the HTTP reply header.
  std::string reply;
  // Bytes of the destination sent in the same write as the reply.
  std::string trailer;
  // After the reply: echo (true) or close (false).
  bool echo = true;
  // When set, plays the destination after the reply instead of the echo.
  std::function<void(TLoopbackPeer& peer, int descriptor)> farEnd;
};

// What the proxy read, byte for byte and parsed.
struct SProxyRequest {
  std::string bytes;     // every handshake byte the client sent, in order
  std::string user;      // SOCKS4 user id, SOCKS5 user name
  std::string password;  // SOCKS5
  std::string host;      // SOCKS4A or SOCKS5 name, or the dotted address
  int port = 0;
  std::string header;  // HTTP: the request header up to and including CR LF CR LF
  bool done = false;   // the handshake's last request was read
};

class TScriptedProxy {
 public:
  TScriptedProxy(EProxyKind kind, SProxyScript script)
      : m_kind(kind),
        m_script(std::move(script)),
        m_peer([this](TLoopbackPeer& peer, int descriptor) { Serve(peer, descriptor); }) {}

  int Port() const { return m_peer.Port(); }
  void Stop() { m_peer.Stop(); }

  // The request once the handshake's last request is in (false on the deadline).
  bool Wait(SProxyRequest* out, int ms = 5000) {
    std::unique_lock<std::mutex> lock(m_mutex);
    bool done =
        m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_request.done; });
    *out = m_request;
    return done;
  }

 private:
  class TReader {
   public:
    TReader(TLoopbackPeer& peer, int descriptor, std::string* bytes)
        : m_peer(peer), m_descriptor(descriptor), m_bytes(bytes) {}
    bool Exactly(size_t n, std::string* out) {
      std::string part(n, '\0');
      if (n > 0 && !m_peer.ReadExactly(m_descriptor, part.data(), n)) return false;
      m_bytes->append(part);
      if (out) *out = part;
      return true;
    }
    bool Byte(uint8_t* out) {
      std::string part;
      if (!Exactly(1, &part)) return false;
      *out = static_cast<uint8_t>(part[0]);
      return true;
    }
    bool UpTo0(std::string* out) {
      out->clear();
      for (uint8_t byte = 0;;) {
        if (!Byte(&byte)) return false;
        if (byte == 0) return true;
        out->push_back(static_cast<char>(byte));
      }
    }
    bool Counted(std::string* out) {
      uint8_t n = 0;
      return Byte(&n) && Exactly(n, out);
    }
    bool Port(int* out) {
      std::string two;
      if (!Exactly(2, &two)) return false;
      *out = (static_cast<uint8_t>(two[0]) << 8) | static_cast<uint8_t>(two[1]);
      return true;
    }

   private:
    TLoopbackPeer& m_peer;
    int m_descriptor;
    std::string* m_bytes;
  };

  static std::string Dotted(const std::string& four) {
    std::string out;
    for (size_t i = 0; i < 4; ++i) {
      if (i) out += '.';
      out += std::to_string(static_cast<uint8_t>(four[i]));
    }
    return out;
  }

  void Serve(TLoopbackPeer& peer, int descriptor) {
    SProxyRequest request;
    TReader reader(peer, descriptor, &request.bytes);
    bool granted = false;
    switch (m_kind) {
      case EProxyKind::Socks4:
        granted = Socks4(reader, &request);
        break;
      case EProxyKind::Socks5:
        granted = Socks5(peer, descriptor, reader, &request);
        break;
      case EProxyKind::Https:
        granted = Https(reader, &request);
        break;
    }
    if (!granted) return;
    Record(request);
    const std::string last = m_script.reply + m_script.trailer;
    peer.WriteAll(descriptor, last.data(), last.size());
    if (m_script.farEnd) {
      m_script.farEnd(peer, descriptor);
    } else if (m_script.echo) {
      TLoopbackPeer::Echo()(peer, descriptor);
    } else {
      shutdown(descriptor, SHUT_WR);
      char byte;
      peer.ReadSome(descriptor, &byte, 1);
    }
  }

  // 04 01 port(2) address(4) user id 00 [name 00 for 0.0.0.x].
  static bool Socks4(TReader& reader, SProxyRequest* request) {
    std::string head, address;
    if (!reader.Exactly(2, &head) || !reader.Port(&request->port) || !reader.Exactly(4, &address) ||
        !reader.UpTo0(&request->user))
      return false;
    request->host = Dotted(address);
    if (address.compare(0, 3, std::string(3, '\0')) == 0 && address[3] != 0)
      return reader.UpTo0(&request->host);
    return true;
  }

  // 05 n methods; [01 ulen user plen password]; 05 01 00 type address port.
  bool Socks5(TLoopbackPeer& peer, int descriptor, TReader& reader, SProxyRequest* request) {
    std::string head, methods;
    uint8_t count = 0;
    if (!reader.Exactly(1, &head) || !reader.Byte(&count) || !reader.Exactly(count, &methods))
      return false;
    peer.WriteAll(descriptor, m_script.methodReply.data(), m_script.methodReply.size());
    const uint8_t method =
        m_script.methodReply.size() > 1 ? static_cast<uint8_t>(m_script.methodReply[1]) : 0xFF;
    if (method == 2) {
      uint8_t version = 0;
      if (!reader.Byte(&version) || !reader.Counted(&request->user) ||
          !reader.Counted(&request->password))
        return false;
      peer.WriteAll(descriptor, m_script.authReply.data(), m_script.authReply.size());
      if (m_script.authReply.size() < 2 || m_script.authReply[1] != 0) return Finish(request);
    } else if (method != 0) {
      return Finish(request);
    }
    std::string connect, address;
    uint8_t type = 0;
    if (!reader.Exactly(3, &connect) || !reader.Byte(&type)) return false;
    if (type == 1) {
      if (!reader.Exactly(4, &address)) return false;
      request->host = Dotted(address);
    } else if (!reader.Counted(&request->host)) {
      return false;
    }
    return reader.Port(&request->port);
  }

  void Record(SProxyRequest request) {
    std::lock_guard<std::mutex> lock(m_mutex);
    request.done = true;
    m_request = request;
    m_changed.notify_all();
  }

  // Records a handshake refused before its last request; the peer then closes.
  bool Finish(SProxyRequest* request) {
    Record(*request);
    return false;
  }

  // The header up to CR LF CR LF; the request line's host:port.
  static bool Https(TReader& reader, SProxyRequest* request) {
    std::string& header = request->header;
    while (header.size() < 4 || header.compare(header.size() - 4, 4, "\r\n\r\n") != 0) {
      uint8_t byte = 0;
      if (!reader.Byte(&byte)) return false;
      header.push_back(static_cast<char>(byte));
    }
    const size_t space = header.find(' ');
    const size_t colon = header.rfind(':', header.find(" HTTP/"));
    if (space == std::string::npos || colon == std::string::npos || colon < space) return true;
    request->host = header.substr(space + 1, colon - space - 1);
    request->port = atoi(header.c_str() + colon + 1);
    return true;
  }

  EProxyKind m_kind;
  SProxyScript m_script;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  SProxyRequest m_request;
  TLoopbackPeer m_peer;  // last: its thread starts once everything else is built
};

}  // namespace NetTest

#endif  // TESTS_SUPPORT_SCRIPTED_PROXY_H
