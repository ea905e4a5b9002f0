// After a web-login sign-on and its release, no block the runtime ever handed out (live
// or freed) holds the password, in UTF-16 or in the bytes of the login form: the runtime
// runs on a keeping allocator that never reuses memory and scans every block it gave.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/core_module.h"
#include "core/component/dwem_api.h"
#include "core/signon/open_settings.h"
#include "interfaces/signon_authorizers.h"
#include "runtime/memory.h"
#include "tests/support/fake_object.h"
#include "tests/support/manual_timer.h"
#include "tests/support/message_fixture.h"
#include "tests/support/plain_ssl_socket.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/timed_fixture.h"

namespace {

using HttpTest::SHttpReply;
using HttpTest::SHttpRequestSeen;

// A host allocator that keeps every block until Drop: a freed or reallocated block
// keeps its bytes, so a scan sees every copy ever made in runtime memory.
class TKeepingAllocator {
 public:
  // The function-local static gives the table one address for the whole process, so the pointer
  // handed to DwemInitialize stays valid across both passes of the test.
  static const QUIB::SAllocator& Host() {
    static const QUIB::SAllocator host = {Allocate, Reallocate, Release};
    return host;
  }
  // The blocks (live or freed) that contain needle, as "size@offset" notes.
  static std::vector<std::string> Find(const std::string& needle) {
    std::lock_guard<std::mutex> lock(Mutex());
    std::vector<std::string> found;
    for (const SBlock& b : Blocks()) {
      const char* begin = static_cast<const char*>(b.data);
      const char* end = begin + b.size;
      // A block is reported once, at its first match, however many copies it holds. A zero-size
      // block has begin equal to end and so cannot match. Reading freed blocks is valid because
      // Release only marks them and their memory goes back to the heap in Drop.
      const char* at = std::search(begin, end, needle.begin(), needle.end());
      if (at != end) {
        found.push_back(std::to_string(b.size) + "@" + std::to_string(at - begin) +
                        (b.freed ? " freed" : " live"));
      }
    }
    return found;
  }
  // Frees every block (after the runtime has stopped).
  static void Drop() {
    std::lock_guard<std::mutex> lock(Mutex());
    for (SBlock& b : Blocks()) free(b.data);
    Blocks().clear();
  }

 private:
  struct SBlock {
    void* data;
    size_t size;
    bool freed;
  };
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<SBlock>& Blocks() {
    static std::vector<SBlock> blocks;
    return blocks;
  }
  static void* Allocate(size_t size) {
    // A zero-byte request still gets a distinct non-null pointer, so null is left to mean that
    // memory ran out. The recorded size stays 0, which keeps the scan off the spare byte.
    void* block = malloc(size ? size : 1);
    if (!block) return nullptr;
    std::lock_guard<std::mutex> lock(Mutex());
    Blocks().push_back({block, size, false});
    return block;
  }
  // The caller must hold the mutex. The pointer returned points into the vector, so it is good
  // only until the next push_back, which may move the entries.
  static SBlock* Lookup(void* data) {
    for (SBlock& b : Blocks()) {
      if (b.data == data && !b.freed) return &b;
    }
    return nullptr;
  }
  static void* Reallocate(void* block, size_t size) {
    if (!block) return Allocate(size);
    // Allocate takes the mutex itself and std::mutex is not recursive, so this call has to come
    // before the lock below. The data always moves to a new block: growing 16 bytes to 32 leaves
    // the old 16 in place, marked freed, and a scan can still find them.
    void* grown = Allocate(size);
    if (!grown) return nullptr;
    std::lock_guard<std::mutex> lock(Mutex());
    SBlock* old = Lookup(block);
    if (old) {
      // The smaller size bounds the copy both ways: 16 to 32 copies 16 bytes, 32 to 8 copies 8.
      memcpy(grown, block, std::min(old->size, size));
      old->freed = true;
    }
    return grown;
  }
  static void Release(void* block) {
    if (!block) return;
    std::lock_guard<std::mutex> lock(Mutex());
    SBlock* b = Lookup(block);
    if (b) b->freed = true;
  }
};

// Logs just the outcomes, one letter each, so that a single successful sign-on reads exactly "T".
// An error gives "E" and a repeated reply "TT"; progress is accepted without a trace.
class TOpenAuthorizerWipeRequestor : public ITicketRequestor {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_ITicketRequestor, static_cast<ITicketRequestor*>(this)})
 public:
  HRESULT OnTicketReply(IUnknown*, ITicket*) override {
    events += 'T';
    return S_OK;
  }
  HRESULT OnTicketError(IUnknown*, IError*) override {
    events += 'E';
    return S_OK;
  }
  HRESULT OnTicketProgress(IUnknown*, TicketProgress) override { return S_OK; }
  HRESULT OnTokenKeyRequired(IUnknown*, const char16_t*, uint32_t) override { return S_OK; }
  HRESULT OnPasswordRequired(IUnknown*) override { return E_NOTIMPL; }
  std::string events;
};

