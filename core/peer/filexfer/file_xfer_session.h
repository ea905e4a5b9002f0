// ZOLT::TFileXferSession: one transfer of a file or folder between two clients over
// one rendezvous session. It owns the rendezvous session and, once connected, a wire
// engine (PFT2 or PFT3 by the negotiated version); it keeps the state that decides
// which header is valid when, places the peer's names under the target folder, resolves
// collisions, reports progress and results to its listeners and sends a statistics
// record when it ends. A session made with CreateSharing also plays the file-sharing
// roles: a server that answers listing and file requests over a connection that stays
// open, or the requester that asks for them. Contract: interfaces/peer_file_xfer.h.
//
// Threads: the session's thread only.
#ifndef CORE_PEER_FILEXFER_FILE_XFER_SESSION_H
#define CORE_PEER_FILEXFER_FILE_XFER_SESSION_H

#include <stdint.h>

#include <memory>
#include <vector>

#include "core/component/com_object.h"
#include "core/component/com_ptr.h"
#include "core/component/listenable.h"
#include "core/peer/filexfer/file_xfer_session_impl.h"
#include "core/peer/filexfer/file_xfer_sharing.h"
#include "interfaces/net_spool.h"
#include "interfaces/net_stream.h"
#include "interfaces/net_timer.h"
#include "interfaces/peer_file_xfer.h"
#include "interfaces/peer_session.h"
#include "runtime/bstr.h"
#include "runtime/uninitialized_allocator.h"

namespace QUIB {
struct TFileInfo;
}

