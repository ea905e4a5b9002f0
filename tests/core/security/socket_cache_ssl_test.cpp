// The socket cache's SSL path over the built-in engine: an SSL socket made by the cache
// completes its handshake with the scripted SSL 3.0 server before the requestor hears
// of it, carries plaintext, and is handed out again from the pool.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/security/trusted_roots.h"
#include "interfaces/class_ids.h"
#include "interfaces/http.h"
#include "tests/support/core_fixture.h"
#include "tests/support/fake_object.h"
#include "tests/support/ssl3_server.h"
#include "tests/support/test_pki.h"

using SecTest::TBytes;

namespace {

// Plays the cache's client. It keeps the sockets and error codes it is handed and, as owner of a
// socket's input stream, the plaintext that arrives. It only records; the test polls these vectors
// through RunUntil.
class TRequestor : public ISocketRequestor, public IInputStreamOwner {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_ISocketRequestor, static_cast<ISocketRequestor*>(this)},
                         {&IID_IInputStreamOwner, static_cast<IInputStreamOwner*>(this)})
 public:
  HRESULT OnSocketReply(IUnknown*, ISocket* socket) override {
    sockets.emplace_back(socket);
    return S_OK;
  }
  HRESULT OnSocketError(IUnknown*, SocketStatus status) override {
    errors.push_back(status);
    return S_OK;
  }
  HRESULT OnDataAvailable(IInputStream* stream, IUnknown*) override {
    // Reads until the stream has nothing more to give, so a reply longer than the block or spread
    // over several notices still ends up whole in received.
    uint8_t block[256];
    int32_t got = 0;
    while (SUCCEEDED(stream->Read(sizeof block, block, &got)) && got > 0) {
      received.insert(received.end(), block, block + got);
    }
    return S_OK;
  }
  HRESULT OnClosed(IInputStream*, IUnknown*) override { return S_OK; }

  std::vector<KVET::CComPtr<ISocket>> sockets;
  std::vector<SocketStatus> errors;
  TBytes received;
};

class SocketCacheSslEngineTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    // The skip leaves SetUp here, but gtest still calls TearDown, which therefore has to cope with
    // members that were never set.
    if (!SecTest::TOpensslTool::Available()) GTEST_SKIP() << "the openssl command is missing";
    ASSERT_TRUE(m_pki.Start()) << m_pki.Tool().Log();
    // The subject carries the same host name that the test later passes to RequestSocket.
    m_certificate = m_pki.Issue("/CN=localhost");
    ASSERT_FALSE(m_certificate.empty());
    const TBytes root = m_pki.Root();
    ASSERT_EQ(ZOLT::BuiltinTrustAddRoot(root.data(), static_cast<int32_t>(root.size())), S_OK);
    ASSERT_EQ(DwemRegisterServer(u"ZoltSec"), S_OK);
    m_server = std::make_unique<SecTest::TSsl3Server>(m_pki.KeyPath());
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_SocketCache, IID_ISocketCache,
                                       reinterpret_cast<void**>(&m_cache)),
              S_OK);
  }
  void TearDown() override {
    // Sockets, cache and server go first and pending messages are dispatched after them, because
    // the reference check below holds only once nobody refers to the requestor any more.
    m_requestor.sockets.clear();
    m_cache.Release();
    // Null when SetUp skipped or failed before it made the server.
    if (m_server) m_server->Stop();
    QuibDispatchMessages(-1);
    EXPECT_EQ(m_requestor.refs, 0);
    ZOLT::BuiltinTrustClear();
    TCoreFixture::TearDown();
  }

  SecTest::TTestPki m_pki;
  TBytes m_certificate;
  std::unique_ptr<SecTest::TSsl3Server> m_server;
  KVET::CComPtr<ISocketCache> m_cache;
  TRequestor m_requestor;
};

TEST_F(SocketCacheSslEngineTest, HandsOutAnEstablishedSslSocketAndPoolsIt) {
  SecTest::SSsl3Script script;
  script.chain = {m_certificate};
  // The server answers only after 5 bytes, the length of hello, so world arriving proves that
  // plaintext went both ways.
  script.expectBytes = 5;
  script.sendAfter = {'w', 'o', 'r', 'l', 'd'};
  m_server->SetScript(script);
  ASSERT_EQ(m_cache->RequestSocket(&m_requestor, u"localhost", m_server->Port(), true, nullptr),
            S_OK);
  ASSERT_TRUE(QuibTest::RunUntil(
      [&] { return !m_requestor.sockets.empty() || !m_requestor.errors.empty(); }));
  // The message indexes errors only when the assertion fails, that is, when there is at least one
  // entry.
  ASSERT_EQ(m_requestor.errors.size(), 0u) << m_requestor.errors[0];
  ISocket* socket = m_requestor.sockets[0];
  KVET::CComPtr<IInputStream> input;
  KVET::CComPtr<IOutputStream> output;
  ASSERT_EQ(socket->QueryInterface(IID_IInputStream, reinterpret_cast<void**>(&input)), S_OK);
  ASSERT_EQ(socket->QueryInterface(IID_IOutputStream, reinterpret_cast<void**>(&output)), S_OK);
  input->SetOwner(&m_requestor, nullptr);
  const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_EQ(output->Write(5, hello, nullptr), S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_requestor.received.size() == 5; }));
  EXPECT_EQ(m_requestor.received, (TBytes{'w', 'o', 'r', 'l', 'd'}));
  input->SetOwner(nullptr, nullptr);

  // With false the connection stays open for reuse; the release with true further down is the one
  // that ends it.
  EXPECT_EQ(m_cache->ReleaseSocket(socket, false), S_OK);
  ASSERT_EQ(m_cache->RequestSocket(&m_requestor, u"localhost", m_server->Port(), true, nullptr),
            S_OK);
  ASSERT_TRUE(QuibTest::RunUntil([&] { return m_requestor.sockets.size() == 2; }));
  // The first entry still holds its reference, so an equal address means the same socket and not a
  // new one at a reused address.
  EXPECT_EQ(m_requestor.sockets[1].Get(), socket);
  EXPECT_EQ(m_cache->ReleaseSocket(socket, true), S_OK);
  ASSERT_TRUE(m_server->WaitEnded(1));
  // Both requests ran over one connection, so the first outcome covers the whole exchange.
  EXPECT_EQ(m_server->Outcomes()[0].error, "");
  EXPECT_EQ(m_server->Outcomes()[0].appData, (TBytes{'h', 'e', 'l', 'l', 'o'}));
}

}  // namespace
