// Drives an SSL box over a plain socket for tests: connects the socket, attaches its
// streams to the box and starts the handshake when TCP is up, and records what the box
// reports (session established or closed, plaintext read, user-side closes). A test
// double with a never-deleting reference count (fake_object.h).
#ifndef TESTS_SUPPORT_SSL_BOX_DRIVER_H
#define TESTS_SUPPORT_SSL_BOX_DRIVER_H

#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_socket.h"
#include "interfaces/net_stream.h"
#include "interfaces/security_ssl.h"
#include "tests/support/fake_object.h"

namespace SecTest {

// Control runs from Make to Connect, then through callbacks: once TCP is up,
// OnConnectionEstablished joins the socket's streams to the box and starts the handshake, and
// decrypted data then arrives through the box's own input stream. Callbacks only store results in
// public fields and return S_OK, so a test reads failures from those fields. Make must succeed
// before Connect or Write, and Shutdown must come last, since the box, its streams and the socket
// hold a pointer to this object.
class TSslBoxDriver : public ISocketOwner,
                      public ISslBoxOwner,
                      public IInputStreamOwner,
                      public IOutputStreamOwner {
  // Each base interface has its own subobject, so the casts pick the pointer that belongs to each
  // interface id.
  ZOLT_TEST_FAKE_UNKNOWN({&IID_ISocketOwner, static_cast<ISocketOwner*>(this)},
                         {&IID_ISslBoxOwner, static_cast<ISslBoxOwner*>(this)},
                         {&IID_IInputStreamOwner, static_cast<IInputStreamOwner*>(this)},
                         {&IID_IOutputStreamOwner, static_cast<IOutputStreamOwner*>(this)})
 public:
  // Makes the box (CLSID_SslBox) and a socket; false when either cannot be made.
  bool Make(ISslControl* control = nullptr) {
    if (FAILED(DwemCreateSimpleInstance(CLSID_SslBox, IID_ISslBox, reinterpret_cast<void**>(&box))) ||
        FAILED(box->Init(SslBoxMode_Client, nullptr, 0, control)))
      return false;
    // The box, its two streams and the socket each take their owner separately; without one of
    // these calls the matching callbacks would not arrive here.
    box->SetOwner(this);
    box->QueryInterface(IID_IInputStream, reinterpret_cast<void**>(&input));
    box->QueryInterface(IID_IOutputStream, reinterpret_cast<void**>(&output));
    input->SetOwner(this, nullptr);
    output->SetOwner(this, nullptr);
    return NewSocket();
  }
  bool NewSocket() {
    // Replaces only the socket; the box and its stream owners stay as they are.
    socket.Release();
    return SUCCEEDED(DwemCreateSimpleInstance(CLSID_Socket, IID_ISocket, reinterpret_cast<void**>(&socket))) &&
           SUCCEEDED(socket->SetOwner(this));
  }
  HRESULT Connect(int port, const std::u16string& name, const std::u16string& sessionKey = u"") {
    // Stored before the connect starts, because OnConnectionEstablished reads both when it starts
    // the handshake.
    peerName = name;
    key = sessionKey;
    return socket->Connect(u"127.0.0.1", port, nullptr, 0);
  }
  // Ends everything the driver holds (before the fixture's leak check).
  void Shutdown() {
    // Owners are cleared before Close, so closing adds nothing to the recorded results. The null
    // checks let this run after a Make that failed halfway.
    if (input) input->SetOwner(nullptr, nullptr);
    if (output) output->SetOwner(nullptr, nullptr);
    if (box) {
      box->SetOwner(nullptr);
      box->Close();
    }
    if (socket) {
      socket->SetOwner(nullptr);
      socket->Close();
    }
    input.Release();
    output.Release();
    box.Release();
    socket.Release();
  }
  // Makes a single attempt without looping, so a caller must compare written with the data size.
  HRESULT Write(const std::vector<uint8_t>& data, int32_t* written) {
    return output->Write(static_cast<int32_t>(data.size()), data.data(), written);
  }

  HRESULT OnConnectionEstablished(ISocket* s) override {
    KVET::CComPtr<IInputStream> in;
    KVET::CComPtr<IOutputStream> out;
    s->QueryInterface(IID_IInputStream, reinterpret_cast<void**>(&in));
    s->QueryInterface(IID_IOutputStream, reinterpret_cast<void**>(&out));
    startResult = box->AttachStreams(in, out);
    // A failed attach skips the handshake and leaves its own error in startResult.
    if (SUCCEEDED(startResult)) startResult = box->StartHandshake(peerName.c_str(), key.c_str(), nullptr);
    return S_OK;
  }
  HRESULT OnConnectionClosed(ISocket*, SocketStatus status) override {
    socketClosed.push_back(status);
    return S_OK;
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
    if (!readOnNotice) return S_OK;
    uint8_t block[4096];
    int32_t got = 0;
    // Reads until a call fails or yields nothing: 10000 waiting bytes, if served in full blocks,
    // come as 4096, 4096 and 1808, then 0 ends the loop.
    while (SUCCEEDED(stream->Read(sizeof block, block, &got)) && got > 0) {
      received.insert(received.end(), block, block + got);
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
  HRESULT OnClosed(IOutputStream*, IUnknown*) override {
    ++outputClosed;
    return S_OK;
  }

  KVET::CComPtr<ISslBox> box;
  KVET::CComPtr<IInputStream> input;
  KVET::CComPtr<IOutputStream> output;
  KVET::CComPtr<ISocket> socket;
  std::u16string peerName, key;
  // Starts as S_OK, so that value alone does not prove a handshake was started.
  HRESULT startResult = S_OK;
  int established = 0;
  int readyForData = 0;
  int inputClosed = 0;
  int outputClosed = 0;
  // When false, notices leave the plaintext unread in the stream, and received does not grow.
  bool readOnNotice = true;
  std::vector<SessionCloseReason> reasons;
  std::vector<SocketStatus> socketClosed;
  std::vector<uint8_t> received;
};

}  // namespace SecTest

#endif  // TESTS_SUPPORT_SSL_BOX_DRIVER_H