namespace ZOLT {

class TFileXferSession
    : public IFileXferSessionInternal,
      public IRendezvousSessionOwner,
      public IInputStreamOwner,
      public IBufferSpoolOwner,
      public ITimerOwner,
      public IListenableImpl<IFileXferSessionListener, &IID_IFileXferSessionListener>,
      public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TFileXferSession)
  KVET_COM_INTERFACE_ENTRY2(IFileXferSession, IFileXferSessionInternal)
  KVET_COM_INTERFACE_ENTRY(IFileXferSessionInternal)
  KVET_COM_INTERFACE_ENTRY(IRendezvousSessionOwner)
  KVET_COM_INTERFACE_ENTRY(IInputStreamOwner)
  KVET_COM_INTERFACE_ENTRY(IBufferSpoolOwner)
  KVET_COM_INTERFACE_ENTRY(ITimerOwner)
  KVET_COM_INTERFACE_ENTRY(IListenable)
  KVET_END_COM_MAP()

  // A new session for the caller (one reference).
  static HRESULT Create(IFileXferSessionInternal** out);
  // A new session that can play the file-sharing roles; it takes the sharing side over
  // (also when it fails).
  static HRESULT CreateSharing(TFileXferSharing* sharing, IFileXferSessionInternal** out);
  void FinalRelease();

  // Internal states.
  enum EState : int32_t {
    kIdle = 0,
    kBetweenRequests = 200,
    kWaitAnnounce = 300,
    kAnnounced = 350,
    kCollision = 360,
    kWaitResume = 400,
    kResumeAnswered = 450,
    kResumeCollision = 460,
    kReceiving = 500,
    kSending = 550,
    kAllSent = 600,
    kWaitListing = 1300,
    kListingAnnounced = 1350,
    kReceivingListing = 1500,
    kSendingListing = 1550,
    kListingSent = 1600,
  };

  // IFileXferSession
  HRESULT GetType(FileXferType* out) override;
  HRESULT GetFileName(char16_t** out) override;
  HRESULT GetTotalNumFiles(int32_t* out) override;
  HRESULT GetTotalSize(uint64_t* out) override;
  HRESULT GetTotalBytes(uint64_t* out) override;
  HRESULT GetTotalXferredBytes(uint64_t* out) override;
  HRESULT GetSpeed(int32_t* out) override;
  HRESULT IsSecure() override;
  HRESULT GetRendezvousMode(RendezvousMode* out) override;
  HRESULT GetCurrentFileName(char16_t** out) override;
  HRESULT GetCurrentFileNum(int32_t* out) override;
  HRESULT GetCurrentFileSize(uint64_t* out) override;
  HRESULT GetCurrentFileBytes(uint64_t* out) override;
  HRESULT AcceptSend(const char16_t* path) override;
  HRESULT AcceptGet() override;
  HRESULT Reject(RejectReason reason) override;
  HRESULT ResolveFileCollision(bool write, const char16_t* path) override;
  HRESULT SetAccessControl(IFileShareAccessControl* hook) override {
    m_hook = hook;
    return S_OK;
  }
  HRESULT RequestFile(const char16_t* logical, const char16_t* local) override;
  HRESULT RequestListing(const char16_t* logical) override;
  HRESULT GetNumEntries(const char16_t* folder, int32_t* out) override;
  HRESULT GetEntry(const char16_t* folder, int32_t index, char16_t** name,
                   FileXferEntryInfo* info) override;
  HRESULT CanStop() override { return m_peerCanStop ? S_OK : S_FALSE; }
  HRESULT StopRecv() override;
  HRESULT Close() override;
  HRESULT GetRemoteName(char16_t** out) override;

  // IFileXferSessionInternal
  HRESULT InitSend(IFileXferAgentInternal* agent, IRendezvousSession* session,
                   const char16_t* path, int32_t proposalTimeout) override;
  HRESULT InitRecv(IFileXferAgentInternal* agent, IRendezvousSession* session,
                   IBuffer* serviceData) override;
  HRESULT InitGet(IFileSharingAgentInternal* agent, IRendezvousSession* session,
                  const char16_t* logical, const char16_t* local, bool listing,
                  int32_t proposalTimeout) override;
  HRESULT InitPut(IFileSharingAgentInternal* agent, IRendezvousSession* session,
                  IBuffer* serviceData) override;
  HRESULT SetWaitLimit(int32_t milliseconds) override;

  // IRendezvousSessionOwner
  HRESULT OnStateChange(IRendezvousSession* session, RendezvousState state,
                        IError* error) override;
  HRESULT OnStreamStateChange(IRendezvousSession*, int32_t, RendezvousState, IError*) override {
    return S_OK;
  }
  HRESULT OnDataProposal(IRendezvousSession* session, IBuffer* data) override;
  // IInputStreamOwner
  HRESULT OnDataAvailable(IInputStream* stream, IUnknown* cookie) override;
  HRESULT OnClosed(IInputStream*, IUnknown*) override { return S_OK; }
  // IBufferSpoolOwner
  HRESULT OnEmpty(IBufferSpool* spool) override;
  // ITimerOwner
  HRESULT OnTimer(ITimer* timer) override;

  // For the engine.
  HRESULT SendHeader(uint16_t type, uint8_t flags, uint64_t bytesReceived);
  void FireProgress();
  HRESULT FinishCurrRecv(FileXferResult result, uint64_t bytes);
  HRESULT ReportCollision(bool duringResume);
  HRESULT FinishCurrSend2();
  // The local path of a logical name: under the local path, with the requested name
  // stripped when the logical name begins with it. A receiver's path is placed with
  // ResolvePeerPath; a sharing server's must lie inside its share. E_FAIL when it is
  // refused.
  HRESULT MapLogicalSpec(const QUIB::TBstr& logical, QUIB::TBstr* local) const;
  // A sharing server with a hook asks it; a failing answer gives E_ACCESSDENIED.
  HRESULT CheckAccess(const QUIB::TBstr& logical, const QUIB::TBstr& local);
  // The listing the requester receives: a new temporary file of the announced size.
  HRESULT HandleListToSend(const SFileXferHeader& header);
  void AddTransferred(uint64_t n) { m_transferred += n; }
  IBufferSpool* Spool() const { return m_spool; }
  void ResetAndNotify(int32_t category, int32_t code, int32_t subcode);
  static int32_t ConvertHResultToXferError(HRESULT hr);
  // The engine's way to report a failed asynchronous step.
  void FailWith(HRESULT hr) { ResetAndNotify(ErrorCategory_Rendezvous, 1, ConvertHResultToXferError(hr)); }

  // How many bytes the read pump takes from the stream per read.
  static constexpr int32_t kReadChunk = 65536;
  static constexpr int32_t kPumpIntervalMs = 100;
  // How long a session may stay in one state with no byte moving either way before it
  // ends with a time-out: a peer that never sends its answer or footer, or a host that
  // never answers a collision.
  static constexpr int32_t kDefaultWaitLimitMs = 120000;

 private:
  enum EDirection { kNone = 0, kSends = 1, kReceives = 2 };
  struct TStats {
    uint32_t folder = 0;
    uint32_t files = 0;
    uint64_t size = 0;
    uint8_t extension[4] = {};
    void Init(FileXferType type, uint32_t count, uint64_t total, const QUIB::TBstr& name);
  };

  // The session's access check, for the sharing side's walks.
  class TAccess : public TXferAccessCheck {
   public:
    explicit TAccess(TFileXferSession& session) : m_session(session) {}
    HRESULT CheckAccess(const QUIB::TBstr& logical, const QUIB::TBstr& local) override {
      return m_session.CheckAccess(logical, local);
    }

   private:
    TFileXferSession& m_session;
  };

  HRESULT TakeRendezvousSession(IFileXferAgentInternal* agent, IRendezvousSession* session,
                                int32_t direction);
  HRESULT TakeSharingSession(IFileSharingAgentInternal* agent, IRendezvousSession* session,
                             int32_t direction);
  HRESULT InitFileSend(const QUIB::TBstr& logical, const QUIB::TFileInfo& info);
  HRESULT InitFileSend(const QUIB::TBstr& logical);
  HRESULT InitListSend(const QUIB::TBstr& logical);
  HRESULT HandleRequest(const SFileXferHeader& header);
  HRESULT RefuseRequest();
  void TakeListing();
  bool IsSharingServer() const { return m_sharing && m_direction == kSends; }
  // The local path listeners see: none for a listing.
  const char16_t* ListenerPath() const;
  void DropListingFile();
  // The requested name's leaf under the sharing agent's download folder; E_FAIL when
  // there is none or the leaf is no plain name.
  HRESULT DownloadPathOf(const QUIB::TBstr& logical, QUIB::TBstr* local) const;
  HRESULT EstablishEngine();
  HRESULT StartSession();
  HRESULT StartCurrSend();
  HRESULT OnConnected();
  void HandleHeaderOrData();
  bool FillReceiveBuffer();
  HRESULT HandleOne(const uint8_t* bytes, int32_t n, int32_t* consumed);
  HRESULT HandleHeader(const uint8_t* bytes, int32_t n, int32_t* consumed);
  HRESULT Dispatch(const SFileXferHeader& header);
  HRESULT HandleFileToSend(const SFileXferHeader& header);
  HRESULT HandleFooter(const SFileXferHeader& header);
  HRESULT HandleStopGet();
  HRESULT FinishCurrSend(FileXferResult result, bool keep);
  HRESULT FinishSession(bool keep);
  void ClearSession();
  HRESULT StartTimer();
  // True when the session has waited in its state, with nothing moving, for longer than
  // the wait limit; `moved` tells of bytes read in this pass.
  bool WaitedTooLong(bool moved);
  void FireComplete(FileXferResult result);
  void FireState(RendezvousState state, IError* error);
  void ResetAndNotify(IError* error);
  void Reset(bool keepRendezvousSession);
  void SendStats();

  KVET::CComPtr<IFileXferAgentInternal> m_agent;
  KVET::CComPtr<IFileSharingAgentInternal> m_sharingAgent;
  IFileShareAccessControl* m_hook = nullptr;
  std::unique_ptr<TFileXferSharing> m_sharingSide;
  KVET::CComPtr<IRendezvousSession> m_rendezvous;
  int32_t m_state = kIdle;
  int32_t m_direction = kNone;
  bool m_sharing = false;
  bool m_oneLevel = false;
  bool m_binaryListing = false;
  bool m_peerCanStop = false;
  KVET::CComPtr<IInputStream> m_input;
  std::vector<uint8_t, QUIB::TUninitializedAllocator<uint8_t>> m_receive;  // read into as it grows
  KVET::CComPtr<IBufferSpool> m_spool;
  KVET::CComPtr<TFileXferSessionImpl> m_engine;
  TStats m_stats;
  KVET::CComPtr<ITimer> m_timer;
  int32_t m_waitLimitMs = kDefaultWaitLimitMs;
  int32_t m_waitState = kIdle;   // the state the wait clock runs for
  uint64_t m_waitMark = 0;       // the transferred bytes when it started
  uint32_t m_waitSince = 0;      // when it started (milliseconds)
  FileXferType m_type = 0;
  QUIB::TBstr m_fileName;
  int32_t m_totalFiles = 0;
  int32_t m_filesLeft = 0;
  uint32_t m_entriesListed = 0;
  uint64_t m_totalSize = 0;
  uint64_t m_completed = 0;
  uint64_t m_transferred = 0;
  uint32_t m_startTime = 0;
  QUIB::TBstr m_localPath;
  std::vector<QUIB::TBstr> m_names;
  QUIB::TBstr m_nextLogical;
  QUIB::TBstr m_nextLocal;
  QUIB::TBstr m_listingRoot;  // the folder a listing being received belongs under
  QUIB::TBstr m_listingFile;  // the temporary file of the listing sent or received
  bool m_requestAnnounced = false;  // a file request's first announcement came
};

}  // namespace ZOLT

#endif  // CORE_PEER_FILEXFER_FILE_XFER_SESSION_H
