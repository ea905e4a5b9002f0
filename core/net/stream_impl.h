// Stream helpers: ZOLT::IInputStreamImpl and ZOLT::IOutputStreamImpl (both over
// ZOLT::TStreamImplHelper<T>) keep a stream's owner (raw), its cookie (with a
// reference) and whether the owner has been told of readiness, so that a new owner of
// a ready stream hears of it one dispatch later, by a posted message.
//
// A class derives from IInputStreamImpl and/or IOutputStreamImpl, implements
// InternalRead / InternalWrite, and raises readiness from its own message handling with
// HandleMessage(kDataAvailable / kReadyForData), and the end with HandleMessage
// (kInputClosed / kOutputClosed). The helpers tell each readiness once: a posted
// announcement is dropped when the owner has been told since, or when a Read or Write
// that moved nothing has ended the readiness meanwhile. No owner is ever called from
// inside Read, Write or SetOwner.
//
// Threads: the stream's own thread only; the announcement goes to that thread's queue.
#ifndef CORE_NET_STREAM_IMPL_H
#define CORE_NET_STREAM_IMPL_H

#include <type_traits>

#include "core/component/dwem_api.h"
#include "core/component/event_message.h"
#include "interfaces/net_stream.h"
#include "runtime/message_queue.h"

namespace ZOLT {

template <class TStream>
struct TStreamOwnerOf;
template <>
struct TStreamOwnerOf<IInputStream> {
  using Type = IInputStreamOwner;
};
template <>
struct TStreamOwnerOf<IOutputStream> {
  using Type = IOutputStreamOwner;
};

template <class TStream>
class TStreamImplHelper : public TStream {
 public:
  using TOwner = typename TStreamOwnerOf<TStream>::Type;
  enum EMessageType { kDataAvailable = 0, kReadyForData = 1, kInputClosed = 2, kOutputClosed = 3 };

  // Stores the owner raw and the cookie with a reference (the old cookie is released).
  // A ready stream posts one announcement for a non-null owner. 0; E_OUTOFMEMORY when the
  // message cannot be made; a posting failure as it came.
  HRESULT SetOwner(TOwner* owner, IUnknown* cookie) override {
    if (cookie) cookie->AddRef();
    if (m_cookie) m_cookie->Release();
    m_cookie = cookie;
    m_owner = owner;
    if (!m_ready || !owner || m_announcePending) return S_OK;
    auto* message = new TXMessage(this, ReadyType());
    if (!message) return E_OUTOFMEMORY;
    message->AddRef();
    HRESULT hr = DwemPostMessage2(QuibGetMessageQueue(), message);
    message->Release();
    if (SUCCEEDED(hr)) m_announcePending = true;
    return hr;
  }

  // Tells the current owner (if any) of readiness (which it marks) or of the end.
  virtual void HandleMessage(EMessageType type) = 0;

 protected:
  TStreamImplHelper() = default;
  ~TStreamImplHelper() {
    if (m_cookie) m_cookie->Release();
  }
  TStreamImplHelper(const TStreamImplHelper&) = delete;
  TStreamImplHelper& operator=(const TStreamImplHelper&) = delete;

  // Readiness is being told now: a pending announcement has nothing left to say.
  void MarkReady(bool ready) {
    m_ready = ready;
    m_announcePending = false;
  }
  // A Read or Write that failed or moved nothing ends the readiness.
  void NoteTransfer(HRESULT hr, int32_t size, int32_t moved) {
    if (FAILED(hr) || (size > 0 && moved == 0)) m_ready = false;
  }

  TOwner* m_owner = nullptr;
  IUnknown* m_cookie = nullptr;
  bool m_ready = false;

 private:
  // The posted announcement; holds the stream until it is released.
  class TXMessage : public KVET::TEventMessage<TStreamImplHelper> {
   public:
    TXMessage(TStreamImplHelper* stream, EMessageType type)
        : KVET::TEventMessage<TStreamImplHelper>(stream), m_type(type) {}
    HRESULT Dispatch() override {
      this->m_target->DeliverAnnouncement(m_type);
      return S_OK;
    }

   private:
    EMessageType m_type;
  };

  static constexpr EMessageType ReadyType() {
    return std::is_same_v<TStream, IInputStream> ? kDataAvailable : kReadyForData;
  }
  void DeliverAnnouncement(EMessageType type) {
    if (!m_announcePending) return;
    m_announcePending = false;
    if (m_ready) HandleMessage(type);
  }

  bool m_announcePending = false;
};

class IInputStreamImpl : public TStreamImplHelper<IInputStream> {
 public:
  // InternalRead's result; a failure or nothing read for size > 0 ends the readiness.
  HRESULT Read(int32_t size, uint8_t* data, int32_t* read) override {
    int32_t got = 0;
    HRESULT hr = InternalRead(size, data, &got);
    if (read) *read = got;
    NoteTransfer(hr, size, got);
    return hr;
  }
  void HandleMessage(EMessageType type) override {
    if (type != kDataAvailable && type != kInputClosed) return;
    MarkReady(type == kDataAvailable);
    if (!m_owner) return;
    if (type == kDataAvailable) {
      m_owner->OnDataAvailable(this, m_cookie);
    } else {
      m_owner->OnClosed(this, m_cookie);
    }
  }
  virtual HRESULT InternalRead(int32_t size, uint8_t* data, int32_t* read) = 0;
};

class IOutputStreamImpl : public TStreamImplHelper<IOutputStream> {
 public:
  // InternalWrite's result; a failure or nothing taken for size > 0 ends the readiness.
  HRESULT Write(int32_t size, const uint8_t* data, int32_t* written) override {
    int32_t taken = 0;
    HRESULT hr = InternalWrite(size, data, &taken);
    if (written) *written = taken;
    NoteTransfer(hr, size, taken);
    return hr;
  }
  void HandleMessage(EMessageType type) override {
    if (type != kReadyForData && type != kOutputClosed) return;
    MarkReady(type == kReadyForData);
    if (!m_owner) return;
    if (type == kReadyForData) {
      m_owner->OnReadyForData(this, m_cookie);
    } else {
      m_owner->OnClosed(this, m_cookie);
    }
  }
  virtual HRESULT InternalWrite(int32_t size, const uint8_t* data, int32_t* written) = 0;
};

// Clears the owner of the stream a smart pointer holds: SetOwner(null, null), or
// E_POINTER for an empty pointer.
template <class TPtr>
HRESULT ZoltUnsetOwner(const TPtr& stream) {
  if (!stream) return E_POINTER;
  return stream->SetOwner(nullptr, nullptr);
}

}  // namespace ZOLT

#endif  // CORE_NET_STREAM_IMPL_H
