// Helpers for the socket tests: an owner that records every notice of a stream socket
// (socket, input and output owner at once), sockets made by class id, and a waiter for
// conditions that loopback peer threads change.
#ifndef TESTS_CORE_NET_SOCKET_TEST_UTIL_H
#define TESTS_CORE_NET_SOCKET_TEST_UTIL_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/socket.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_socket.h"
#include "interfaces/net_stream.h"
#include "tests/support/core_fixture.h"
#include "tests/support/fake_object.h"
#include "tests/support/message_fixture.h"

namespace NetTest {

using SocketPtr = KVET::CComPtr<ISocket>;
using InputPtr = KVET::CComQIPtr<IInputStream, &IID_IInputStream>;
using OutputPtr = KVET::CComQIPtr<IOutputStream, &IID_IOutputStream>;

inline SocketPtr NewSocket() {
  SocketPtr socket;
  EXPECT_EQ(DwemCreateSimpleInstance(CLSID_Socket, IID_ISocket, reinterpret_cast<void**>(&socket)),
            S_OK);
  return socket;
}

// Records "established", "closed:<status>", "data", "in-closed", "ready", "out-closed".
// The hooks, when set, run after the notice is recorded.
class TSocketRecorder : public ISocketOwner, public IInputStreamOwner, public IOutputStreamOwner {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_ISocketOwner, static_cast<ISocketOwner*>(this)},
                         {&IID_IInputStreamOwner, static_cast<IInputStreamOwner*>(this)},
                         {&IID_IOutputStreamOwner, static_cast<IOutputStreamOwner*>(this)})
 public:
  // Becomes the owner of the socket and of both its streams.
  void Attach(ISocket* socket) {
    socket->SetOwner(this);
    InputPtr input(socket);
    OutputPtr output(socket);
    input->SetOwner(this, nullptr);
    output->SetOwner(this, nullptr);
  }
  void Detach(ISocket* socket) {
    socket->SetOwner(nullptr);
    InputPtr input(socket);
    OutputPtr output(socket);
    input->SetOwner(nullptr, nullptr);
    output->SetOwner(nullptr, nullptr);
  }

  HRESULT OnConnectionEstablished(ISocket*) override { return Note("established", onEstablished); }
  HRESULT OnConnectionClosed(ISocket*, SocketStatus status) override {
    closedStatus = status;
    return Note("closed:" + std::to_string(static_cast<int>(status)), onClosed);
  }
  HRESULT OnDataAvailable(IInputStream* stream, IUnknown*) override {
    ++dataEvents;
    lastInput = stream;
    return Note("data", onData);
  }
  HRESULT OnClosed(IInputStream*, IUnknown*) override { return Note("in-closed", nullptr); }
  HRESULT OnReadyForData(IOutputStream*, IUnknown*) override {
    ++readyEvents;
    return Note("ready", onReady);
  }
  HRESULT OnClosed(IOutputStream*, IUnknown*) override { return Note("out-closed", nullptr); }

  bool Saw(const std::string& event) const {
    for (const auto& e : events)
      if (e == event) return true;
    return false;
  }

  std::vector<std::string> events;
  int dataEvents = 0;
  int readyEvents = 0;
  int closedStatus = -1;
  IInputStream* lastInput = nullptr;  // the stream of the last data notice
  std::function<void()> onEstablished, onClosed, onData, onReady;

 private:
  HRESULT Note(const std::string& event, const std::function<void()>& hook) {
    events.push_back(event);
    if (hook) hook();
    return S_OK;
  }
};

// Reads everything the stream has now into out.
inline void Drain(IInputStream* input, std::string* out) {
  uint8_t block[4096];
  for (;;) {
    int32_t got = 0;
    if (FAILED(input->Read(sizeof block, block, &got)) || got == 0) return;
    out->append(reinterpret_cast<char*>(block), static_cast<size_t>(got));
  }
}

inline void Drain(ISocket* socket, std::string* out) { Drain(InputPtr(socket), out); }

// Fixture: the core runtime started; at the end the socket thread must have ended.
class TSocketFixture : public ZoltTest::TCoreFixture {
 protected:
  void TearDown() override {
    EXPECT_FALSE(ZOLT::TSocket::SocketThreadRunning()) << "a socket was left open";
    ZoltTest::TCoreFixture::TearDown();
  }
};

// A condition changed by another thread, waited for with a deadline.
class TWatch {
 public:
  void Change(const std::function<void()>& change) {
    std::lock_guard<std::mutex> lock(m_mutex);
    change();
    m_changed.notify_all();
  }
  bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(ms), done);
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
};

}  // namespace NetTest

#endif  // TESTS_CORE_NET_SOCKET_TEST_UTIL_H
