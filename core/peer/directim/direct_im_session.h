// TDirectImSession: one direct-IM conversation over the primary stream of a rendezvous
// session. Every message is a frame (core/peer/directim/pdc2_frame.h); keep-alives,
// typing states and capability flags travel as frames without payload. The binary
// part of a message is streamed: the host writes one being sent into the session's own
// IOutputStream and reads one being received from its IInputStream; finishing a part
// and announcing unread data go through items posted to the session's message queue,
// never from inside the host's Read or Write. Requests to stop a part travel as data
// proposals of the rendezvous session.
//
// Peer input is bounded: the text part of a received message is capped
// (Pdc2::kMaxTextBytes), a frame's header is at most 64 KiB, and the receive buffer
// holds at most about 64 KiB of a binary part ahead of the reader. The network is read
// in blocks of 64 KiB; once the buffer is empty, a host read of a block or more goes
// straight to the network (never past the part's end).
//
// Threads: the host's thread (the one owning the session's message queue) only.
// Ownership: made by the agent only; holds the agent, its manager, the IM channel and
// the rendezvous session with references; listeners and stream owners raw.
#ifndef CORE_PEER_DIRECTIM_DIRECT_IM_SESSION_H
#define CORE_PEER_DIRECTIM_DIRECT_IM_SESSION_H

#include <stdint.h>

#include <memory>