// With a space, which the form encodes; every copy, encoded or not, holds its first part.
const char16_t kPassword16[] = u"Zq7SecretWord9 Xy";
const char kPasswordStart[] = "Zq7SecretWord9";

// Widens each character with a zero high byte, so "Zq" becomes 5A 00 71 00. This equals UTF-16LE
// for ASCII text only, which the password start is; its 14 characters give a 28-byte needle.
std::string Utf16Le(const std::string& text) {
  std::string out;
  for (char c : text) out += std::string{c, '\0'};
  return out;
}

SHttpReply OpenAuthorizerWipeXml(const std::string& body) {
  SHttpReply reply;
  reply.body = body;
  reply.fields.push_back({"Content-Type", "text/xml"});
  return reply;
}

TEST(OpenAuthorizerWipeTest, NoCopyOfThePasswordOutlivesTheSignOn) {
  // Each pass starts and stops the runtime and ends with Drop, so a block left from the first
  // flags value cannot be reported under the second.
  for (uint32_t flags : {0u, 0x400u}) {
    SCOPED_TRACE(flags);
    QuibTest::TTempHome home;
    // The keeping allocator has to be in place before the runtime makes its objects, or their
    // blocks would be missing from the scan.
    ASSERT_EQ(DwemInitialize(&TKeepingAllocator::Host()), S_OK);
    {
      ZoltTest::TManualTimers timers(0x10000000u);
      ASSERT_EQ(timers.Registered(), S_OK);
      auto* factory = new ZoltTest::TPlainSslSocketFactory;
      ASSERT_EQ(DwemRegisterClassObject(CLSID_SslSocket, factory), S_OK);
      HttpTest::TScriptedHttpServer server;
      server.Route("POST", "/auth/clientLogin",
                   OpenAuthorizerWipeXml(std::string("<response xmlns=\"") + ZOLT::kOpenLoginNamespace +
                       "\"><statusCode>200</statusCode><data><sessionSecret>s3</sessionSecret>"
                       "<token><a>tok</a></token><hostTime>1700000000</hostTime></data>"
                       "</response>"));
      server.Route("GET", "/yod/startPELANSession",
                   OpenAuthorizerWipeXml(std::string("<response xmlns=\"") + ZOLT::kOpenReservationNamespace +
                       "\"><statusCode>200</statusCode><data><host>10.1.2.3</host>"
                       "<port>5190</port><cookie>AQI=</cookie></data></response>"));
      // Declared outside the authorizer's scope, so this stack object outlives the authorizer that
      // calls back into it.
      TOpenAuthorizerWipeRequestor requestor;
      {
        KVET::CComPtr<IOpenAuthorizer> authorizer;
        authorizer.Attach(
            ZoltTest::CreateCore<IOpenAuthorizer>(CLSID_OpenAuthorizer, IID_IOpenAuthorizer));
        ASSERT_TRUE(authorizer);
        authorizer->SetConfiguration(u"127.0.0.1", server.Port(), nullptr, flags);
        authorizer->SetConfiguration2(u"127.0.0.1", server.Port());
        authorizer->SetUsername(u"someone");
        authorizer->SetPassword(kPassword16);
        ASSERT_EQ(authorizer->RequestTicket(&requestor, nullptr), S_OK);
        EXPECT_TRUE(QuibTest::RunUntil([&] { return !requestor.events.empty(); }));
        // An exact match, so an error or a second outcome fails here as well.
        EXPECT_EQ(requestor.events, "T");
      }
      // The authorizer reference is gone by now. Messages and timers still pending are run before
      // the scan, so that work put off until after the sign-on has had its turn.
      QuibDispatchMessages(-1);
      ZoltTest::TManualTimers::DispatchAll();
      DwemUnregisterClassObject(CLSID_SslSocket);
      factory->Release();
      server.Stop();
      ASSERT_FALSE(server.Requests().empty());
      // Guards against an empty success: had the password not been sent, the scan below could find
      // nothing and still pass. The space must arrive as %20, so the expected text is
      // "Zq7SecretWord9%20Xy".
      EXPECT_NE(server.Requests()[0].body.find(std::string(kPasswordStart) + "%20Xy"),
                std::string::npos)
          << "the login did not carry the password";
      // The scan runs while the runtime is still up, so it covers blocks in use as well as freed
      // ones. Both searches finish before the first failure is reported.
      std::vector<std::string> narrow = TKeepingAllocator::Find(kPasswordStart);
      std::vector<std::string> wide = TKeepingAllocator::Find(Utf16Le(kPasswordStart));
      for (const std::string& where : narrow) ADD_FAILURE() << "form bytes in a block " << where;
      for (const std::string& where : wide) ADD_FAILURE() << "UTF-16 text in a block " << where;
    }
    // The scope above has closed, so the timers, server and requestor are gone before the runtime
    // stops. Drop must come last: it frees live blocks too, and a running runtime would be left
    // with dangling pointers.
    DwemUninitialize();
    TKeepingAllocator::Drop();
  }
}

}  // namespace
