// A recording owner of a peer socket and of both its streams: "listening",
// "established", "closed:<status>", "data", "in-closed", "ready", "out-closed".
#ifndef TESTS_CORE_PEER_PEER_SOCKET_RECORDER_H
#define TESTS_CORE_PEER_PEER_SOCKET_RECORDER_H

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "interfaces/net_stream.h"
#include "interfaces/peer_socket.h"
#include "tests/support/fake_object.h"

namespace PeerTest {

using RendezvousPtr = KVET::CComPtr<IRendezvousSocket>;

// Turns each callback of a rendezvous socket and of its two streams into one text event, so that a
// test can check what happened and in what order. Attach makes this one object the owner of all
// three interfaces and Detach undoes that; in between, the callbacks pass through Note, and Saw,
// Count or the events list give the result. The free functions below work on the socket itself:
// WriteText and ReadAll move bytes through its streams, and CookieOf makes the cookie that both
// ends of a test are given.
class TPeerSocketRecorder : public IRendezvousSocketOwner,
                            public IInputStreamOwner,
                            public IOutputStreamOwner {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IRendezvousSocketOwner, static_cast<IRendezvousSocketOwner*>(this)},
                         {&IID_IInputStreamOwner, static_cast<IInputStreamOwner*>(this)},
                         {&IID_IOutputStreamOwner, static_cast<IOutputStreamOwner*>(this)})
 public:
  // Becomes the owner of the socket and of both its streams.
  void Attach(IRendezvousSocket* socket) {
    socket->SetOwner(this);
    // Both streams are queried from the socket object itself and used at once, so the socket must
    // expose both stream interfaces.
    KVET::CComQIPtr<IInputStream, &IID_IInputStream> input(socket);
    KVET::CComQIPtr<IOutputStream, &IID_IOutputStream> output(socket);
    input->SetOwner(this, nullptr);
    output->SetOwner(this, nullptr);
  }
  void Detach(IRendezvousSocket* socket) {
    socket->SetOwner(nullptr);
    KVET::CComQIPtr<IInputStream, &IID_IInputStream> input(socket);
    KVET::CComQIPtr<IOutputStream, &IID_IOutputStream> output(socket);
    input->SetOwner(nullptr, nullptr);
    output->SetOwner(nullptr, nullptr);
  }

  HRESULT OnListening(IRendezvousSocket*) override { return Note("listening"); }
  HRESULT OnConnectionEstablished(IRendezvousSocket*) override { return Note("established"); }
  HRESULT OnConnectionClosed(IRendezvousSocket*, SocketStatus status) override {
    // The status is appended as a decimal number, so status 12 is recorded as "closed:12".
    return Note("closed:" + std::to_string(static_cast<int>(status)));
  }
  HRESULT OnDataAvailable(IInputStream*, IUnknown*) override { return Note("data"); }
  HRESULT OnClosed(IInputStream*, IUnknown*) override { return Note("in-closed"); }
  HRESULT OnReadyForData(IOutputStream*, IUnknown*) override { return Note("ready"); }
  HRESULT OnClosed(IOutputStream*, IUnknown*) override { return Note("out-closed"); }

  bool Saw(const std::string& event) const {
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  int Count(const std::string& event) const {
    return static_cast<int>(std::count(events.begin(), events.end(), event));
  }

  std::vector<std::string> events;
  std::function<void(const std::string&)> onEvent;

 private:
  HRESULT Note(const std::string& event) {
    // The event is stored before the hook runs, so an onEvent that calls Saw or Count already
    // finds it.
    events.push_back(event);
    if (onEvent) onEvent(event);
    return S_OK;
  }
};

// Everything the socket's input stream has now.
inline std::string ReadAll(IRendezvousSocket* socket) {
  KVET::CComQIPtr<IInputStream, &IID_IInputStream> input(socket);
  std::string out;
  uint8_t block[4096];
  for (;;) {
    int32_t got = 0;
    // A failed read and a read of no bytes both end the loop, and what was gathered so far is
    // returned. A caller waiting for a whole text therefore calls again and appends.
    if (FAILED(input->Read(sizeof block, block, &got)) || got == 0) return out;
    out.append(reinterpret_cast<char*>(block), static_cast<size_t>(got));
  }
}

inline HRESULT WriteText(IRendezvousSocket* socket, const std::string& text, int32_t* written = nullptr) {
  KVET::CComQIPtr<IOutputStream, &IID_IOutputStream> output(socket);
  int32_t taken = 0;
  HRESULT hr = output->Write(static_cast<int32_t>(text.size()),
                             reinterpret_cast<const uint8_t*>(text.data()), &taken);
  if (written) *written = taken;
  return hr;
}

inline tagKemoCookie CookieOf(uint8_t first) {
  tagKemoCookie cookie;
  // CookieOf(1) gives the bytes 1 to 8. The cast wraps past 255, so CookieOf(250) ends in 255, 0,
  // 1.
  for (int i = 0; i < 8; ++i) cookie.bytes[i] = static_cast<uint8_t>(first + i);
  return cookie;
}

}  // namespace PeerTest

#endif  // TESTS_CORE_PEER_PEER_SOCKET_RECORDER_H
