// A scripted conference server behind the named service "mpaudio", for client sessions
// signed on to the PELAN test server.
//
// Ticket side (the generic service's service requests, on the server's thread): a
// named-service request for "mpaudio" (or "mpvideo") is answered with a redirect to the
// conference's SIP address, its SIP user as the cookie, TLV 11 the conference id and TLV
// 12 its name (a request without an id opens a new conference; one with an id joins
// it), or, when the test says so, with an error (code 5). Requests are parsed here,
// with bounds checked, independently of the client's codec. The test may also send the
// connected calls control documents of its own (Send).
//
// SIP side: an instance of the SIP library stand-in of its own on a loopback address
// (driven through the library's entries, found in the loaded stand-in) takes every call
// and, whenever a call of a conference connects or ends, sends each connected call of
// that conference the conference record listing who is in (status empty) and who left
// (status "d"). A conference is the SIP user the calls are made to (the ticket's
// cookie).
//
// Threads: the ticket side runs on the PELAN server's thread, the SIP side on the
// stand-in's event thread; one mutex guards the state. Start and Stop belong to the
// test's thread.
#ifndef TESTS_SUPPORT_MPAUDIO_SERVER_H
#define TESTS_SUPPORT_MPAUDIO_SERVER_H

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "interfaces/media_sipx.h"
#include "tests/support/pelan_generic_service.h"
#include "tests/support/sip_test_port.h"

// The stand-in entries the server calls (as in interfaces/media_sipx.h).
#define ZOLT_MPAUDIO_ENTRIES(X)                                                              \
  X(sipxInitialize, (SIPX_INST*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*,   \
                     const char*, bool, const char*, const char*, const char*))              \
  X(sipxUnInitialize, (SIPX_INST, bool))                                                    \
  X(sipxEventListenerAdd, (SIPX_INST, SIPX_EVENT_CALLBACK_PROC, void*))                     \
  X(sipxEventListenerRemove, (SIPX_INST, SIPX_EVENT_CALLBACK_PROC, void*))                  \
  X(sipxCallAccept,                                                                         \
    (SIPX_CALL, SIPX_VIDEO_DISPLAY*, SIPX_SECURITY_ATTRIBUTES*, SIPX_CALL_OPTIONS*))        \
  X(sipxCallAnswer, (SIPX_CALL, bool))                                                      \
  X(sipxCallDestroy, (SIPX_CALL))                                                           \
  X(sipxCallSendInfo, (SIPX_INFO*, SIPX_CALL, const char*, const char*, size_t))            \
  X(sipxCallGetRemoteID, (SIPX_CALL, char*, size_t))                                        \
  X(sipxCallGetLocalID, (SIPX_CALL, char*, size_t))

namespace ZoltTest {

class TMpaudioServer {
 public:
  static inline const int32_t kSipPort = QuibTest::SipTestPort();
  static constexpr uint16_t kRefusedCode = 5;

  // One named-service request as it arrived.
  struct SRequest {
    size_t connection = 0;
    std::string service;
    std::string id;    // TLV 11 ("" when absent)
    std::string name;  // TLV 12 ("" when absent)
  };

  // The server answers service requests of host's connections from now on.
  TMpaudioServer(PelanTest::TPelanGenericService& host, std::string address)
      : m_address(std::move(address)) {
    host.SetCommandHandler(kServiceRequest, [this](PelanTest::TPelanConnection& connection,
                                                   const PelanTest::SKemo& kemo) {
      Answer(connection, kemo);
    });
  }
  ~TMpaudioServer() { Stop(); }
  TMpaudioServer(const TMpaudioServer&) = delete;
  TMpaudioServer& operator=(const TMpaudioServer&) = delete;

