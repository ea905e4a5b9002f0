// What the peer-session fuzz targets share: the peer's side of a rendezvous in memory
// (stream 0 the fake pair, the cookie kCookie, data proposals taken), a file-transfer
// listener that answers every collision one way, and a run's end (the peer gone unless
// the session ended, the listener off, the session closed).
#ifndef TESTS_FUZZ_MEMORY_PEER_H
#define TESTS_FUZZ_MEMORY_PEER_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/peer_file_xfer.h"
#include "runtime/message_queue.h"
#include "tests/support/fake_object.h"
#include "tests/support/generic_agent_doubles.h"
#include "tests/support/switch_pair.h"

namespace FuzzPeer {

inline constexpr uint8_t kCookie[8] = {1, 2, 3, 4, 5, 6, 7, 8};

struct SPeerShape {
  int32_t version = 0;         // the negotiated protocol version
  bool originator = true;      // whether this side proposed
  bool zerosProven = false;    // whether a cookie of zeros passes as proven before
};

class TMemoryRendezvous : public ZoltTest::TFakeRendezvousSession {
 public:
  explicit TMemoryRendezvous(SPeerShape shape) : m_shape(shape) {}
  HRESULT GetNegotiatedVersion(int32_t* out) override {
    *out = m_shape.version;
    return S_OK;
  }
  HRESULT IsOriginator() override { return m_shape.originator ? S_OK : S_FALSE; }
  HRESULT DumpCookie(int32_t, IBuffer* buffer) override {
    return buffer ? buffer->PutBlock(sizeof kCookie, kCookie) : E_POINTER;
  }
  HRESULT VerifyCookie(int32_t, const tagKemoCookie& cookie) override {
    static const uint8_t kNone[8] = {};
    if (memcmp(cookie.bytes, kCookie, sizeof kCookie) == 0) return S_OK;
    return m_shape.zerosProven && memcmp(cookie.bytes, kNone, sizeof kNone) == 0 ? S_OK : E_FAIL;
  }
  HRESULT SendDataProposal(IBuffer*, int32_t) override { return S_OK; }

 private:
  SPeerShape m_shape;
};

class TXferListener : public IFileXferSessionListener {
 public:
  explicit TXferListener(bool replace) : m_replace(replace) {}
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IFileXferSessionListener, static_cast<IFileXferSessionListener*>(this)})
  HRESULT OnStateChange(IFileXferSession*, RendezvousState state, IError*) override {
    if (state == 0) ended = true;
    return S_OK;
  }
  HRESULT OnFileCollision(IFileXferSession* session, const char16_t*, const char16_t*) override {
    session->ResolveFileCollision(m_replace, nullptr);
    return S_OK;
  }
  HRESULT OnFileProgress(IFileXferSession*, const char16_t*, const char16_t*,
                         const FileXferProgress*) override {
    return S_OK;
  }
  HRESULT OnFileComplete(IFileXferSession*, const char16_t*, const char16_t*,
                         FileXferResult) override {
    return S_OK;
  }
  HRESULT OnSessionComplete(IFileXferSession*, bool) override { return S_OK; }
  bool ended = false;

 private:
  bool m_replace;
};

inline KVET::CComPtr<IBuffer> BufferOf(const std::vector<uint8_t>& bytes) {
  KVET::CComPtr<IBuffer> data;
  if (FAILED(DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&data))) ||
      (!bytes.empty() && FAILED(data->PutBlock(static_cast<int32_t>(bytes.size()), bytes.data()))))
    abort();
  return data;
}

// The stream after byte 0 reaches the session in pieces of `piece` bytes, each one
// announced and followed by step() (the clock moving, the queue dispatched), until the
// session ends.
template <class Step>
void FeedInPieces(TMemoryRendezvous& peer, const bool& ended, const uint8_t* data, size_t size,
                  size_t piece, Step step) {
  for (size_t at = 1; at < size && !ended; at += piece) {
    const size_t n = std::min(piece, size - at);
    peer.input.Feed(std::vector<uint8_t>(data + at, data + at + n));
    peer.input.Notify();
    step();
  }
}

// The peer goes away unless the session ended; then the session is closed and dropped.
template <class Session>
void EndRun(TMemoryRendezvous& peer, KVET::CComPtr<Session>& session, IUnknown* listener,
            bool ended) {
  if (peer.owner && !ended) peer.owner->OnStateChange(&peer, RendezvousState_Closed, nullptr);
  QuibDispatchMessages(-1);
  ZoltTest::ListenOn(session, listener, false);
  session->Close();
  session.Release();
}

}  // namespace FuzzPeer

#endif  // TESTS_FUZZ_MEMORY_PEER_H
