// Doubles for the HTTP tunnel's tests: a fake HTTP client registered over
// CLSID_HttpClient that records every request (method, URL, fields, body, flags) and
// lets the test answer each one with a status and body or an error, and a small codec
// of tunnel frames on byte strings (independent of the core's buffer and header).
#ifndef TESTS_CORE_NET_TUNNEL_DOUBLES_H
#define TESTS_CORE_NET_TUNNEL_DOUBLES_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/http.h"
#include "runtime/bstr.h"
#include "tests/support/fake_object.h"

namespace TunnelTest {

// ---- Frames ----

inline std::string U16(uint32_t v) {
  // High byte first: 0x443 becomes 04 43. The two chars are given as a list, so a zero byte stays
  // part of the string.
  return std::string{static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}
// U16 length, header group 0x443 / type / flags 0 / request id 0, payload.
inline std::string Frame(uint16_t type, const std::string& payload, uint16_t group = 0x443) {
  // The header takes 2 + 2 + 2 + 4 = 10 bytes. The length in front covers header and payload but
  // not itself: a payload of 3 gives 13, and 15 bytes in the frame. The zeros are made by count
  // because a literal would end at the first one.
  std::string kemo = U16(group) + U16(type) + U16(0) + std::string(4, '\0') + payload;
  return U16(static_cast<uint32_t>(kemo.size())) + kemo;
}
// sid16 goes in without a length in front, so the caller must pass exactly the size that the
// reader expects. The host carries its own U16 length.
inline std::string Hello(const std::string& sid16, const std::string& host, uint16_t port) {
  return Frame(2, sid16 + U16(static_cast<uint32_t>(host.size())) + host + U16(port));
}
inline std::string ConnectStatus(uint16_t id, uint8_t status) {
  return Frame(4, U16(id) + std::string(1, static_cast<char>(status)));
}
inline std::string DisconnectStatus(uint16_t id, uint8_t status) {
  return Frame(7, U16(id) + std::string(1, static_cast<char>(status)));
}
inline std::string Data(uint16_t id, const std::string& bytes) { return Frame(5, U16(id) + bytes); }
// Starts with a zero byte, which shows up code that would treat the value as a C string.
inline std::string Sid0To15() {
  std::string sid;
  for (int i = 0; i < 16; ++i) sid.push_back(static_cast<char>(i));
  return sid;
}

// A frame the client sent: type, stream id and what follows the id.
struct SSentFrame {
  // The fields stay at -1 when the body is too short to parse, a value that no parsed frame can
  // give.
  int length = -1;  // the length field
  int group = -1;
  int type = -1;
  int id = -1;
  std::string rest;
};
// Needs 14 bytes: the length (2), the header (10) and the stream id (2). Bytes 6 to 11, flags and
// request id, are skipped. The length field is passed on as sent and not compared with the body,
// so a test can check it.
inline SSentFrame ParseSent(const std::string& body) {
  SSentFrame f;
  // The cast to uint8_t keeps bytes from 0x80 up from turning negative before they are shifted.
  auto at = [&](size_t i) { return static_cast<int>(static_cast<uint8_t>(body[i])); };
  if (body.size() < 14) return f;
  f.length = at(0) << 8 | at(1);
  f.group = at(2) << 8 | at(3);
  f.type = at(4) << 8 | at(5);
  f.id = at(12) << 8 | at(13);
  f.rest = body.substr(14);
  return f;
}

// ---- The fake HTTP client ----

inline std::string Narrow(const char16_t* text) {
  // Keeps the low byte of each unit, which is exact for ASCII text only. A null pointer gives "".
  std::string out;
  for (; text && *text; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

// What the fake keeps of a request. Method, URL and body are copies, while the header is the
// sender's own object, so later changes to it show up in Field. The requestor is held without a
// reference and must live until the request is answered.
struct SRequestSeen {
  std::string method, url, body;
  uint32_t flags = 0;
  KVET::CComPtr<IHttpHeader> header;
  KVET::CComPtr<IUnknown> context;
  IHttpRequestor* requestor = nullptr;
  bool answered = false;
  std::string Field(const char16_t* name) const {
    QUIB::TBstr value;
    header->GetField(name, value.GetBstrPtr(), 0);
    return Narrow(value.GetString());
  }
  // The URL's path and query.
  std::string Target() const {
    size_t scheme = url.find("://");
    size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return slash == std::string::npos ? "/" : url.substr(slash);
  }
};

// Takes requests and answers nothing by itself: the test picks one by index and calls Respond or
// Fail. Answered and cancelled requests stay in the list, so an index holds until Reset.
class TFakeHttpClient : public IHttpClient {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IHttpClient, static_cast<IHttpClient*>(this)})
 public:
  HRESULT SetProxy(IProxyDescriptor* p) override {
    proxy = p;
    ++proxySets;
    return S_OK;
  }
  HRESULT GetProxy(IProxyDescriptor** out) override { return proxy.CopyTo(out); }
  HRESULT SetSslProxy(IProxyDescriptor*) override { return S_OK; }
  HRESULT GetSslProxy(IProxyDescriptor** out) override {
    *out = nullptr;
    return S_OK;
  }
  HRESULT SetSslControl(ISslControl*) override { return S_OK; }
  HRESULT GetSslControl(ISslControl** out) override {
    *out = nullptr;
    return S_OK;
  }
  HRESULT SetNetworkInterface(const char16_t* address) override {
    networkInterface = Narrow(address);
    return S_OK;
  }
  HRESULT GetNetworkInterface(char16_t** out) override {
    *out = QuibAllocString(u"127.0.0.1");
    return S_OK;
  }
  HRESULT SetUserAgent(const char16_t*) override { return S_OK; }
  HRESULT GetUserAgent(char16_t** out) override {
    *out = nullptr;
    return S_OK;
  }
  HRESULT SetRequestTimeoutPeriod(int32_t seconds) override {
    timeout = seconds;
    return S_OK;
  }
  HRESULT GetRequestTimeoutPeriod(int32_t* out) override {
    *out = timeout;
    return S_OK;
  }
  HRESULT SetMaxConnections(int32_t count) override {
    maxConnections = count;
    return S_OK;
  }
  HRESULT GetMaxConnections(int32_t* out) override {
    *out = maxConnections;
    return S_OK;
  }
  HRESULT SetMaxBodyBytes(int32_t) override { return E_NOTIMPL; }
  HRESULT GetMaxBodyBytes(int32_t*) override { return E_NOTIMPL; }
  HRESULT SendRequest(IHttpRequestor* requestor, IHttpHeader* header, IBuffer* body,
                      IUnknown* context, uint32_t flags) override {
    // With a failing code set in refuse, the request is turned down before it is recorded and
    // takes up no index.
    if (FAILED(refuse)) return refuse;
    SRequestSeen seen;
    QUIB::TBstr method, url;
    header->GetMethod(method.GetBstrPtr());
    header->GetUrl(url.GetBstrPtr());
    seen.method = Narrow(method.GetString());
    seen.url = Narrow(url.GetString());
    if (body) {
      int32_t total = 0;
      uint8_t* bytes = nullptr;
      body->GetTotalBytes(&total);
      // GetPointer works from the cursor, so the body is rewound to get it whole, and rewound
      // again afterwards for whoever reads it next.
      body->SetPosition(0);
      if (total > 0 && SUCCEEDED(body->GetPointer(total, &bytes)))
        seen.body.assign(reinterpret_cast<char*>(bytes), static_cast<size_t>(total));
      body->SetPosition(0);
    }
    seen.flags = flags;
    seen.header = header;
    seen.context = context;
    seen.requestor = requestor;
    requests.push_back(seen);
    return S_OK;
  }
  HRESULT CancelRequests(IHttpRequestor*) override {
    // Does not look at which requestor asks: it closes the whole list and lets go of the contexts,
    // without calling OnResponse or OnError.
    ++cancels;
    for (auto& r : requests) {
      r.answered = true;
      r.context.Release();
    }
    return S_OK;
  }
  HRESULT SendGetRequest(IHttpRequestor*, const char16_t*, IUnknown*, uint32_t) override {
    return E_NOTIMPL;
  }
  HRESULT SendPostRequest(IHttpRequestor*, const char16_t*, IBuffer*, IUnknown*, uint32_t) override {
    return E_NOTIMPL;
  }

  // Answers request i (once) with status and body.
  void Respond(size_t i, int32_t status, const std::string& body) {
    // A failed ASSERT leaves this method but not the calling test, which goes on without the
    // answer having been delivered.
    ASSERT_LT(i, requests.size());
    ASSERT_FALSE(requests[i].answered) << "request " << i << " answered twice";
    // Marked before the callback, so that a requestor that reacts at once no longer finds this
    // request among the open ones.
    requests[i].answered = true;
    KVET::CComPtr<IHttpHeader> reply;
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_HttpHeader, IID_IHttpHeader,
                                       reinterpret_cast<void**>(&reply)),
              S_OK);
    reply->SetStatusCode(status);
    KVET::CComPtr<IBuffer> buffer;
    ASSERT_EQ(CreateBuffer(static_cast<int32_t>(body.size()),
                           reinterpret_cast<const uint8_t*>(body.data()), &buffer),
              S_OK);
    buffer->SetPosition(0);
    KVET::CComPtr<IUnknown> context;
    // The context leaves the list before the callback. OnResponse may send a new request, which
    // can move the list's elements, and the local pointer stays valid through that.
    context.Attach(requests[i].context.Detach());
    requests[i].requestor->OnResponse(this, reply, buffer, context);
  }
  void Fail(size_t i, ErrorCategory category, int32_t code) {
    ASSERT_LT(i, requests.size());
    ASSERT_FALSE(requests[i].answered);
    requests[i].answered = true;
    KVET::CComPtr<IError> error;
    // Same path as Respond, but the requestor gets an error object through OnError and neither
    // status nor body.
    ASSERT_EQ(KemoMakeError(category, code, &error), S_OK);
    KVET::CComPtr<IUnknown> context;
    context.Attach(requests[i].context.Detach());
    requests[i].requestor->OnError(this, error, context);
  }
  // The requests not answered yet whose target starts with prefix.
  std::vector<size_t> Open(const std::string& prefix) const {
    // Gives indexes in the order of sending, ready to be passed to Respond or Fail. rfind from
    // position 0 matches at the very start only.
    std::vector<size_t> found;
    for (size_t i = 0; i < requests.size(); ++i)
      if (!requests[i].answered && requests[i].Target().rfind(prefix, 0) == 0) found.push_back(i);
    return found;
  }
  // Needs at least one request: on an empty list the unsigned subtraction wraps round to the
  // largest index.
  size_t Last() const { return requests.size() - 1; }
  // Numbering starts again at 0. Counters and settings such as cancels, proxySets and refuse keep
  // their values.
  void Reset() {
    for (auto& r : requests) r.context.Release();
    requests.clear();
  }

  std::vector<SRequestSeen> requests;
  KVET::CComPtr<IProxyDescriptor> proxy;
  int proxySets = 0;
  std::string networkInterface;
  // What the getter reports until the code under test sets a timeout of its own.
  int32_t timeout = 30;
  int32_t maxConnections = 4;
  int cancels = 0;
  HRESULT refuse = S_OK;
};

}  // namespace TunnelTest

#endif  // TESTS_CORE_NET_TUNNEL_DOUBLES_H