  // Starts the SIP side in the stand-in loaded as library; false when it cannot.
  bool Start(void* library) {
#define ZOLT_MPAUDIO_BIND(name, parameters) \
  m_##name = reinterpret_cast<decltype(m_##name)>(dlsym(library, #name));
    ZOLT_MPAUDIO_ENTRIES(ZOLT_MPAUDIO_BIND)
#undef ZOLT_MPAUDIO_BIND
    if (!m_sipxInitialize || !m_sipxUnInitialize || !m_sipxEventListenerAdd ||
        !m_sipxEventListenerRemove || !m_sipxCallAccept || !m_sipxCallAnswer ||
        !m_sipxCallDestroy || !m_sipxCallSendInfo || !m_sipxCallGetRemoteID ||
        !m_sipxCallGetLocalID)
      return false;
    const std::string identity = "<sip:mpaudio@" + m_address + ":" + std::to_string(kSipPort) + ">";
    if (m_sipxInitialize(&m_instance, kSipPort, kSipPort, -1, 17000, 16, identity.c_str(),
                         m_address.c_str(), true, nullptr, nullptr, nullptr) != SIPX_RESULT_SUCCESS)
      return false;
    return m_sipxEventListenerAdd(m_instance, &TMpaudioServer::OnEvent, this) ==
           SIPX_RESULT_SUCCESS;
  }
  // Ends every call and the instance (no event arrives once it returns).
  void Stop() {
    if (!m_instance) return;
    m_sipxEventListenerRemove(m_instance, &TMpaudioServer::OnEvent, this);
    std::vector<SIPX_CALL> calls;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      for (const auto& [call, one] : m_calls) calls.push_back(call);
      m_calls.clear();
    }
    for (SIPX_CALL call : calls) m_sipxCallDestroy(call);
    m_sipxUnInitialize(m_instance, true);
    m_instance = 0;
  }
  // Sends a control document of the server's own (its XML text, without the
  // declaration) to every connected call.
  void Send(const std::string& document) {
    std::vector<SIPX_CALL> targets;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      for (const auto& [call, one] : m_calls)
        if (one.connected) targets.push_back(call);
    }
    const std::string content = "<?xml version=\"1.0\"?>" + document;
    for (SIPX_CALL call : targets) {
      SIPX_INFO sent = 0;
      m_sipxCallSendInfo(&sent, call, kControlType, content.data(), content.size());
    }
  }
  // Refuse the tickets asked for from now on (true) or give them again (false).
  void SetRefuse(bool refuse) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_refuse = refuse;
  }
  std::vector<SRequest> Requests() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_requests;
  }
  // Who is connected to the conference now (the callers' SIP users).
  std::set<std::string> Present(const std::string& conference) {
    std::lock_guard<std::mutex> hold(m_lock);
    std::set<std::string> in;
    for (const auto& [call, one] : m_calls)
      if (one.connected && one.conference == conference) in.insert(one.caller);
    return in;
  }

 private:
  static constexpr uint16_t kServiceRequest = 0x0004;
  static constexpr uint16_t kServiceRedirect = 0x0005;
  static constexpr uint16_t kError = 0x0001;
  static constexpr uint16_t kTlvNamedService = 0x0085;
  static constexpr char kControlType[] = "application/x-zukconfctl+xml";