#include "core/component/com_object.h"
#include "core/component/com_ptr.h"
#include "core/component/listenable.h"
#include "core/net/stream_impl.h"
#include "core/peer/directim/pdc2_frame.h"
#include "interfaces/messaging_im.h"
#include "interfaces/messaging_im_channel.h"
#include "interfaces/net_retry.h"
#include "interfaces/net_spool.h"
#include "interfaces/net_timer.h"
#include "interfaces/peer_direct_im.h"
#include "interfaces/peer_session.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TDirectImSession : public IDirectImSessionInternal,
                         public IInputStreamImpl,
                         public IOutputStreamImpl,
                         public IRendezvousSessionOwner,
                         public IInputStreamOwner,
                         public IOutputStreamOwner,
                         public IBufferSpoolOwner,
                         public IMessageQueueOwner,
                         public IActivityMonitorOwner,
                         public IListenableImpl<IDirectImSessionListener,
                                                &IID_IDirectImSessionListener>,
                         public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TDirectImSession)
  KVET_COM_INTERFACE_ENTRY2(IDirectImSession, IDirectImSessionInternal)
  KVET_COM_INTERFACE_ENTRY(IDirectImSessionInternal)
  KVET_COM_INTERFACE_ENTRY(IInputStream)
  KVET_COM_INTERFACE_ENTRY(IOutputStream)
  KVET_COM_INTERFACE_ENTRY(IRendezvousSessionOwner)
  KVET_COM_INTERFACE_ENTRY(IInputStreamOwner)
  KVET_COM_INTERFACE_ENTRY(IOutputStreamOwner)
  KVET_COM_INTERFACE_ENTRY(IBufferSpoolOwner)
  KVET_COM_INTERFACE_ENTRY(IMessageQueueOwner)
  KVET_COM_INTERFACE_ENTRY(IListenable)
  KVET_END_COM_MAP()

  // Report type of the end-of-session statistics.
  static constexpr int32_t kStatsReportType = 13;
  // Idle time after which a keep-alive goes out.
  static constexpr int32_t kIdleTimeout = 58000;
  // Transfer states.
  static constexpr uint32_t kIdle = 200;
  static constexpr uint32_t kReceiving = 1;
  static constexpr uint32_t kSending = 2;
  // Tag of the session's service data and of stop requests.
  static constexpr uint16_t kTagSessionFlags = 0x2712;
  static constexpr uint16_t kTagStop = 0x2711;
  static constexpr uint32_t kStopAsked = 1;
  static constexpr uint32_t kStopDone = 2;

  TDirectImSession() = default;
  virtual ~TDirectImSession() = default;
  TDirectImSession(const TDirectImSession&) = delete;
  TDirectImSession& operator=(const TDirectImSession&) = delete;
  void FinalRelease();

  // IDirectImSession.
  HRESULT IsSecure() override;
  HRESULT Accept() override;
  HRESULT Reject(RejectReason reason) override;
  HRESULT GetRendezvousMode(RendezvousMode* out) override;
  HRESULT CreateMessage(const char16_t* text, const char16_t* language, ImFlags flags,
                        IIm** out) override;
  HRESULT EncryptMessage(IIm* im, IX509Certificate* signer, IX509Certificate* recipient) override;
  HRESULT DecryptMessage(IIm* im, IX509Certificate** signer, int32_t* status) override;
  HRESULT SendMessage(const char16_t* text, const char16_t* language, ImFlags flags,
                      int64_t binaryLength, IOutputStream** out) override;
  HRESULT SendMessageEx(IIm* im, int64_t binaryLength, IOutputStream** out) override;
  HRESULT SetInputState(InputState state) override;
  HRESULT CanStop() override;
  HRESULT StopRecv() override;
  HRESULT StopSend() override;
  HRESULT SetStats(IBuffer* stats) override;
  HRESULT Close() override;
  HRESULT GetRemoteName(char16_t** out) override;
  HRESULT GetSessionFlags(uint32_t* out) override;
  HRESULT SetSessionFlags(uint32_t flags) override;

  // IDirectImSessionInternal.
  HRESULT InitSend(IDirectImAgentInternal* agent, IRendezvousSession* session,
                   int32_t proposalTimeout, uint32_t flags) override;
  HRESULT InitRecv(IDirectImAgentInternal* agent, IRendezvousSession* session,
                   IBuffer* serviceData) override;

  // A type-11 frame about a received message.
  HRESULT SendClientError(IIm* im, ClientErrorCode code);

  // The stream bases: the host reads a received part and writes a part being sent.
  HRESULT InternalRead(int32_t size, uint8_t* data, int32_t* read) override;
  HRESULT InternalWrite(int32_t size, const uint8_t* data, int32_t* written) override;

  // IRendezvousSessionOwner.
  HRESULT OnStateChange(IRendezvousSession* session, RendezvousState state,
                        IError* error) override;
  HRESULT OnStreamStateChange(IRendezvousSession*, int32_t, RendezvousState, IError*) override {
    return S_OK;
  }
  HRESULT OnDataProposal(IRendezvousSession* session, IBuffer* data) override;
  // IInputStreamOwner and IOutputStreamOwner (the rendezvous streams).
  HRESULT OnDataAvailable(IInputStream* stream, IUnknown* cookie) override;
  HRESULT OnClosed(IInputStream*, IUnknown*) override { return S_OK; }
  HRESULT OnReadyForData(IOutputStream* stream, IUnknown* cookie) override;
  HRESULT OnClosed(IOutputStream*, IUnknown*) override { return S_OK; }
  // IBufferSpoolOwner, IMessageQueueOwner, IActivityMonitorOwner.
  HRESULT OnEmpty(IBufferSpool* spool) override;
  HRESULT OnMessage(IMessageQueue* queue, IUnknown* item) override;
  HRESULT OnIdle(IActivityMonitor* monitor, IUnknown* task) override;

  // Both stream bases define SetOwner; each interface keeps its own.
  using IInputStreamImpl::SetOwner;
  using IOutputStreamImpl::SetOwner;

  // The six counters of the end-of-session report.
  struct TStats {
    uint32_t sent = 0, received = 0, sentText = 0, receivedText = 0, sentBinary = 0,
             receivedBinary = 0;
    void AddSend(bool text, bool binary);
    void AddRecv(bool text, bool binary);
    HRESULT Dump(IBuffer* buffer) const;
  };

 private:
  // Codes of the items posted to the session's own queue.
  // Codes of the items posted to the session's own queue; kPump reads on from the
  // network after a batch.
  enum EPosted : uint32_t { kAnnounce = 1, kFinishReceived = 2, kFinishSent = 3, kPump = 4 };
  // Results of one parsing step.
  enum class EStep { kGoOn, kWait, kFail };

  struct SSendFrame {
    uint16_t type = Pdc2::kTypeMessage;
    uint16_t errorCode = 0;
    tagKemoCookie cookie{};
    const char16_t* text = u"";
    const char16_t* language = u"";
    uint16_t contentType = 0;
    uint32_t flags = 0;
    IBuffer* tlvs = nullptr;
    int64_t binaryLength = 0;
  };

  HRESULT InitCommon(IDirectImAgentInternal* agent, IRendezvousSession* session, uint32_t flags);
  HRESULT InitObjects();
  void OnConnected();
  uint32_t CapsFlags() const;
  uint32_t SessionFlags() const;
  bool CanSendFrames() const;
  bool IsReceiving() const { return m_transfer == kIdle + 1 || m_transfer == kIdle + 3; }
  bool IsSending() const { return m_transfer == kIdle + 2 || m_transfer == kIdle + 3; }

  // Sending.
  HRESULT SendFrame(const SSendFrame& frame, IOutputStream** out);
  HRESULT BuildFrame(const SSendFrame& frame, IBuffer** out, uint32_t* textBytes);
  HRESULT BuildMessageTlvs(IIm* im, ImFlags imFlags, const QUIB::TBstr& typeText,
                           int32_t typeCode, bool* iconSent, IBuffer** out);
  HRESULT SendKeepalive(uint32_t flags);
  HRESULT SendStop(uint32_t code, uint32_t value);
  void TakeOutputStream();
  void FinishSent();
  void ReportActivity();

  // Receiving.
  void Pump();
  // A delivered message's binary part is being read by the host.
  bool StreamingPart() const {
    return m_inProgress && m_in.dispatched && !m_in.skipping && m_in.consumed < m_in.payloadLength;
  }
  bool ReadBlocks();
  size_t Needed() const;
  EStep Parse();
  EStep HandleHeader();
  EStep HandleData();
  EStep SearchText();
  EStep SkipPayload();
  HRESULT DispatchMessage();
  HRESULT BuildReceived(IImInternal** out);
  HRESULT SetReceivedType(IImInternal* im);
  void ApplyBuddyIcon(IImInternal* im, ImFlags* flags);
  void NotifyTyping();
  void ApplyStop(uint32_t value);
  void FinishReceived();
  void ClearReceived();
  size_t Buffered() const { return m_recvEnd - m_recvPos; }
  const uint8_t* Unparsed() const { return m_recv.get() + m_recvPos; }
  void Compact();
  void ShiftToFront();
  void ReserveTail(size_t n);
  void DropReceiveBuffer();
  HRESULT ReadPartDirect(int32_t size, uint8_t* data, int32_t* read);
  void Post(uint32_t code);

  // Ending.
  void ResetAndNotify(IError* error);
  void ResetAndNotify(int32_t code);
  void Reset(bool dropSession);
  void SendReport();

  template <class F>
  void Notify(F&& call) {
    m_listeners.ForEach([&](IDirectImSessionListener* listener) { call(listener); });
  }

  KVET::CComPtr<IDirectImAgentInternal> m_agent;
  KVET::CComPtr<ITolvManagerInternal> m_manager;
  KVET::CComPtr<IImChannelInternal> m_imChannel;
  KVET::CComPtr<IRendezvousSession> m_session;
  uint32_t m_transfer = 0;
  InputState m_lastInputState = 0;
  QUIB::TBstr m_remoteName;
  bool m_peerStoppable = false;
  bool m_peerTypesByName = false;
  bool m_localFlag = false;
  bool m_peerFlag = false;
  KVET::CComPtr<IInputStream> m_input;
  std::unique_ptr<uint8_t[]> m_recv;  // bytes [m_recvPos, m_recvEnd) are unparsed
  size_t m_recvCapacity = 0;
  size_t m_recvPos = 0;
  size_t m_recvEnd = 0;
  KVET::CComPtr<IOutputStream> m_output;
  KVET::CComPtr<IBufferSpool> m_spool;
  KVET::CComPtr<IMessageQueue> m_queue;
  KVET::CComPtr<IActivityMonitor> m_monitor;
  KVET::CComPtr<IUnknown> m_idleTask;  // the one task the monitor watches
  bool m_announcePending = false;
  bool m_finishPosted = false;
  bool m_networkHeld = false;  // reading paused for the host at the buffer limit
  bool m_ownsOutput = false;
  TStats m_stats;
  KVET::CComPtr<IBuffer> m_extraStats;

  // The message being received.
  struct SReceived {
    uint32_t headerLength = 0;
    int64_t payloadLength = 0;
    int64_t consumed = 0;
    int64_t textLength = 0;
    int64_t scanned = 0;  // payload bytes searched for the marker so far
    bool textKnown = false;
    bool dispatched = false;
    bool skipping = false;  // an undeliverable payload is dropped unread
    int64_t pendingStop = -1;
    tagKemoCookie cookie{};
    QUIB::TBstr encoding;
    QUIB::TBstr language;
    uint32_t contentType = 0;
    uint32_t flags = 0;
    uint16_t type = 0;
    KVET::CComPtr<ITlvBlock> tlvs;
  } m_in;
  bool m_inProgress = false;

  // The message being sent.
  struct SSent {
    uint32_t headerLength = 0;
    int64_t payloadLength = 0;
    int64_t sent = 0;
    int64_t textLength = 0;
  } m_out;
};

}  // namespace ZOLT

#endif  // CORE_PEER_DIRECTIM_DIRECT_IM_SESSION_H
