// Two SSL boxes joined by an in-memory pipe, for tests and benchmarks that need no
// socket: each direction is a byte queue read at most `chunk` bytes per Read. Pump()
// tells the readers of waiting bytes and the writers of room, round by round, until a
// condition holds or nothing moves any more. TBoxUser records what a box reports to its
// user and owner. Test's thread only; the doubles never delete themselves.
#ifndef TESTS_SUPPORT_SSL_BOX_PIPE_H
#define TESTS_SUPPORT_SSL_BOX_PIPE_H

#include <stdint.h>
#include <string.h>

#include <functional>
#include <vector>

#include "core/component/com_ptr.h"
#include "interfaces/net_stream.h"
#include "interfaces/security_ssl.h"
#include "tests/support/fake_object.h"

namespace SecTest {

class TPipeHalf : public IInputStream, public IOutputStream {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IInputStream, static_cast<IInputStream*>(this)},
                         {&IID_IOutputStream, static_cast<IOutputStream*>(this)})
 public:
  explicit TPipeHalf(int32_t chunk) : m_chunk(chunk) {}
  size_t Unread() const { return m_bytes.size() - m_at; }
  size_t moved = 0;  // bytes written plus bytes read so far

  HRESULT SetOwner(IInputStreamOwner* owner, IUnknown* cookie) override {
    reader = owner;
    m_readerCookie = cookie;
    return S_OK;
  }
  HRESULT Read(int32_t size, uint8_t* data, int32_t* read) override {
    size_t n = Unread();
    if (n > static_cast<size_t>(size)) n = static_cast<size_t>(size);
    if (n > static_cast<size_t>(m_chunk)) n = static_cast<size_t>(m_chunk);
    if (n) memcpy(data, m_bytes.data() + m_at, n);
    m_at += n;
    moved += n;
    if (m_at == m_bytes.size()) {
      m_bytes.clear();
      m_at = 0;
    }
    if (read) *read = static_cast<int32_t>(n);
    return S_OK;
  }
  HRESULT SetOwner(IOutputStreamOwner* owner, IUnknown* cookie) override {
    writer = owner;
    m_writerCookie = cookie;
    return S_OK;
  }
  HRESULT Write(int32_t size, const uint8_t* data, int32_t* written) override {
    if (size > 0) m_bytes.insert(m_bytes.end(), data, data + size);
    moved += static_cast<size_t>(size > 0 ? size : 0);
    if (written) *written = size;
    return S_OK;
  }
  void TellReader() {
    while (reader && Unread() > 0) {
      const size_t before = Unread();
      reader->OnDataAvailable(this, m_readerCookie);
      if (Unread() == before) break;
    }
  }
  // The writing side has gone: the reader is told its input closed.
  void Close() {
    if (reader) reader->OnClosed(this, m_readerCookie);
  }
  void TellWriter() {
    if (writer) writer->OnReadyForData(this, m_writerCookie);
  }

  IInputStreamOwner* reader = nullptr;
  IOutputStreamOwner* writer = nullptr;

 private:
  int32_t m_chunk;
  std::vector<uint8_t> m_bytes;
  size_t m_at = 0;
  IUnknown* m_readerCookie = nullptr;
  IUnknown* m_writerCookie = nullptr;
};

// The user and owner of one box.
class TBoxUser : public ISslBoxOwner, public IInputStreamOwner, public IOutputStreamOwner {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_ISslBoxOwner, static_cast<ISslBoxOwner*>(this)},
                         {&IID_IInputStreamOwner, static_cast<IInputStreamOwner*>(this)},
                         {&IID_IOutputStreamOwner, static_cast<IOutputStreamOwner*>(this)})
 public:
  // Takes the box: owner of it and of its user-side streams.
  void Attach(ISslBox* b) {
    box = b;
    box->SetOwner(this);
    box->QueryInterface(IID_IInputStream, reinterpret_cast<void**>(&input));
    box->QueryInterface(IID_IOutputStream, reinterpret_cast<void**>(&output));
    input->SetOwner(this, nullptr);
    output->SetOwner(this, nullptr);
  }
  void Detach() {
    if (input) input->SetOwner(nullptr, nullptr);
    if (output) output->SetOwner(nullptr, nullptr);
    if (box) {
      box->SetOwner(nullptr);
      box->Close();
    }
    input.Release();
    output.Release();
    box.Release();
  }
  HRESULT OnSessionEstablished(ISslBox*) override {
    ++established;
    return S_OK;
  }
  HRESULT OnSessionClosed(ISslBox*, SessionCloseReason reason) override {
    reasons.push_back(reason);
    return S_OK;
  }
  HRESULT OnDataAvailable(IInputStream* stream, IUnknown*) override {
    ++dataNotices;
    if (!readOnNotice) return S_OK;
    uint8_t block[16384];
    int32_t got = 0;
    while (SUCCEEDED(stream->Read(sizeof block, block, &got)) && got > 0) {
      if (keep) received.insert(received.end(), block, block + got);
      receivedCount += static_cast<size_t>(got);
    }
    return S_OK;
  }
  HRESULT OnClosed(IInputStream*, IUnknown*) override {
    ++inputClosed;
    return S_OK;
  }
  HRESULT OnReadyForData(IOutputStream*, IUnknown*) override {
    ++readyForData;
    return S_OK;
  }
  HRESULT OnClosed(IOutputStream*, IUnknown*) override { return S_OK; }

  KVET::CComPtr<ISslBox> box;
  KVET::CComPtr<IInputStream> input;
  KVET::CComPtr<IOutputStream> output;
  int established = 0;
  int readyForData = 0;
  int inputClosed = 0;
  int dataNotices = 0;
  bool readOnNotice = true;
  bool keep = true;
  size_t receivedCount = 0;
  std::vector<SessionCloseReason> reasons;
  std::vector<uint8_t> received;
};

class TBoxPipe {
 public:
  explicit TBoxPipe(int32_t chunk = 1 << 30) : toServer(chunk), toClient(chunk) {}

  // Attaches the client box to (toClient, toServer) and the server box to the reverse.
  HRESULT Attach(ISslBox* client, ISslBox* server) {
    HRESULT hr = server->AttachStreams(&toServer, &toClient);
    if (SUCCEEDED(hr)) hr = client->AttachStreams(&toClient, &toServer);
    return hr;
  }
  // Rounds until done() holds or a round moves nothing; done()'s last answer.
  bool Pump(const std::function<bool()>& done, int maxRounds = 100000) {
    for (int round = 0; round < maxRounds && !done(); ++round) {
      const size_t before = toServer.moved + toClient.moved;
      toServer.TellReader();
      toClient.TellReader();
      toServer.TellWriter();
      toClient.TellWriter();
      if (toServer.moved + toClient.moved == before && toServer.Unread() == 0 && toClient.Unread() == 0) break;
    }
    return done();
  }

  TPipeHalf toServer;
  TPipeHalf toClient;
};

}  // namespace SecTest

#endif  // TESTS_SUPPORT_SSL_BOX_PIPE_H
