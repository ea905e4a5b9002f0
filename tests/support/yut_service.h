// A scripted YUT authentication service on loopback: a scripted HTTP server whose POST
// route reads each KEMO request of group 0x50C with its own codec and answers it with
// a reply holding one ticket record for the service asked, whose options carry a
// reservation (the host, port and cookie given). It records what it read.
//
// Use on the test's thread; the route runs on the server's thread and takes the lock.
#ifndef TESTS_SUPPORT_YUT_SERVICE_H
#define TESTS_SUPPORT_YUT_SERVICE_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/scripted_http_server.h"

namespace ZoltTest {

class TYutService {
 public:
  // What one request said.
  struct SRequestRead {
    uint32_t requestId = 0;
    uint32_t flags = 0;
    std::string user;
    std::string service;
    bool complete = false;
  };

  TYutService() {
    m_server.Route("POST", "/", [this](const HttpTest::SHttpRequestSeen& seen) {
      return Answer(seen.body);
    });
  }
  void SetReservation(const std::string& hostAndPort, const std::vector<uint8_t>& cookie) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_host = hostAndPort;
    m_cookie.assign(cookie.begin(), cookie.end());
  }
  int Port() const { return m_server.Port(); }
  void Stop() { m_server.Stop(); }
  std::vector<SRequestRead> Requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_read;
  }

  // The request's fields, read from the bytes: KEMO head, id, three constants, flags,
  // five TLVs, client information, a byte, the renewal word, user and service.
  static SRequestRead Read(const std::string& body) {
    SRequestRead r;
    size_t at = 10;
    uint32_t skip = 0;
    uint16_t count = 0;
    if (!U32(body, at, r.requestId) || !U32(body, at, skip) || !U32(body, at, skip) ||
        !U32(body, at, skip) || !U32(body, at, r.flags) || !U16(body, at, count) ||
        !SkipTlvs(body, at, count) || !U32(body, at, skip) || !U32(body, at, skip) ||
        !SkipString(body, at) || !SkipString(body, at) || !U16(body, at, count) ||
        !SkipTlvs(body, at, count) || at + 5 > body.size()) {
      return r;
    }
    at += 5;
    r.complete = String(body, at, r.user) && String(body, at, r.service);
    return r;
  }

 private:
  static bool U16(const std::string& b, size_t& at, uint16_t& v) {
    if (at + 2 > b.size()) return false;
    v = static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
    at += 2;
    return true;
  }
  static bool U32(const std::string& b, size_t& at, uint32_t& v) {
    uint16_t high = 0, low = 0;
    if (!U16(b, at, high) || !U16(b, at, low)) return false;
    v = (static_cast<uint32_t>(high) << 16) | low;
    return true;
  }
  static bool String(const std::string& b, size_t& at, std::string& out) {
    uint16_t n = 0;
    if (!U16(b, at, n) || at + n > b.size()) return false;
    out = b.substr(at, n);
    at += n;
    return true;
  }
  static bool SkipString(const std::string& b, size_t& at) {
    std::string ignored;
    return String(b, at, ignored);
  }
  static bool SkipTlvs(const std::string& b, size_t& at, uint16_t count) {
    for (uint16_t i = 0; i < count; ++i) {
      uint16_t tag = 0, n = 0;
      if (!U16(b, at, tag) || !U16(b, at, n) || at + n > b.size()) return false;
      at += n;
    }
    return true;
  }
  static void Put16(std::string& out, unsigned v) {
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
  }
  static void Put32(std::string& out, uint32_t v) {
    Put16(out, v >> 16);
    Put16(out, v & 0xFFFF);
  }
  static void PutString(std::string& out, const std::string& text) {
    Put16(out, static_cast<unsigned>(text.size()));
    out += text;
  }
  static void PutTlv(std::string& out, unsigned tag, const std::string& value) {
    Put16(out, tag);
    Put16(out, static_cast<unsigned>(value.size()));
    out += value;
  }

  HttpTest::SHttpReply Answer(const std::string& body) {
    std::lock_guard<std::mutex> lock(m_mutex);
    SRequestRead request = Read(body);
    m_read.push_back(request);
    HttpTest::SHttpReply reply;
    if (!request.complete || body.size() < 4 || body.compare(0, 4, "\x05\x0C\x00\x02", 4) != 0) {
      reply.status = 400;
      return reply;
    }
    std::string reservation;
    Put16(reservation, 1);
    Put16(reservation, 0);
    PutTlv(reservation, 5, m_host);
    PutTlv(reservation, 6, m_cookie);
    std::string record;
    Put16(record, 1);
    Put16(record, 3);
    record += "tkt";
    PutString(record, "SERVICE.REALM");
    PutString(record, request.service);
    PutString(record, "CLIENT.REALM");
    PutString(record, request.user);
    record += '\x12';
    PutString(record, std::string(32, '\x42'));
    for (int i = 0; i < 9; ++i) Put32(record, 0);
    Put16(record, 1);
    PutTlv(record, 3, reservation);
    std::string out("\x05\x0C\x00\x03\x00\x00\x00\x00\x00\x00", 10);
    Put32(out, request.requestId);
    Put32(out, 0);
    Put32(out, 0);
    PutString(out, "");
    PutString(out, "");
    Put16(out, 1);
    out += record;
    Put16(out, 0);
    reply.fields = {{"Content-Type", "application/x-kemo"}};
    reply.body = out;
    return reply;
  }

  mutable std::mutex m_mutex;
  std::string m_host;
  std::string m_cookie;
  std::vector<SRequestRead> m_read;
  HttpTest::TScriptedHttpServer m_server;  // last: its thread stops before the rest goes
};

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_YUT_SERVICE_H