#define ZOLT_MPAUDIO_POINTER(name, parameters) \
  SIPX_RESULT(*m_##name) parameters = nullptr;
  ZOLT_MPAUDIO_ENTRIES(ZOLT_MPAUDIO_POINTER)
#undef ZOLT_MPAUDIO_POINTER

  struct SCall {
    std::string caller;
    std::string conference;
    bool connected = false;
  };

  // The user part of a SIP address ("<sip:user@host:port>" or "sip:user@host").
  static std::string SipUser(const std::string& address) {
    const size_t start = address.find("sip:");
    if (start == std::string::npos) return "";
    const size_t end = address.find_first_of("@>;", start + 4);
    return address.substr(start + 4, end == std::string::npos ? std::string::npos : end - start - 4);
  }

  // What the callers send (their subscriptions, requests) goes unanswered.
  static bool OnEvent(SIPX_EVENT_CATEGORY category, void* info, void* user) {
    if (category == EVENT_CATEGORY_CALLSTATE)
      static_cast<TMpaudioServer*>(user)->OnCallState(*static_cast<const SIPX_CALLSTATE_INFO*>(info));
    return true;
  }

  void OnCallState(const SIPX_CALLSTATE_INFO& state) {
    switch (state.event) {
      case CALLSTATE_OFFERING: {
        char remote[256] = {}, local[256] = {};
        m_sipxCallGetRemoteID(state.call, remote, sizeof remote - 1);
        m_sipxCallGetLocalID(state.call, local, sizeof local - 1);
        {
          std::lock_guard<std::mutex> hold(m_lock);
          m_calls[state.call] = {SipUser(remote), SipUser(local), false};
        }
        m_sipxCallAccept(state.call, nullptr, nullptr, nullptr);
        break;
      }
      case CALLSTATE_ALERTING:
        m_sipxCallAnswer(state.call, true);
        break;
      case CALLSTATE_CONNECTED:
        Roster(state.call, true);
        break;
      case CALLSTATE_DISCONNECTED:
        Roster(state.call, false);
        m_sipxCallDestroy(state.call);
        break;
      default:
        break;
    }
  }

  // The call joined or left its conference: every connected call of it hears the record.
  void Roster(SIPX_CALL changed, bool joined) {
    std::string conference;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      const auto found = m_calls.find(changed);
      if (found == m_calls.end() || found->second.connected == joined) return;
      found->second.connected = joined;
      conference = found->second.conference;
      std::set<std::string>& left = m_left[conference];
      if (joined) {
        left.erase(found->second.caller);
      } else {
        left.insert(found->second.caller);
        m_calls.erase(found);
      }
    }
    Broadcast(conference);
  }

  // The conference record of who is in and who left, to each connected call of it.
  void Broadcast(const std::string& conference) {
    std::vector<SIPX_CALL> targets;
    std::string document;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      document = "<?xml version=\"1.0\"?><c-i v=\"" + std::to_string(++m_version) + "\"><us>";
      for (const auto& [call, one] : m_calls) {
        if (!one.connected || one.conference != conference) continue;
        document += "<u sn=\"sip:" + one.caller + "\"><ep><s></s></ep></u>";
        targets.push_back(call);
      }
      for (const std::string& name : m_left[conference])
        document += "<u sn=\"sip:" + name + "\"><ep><s>d</s></ep></u>";
      document += "</us></c-i>";
    }
    for (SIPX_CALL call : targets) {
      SIPX_INFO sent = 0;
      m_sipxCallSendInfo(&sent, call, kControlType, document.data(),
                         document.size());
    }
  }

  // A service request: U16 group, then TLVs; a named-service request has group 1 and
  // TLV 0x85 holding a U16-counted name and a U16-counted TLV block. Other requests
  // stay unanswered, as the generic service leaves them.
  void Answer(PelanTest::TPelanConnection& connection, const PelanTest::SKemo& kemo) {
    PelanTest::TTlvList tlvs;
    if (kemo.body.size() < 2 ||
        !PelanTest::ParseTlvs(kemo.body.data() + 2, kemo.body.size() - 2, &tlvs))
      return;
    const PelanTest::STlv* named = PelanTest::FindTlv(tlvs, kTlvNamedService);
    if (!named) return;
    SRequest request;
    request.connection = connection.Index();
    PelanTest::TReader reader(named->value);
    uint16_t length = 0, count = 0;
    PelanTest::Bytes name;
    if (!reader.U16(&length) || !reader.Take(length, &name) || !reader.U16(&count)) return;
    request.service.assign(name.begin(), name.end());
    for (uint16_t i = 0; i < count; ++i) {
      uint16_t tag = 0, size = 0;
      PelanTest::Bytes value;
      if (!reader.U16(&tag) || !reader.U16(&size) || !reader.Take(size, &value)) return;
      if (tag == 11) request.id.assign(value.begin(), value.end());
      if (tag == 12) request.name.assign(value.begin(), value.end());
    }
    PelanTest::SKemo reply;
    reply.group = kemo.group;
    reply.requestId = kemo.requestId;
    std::lock_guard<std::mutex> hold(m_lock);
    m_requests.push_back(request);
    if (m_refuse || (request.service != "mpaudio" && request.service != "mpvideo")) {
      reply.type = kError;
      PelanTest::PutU16(reply.body, kRefusedCode);
    } else {
      if (request.id.empty()) request.id = "conf-" + std::to_string(++m_conferences);
      const std::string host = m_address + ":" + std::to_string(kSipPort);
      const std::string cookie = request.id;
      reply.type = kServiceRedirect;
      PelanTest::PutTlv(reply.body, 0x0005, PelanTest::Bytes(host.begin(), host.end()));
      PelanTest::PutTlv(reply.body, 0x0006, PelanTest::Bytes(cookie.begin(), cookie.end()));
      PelanTest::PutTlv(reply.body, 11, PelanTest::Bytes(request.id.begin(), request.id.end()));
      const std::string title = request.name.empty() ? "Conference" : request.name;
      PelanTest::PutTlv(reply.body, 12, PelanTest::Bytes(title.begin(), title.end()));
    }
    connection.SendKemo(reply);
  }

  std::string m_address;
  SIPX_INST m_instance = 0;
  std::mutex m_lock;
  std::map<SIPX_CALL, SCall> m_calls;
  std::map<std::string, std::set<std::string>> m_left;  // by conference
  int m_version = 0;
  bool m_refuse = false;
  int m_conferences = 0;
  std::vector<SRequest> m_requests;
};

#undef ZOLT_MPAUDIO_ENTRIES

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_MPAUDIO_SERVER_H
