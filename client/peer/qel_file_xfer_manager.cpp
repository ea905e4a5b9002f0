/*
 * Starts file transfers in both directions and wraps each core session in a TQelFileXferSession.
 * Send first has ChooseSecurity weigh our certificates, the peer's record and the caller's flags,
 * then asks the agent to offer the file. Receive turns an incoming proposal into a session and
 * passes it on for the peer's permissions to be applied. Both call EnsureAgent before using
 * m_agent, and both close the core session when it cannot be wrapped.
 */
#include "client/peer/qel_file_xfer_manager.h"

#include "client/conversations/qel_user.h"
#include "client/peer/qel_file_xfer_session.h"
#include "client/session/qel_helpers.h"
#include "client/session/qel_secondary_sessions.h"
#include "client/session/qel_security_manager.h"
#include "client/session/qel_session_handle.h"
#include "interfaces/session_user.h"
#include "interfaces/session_values.h"
#include "runtime/bstr.h"

namespace QELOS {

namespace {

// Consulted only when the Secure flags are not all set; it then turns security off even if we hold
// certificates.
constexpr int32_t kInsecureBit = 2;

// These defaults are ReadPeer's answer whenever it returns early, so changing them changes how
// unknown peers are treated.
struct SPeerInfo {
  bool capable = true;
  bool hasDigest = true;
};

// What the peer's record tells: an unknown peer, or one whose capabilities cannot be
// read, counts as capable and as holding a certificate digest.
SPeerInfo ReadPeer(TQelSessionHandle* session, const char16_t* name, const GUID& service) {
  SPeerInfo info;
  TQelPtr<TQelUser> user;
  if (FAILED(session->GetUser(name, user.Out())) || !user || !user->Record()) return info;
  TQelPtr<IUuidSet> caps;
  if (FAILED(user->Record()->GetCapabilities(caps.Out())) || !caps) return info;
  info.capable = caps->ContainsUuid(service) == S_OK;
  info.hasDigest = user->Record()->AreFieldsValid(UserField_CertificateDigest) == S_OK;
  return info;
}

}  // namespace

HRESULT TQelFileXferManager::Create(TQelSession* session, TQelFileXferManager** out) {
  return Adopt(new TQelFileXferManager(), session, out);
}

HRESULT TQelFileXferManager::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelFileXferManager)
    return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IQelFileXferManager*>(this);
  return S_OK;
}

// Writes *out only on success. The peer's capability is checked first, whatever the flags. Secure
// then needs certificates on both sides: E_FAIL means ours are missing,
// QEL_E_NOT_SUPPORTED_BY_PEER that the peer has no digest. With neither Secure nor the insecure
// bit, our having certificates gives IfPossible and lacking them gives None.
HRESULT TQelFileXferManager::ChooseSecurity(const char16_t* userName, int32_t flags,
                                            RendezvousSecurity* out) {
  TQelSessionHandle* session = Handle();
  bool haveCerts = false;
  if (TQelSecurityManager* security = session->SecurityManager()) {
    TQelPtr<IX509Certificate> encryption;
    TQelPtr<IX509Certificate> signing;
    TQelPtr<IX509Certificate> chain;
    // Both the encryption and the signing certificate must be present; a missing chain does not
    // matter here.
    haveCerts = SUCCEEDED(security->GetCerts(encryption.Out(), signing.Out(), chain.Out())) &&
                encryption && signing;
  }
  const SPeerInfo peer = ReadPeer(session, userName, RVID_FileXfer);
  if (!peer.capable) return QEL_E_NOT_SUPPORTED_BY_PEER;
  // Compared with the whole mask, so Secure counts only when all of its bits are set.
  if ((flags & QelFileXferFlags_Secure) == QelFileXferFlags_Secure) {
    if (!haveCerts) return E_FAIL;
    if (!peer.hasDigest) return QEL_E_NOT_SUPPORTED_BY_PEER;
    *out = RendezvousSecurity_Required;
  } else if (!(flags & kInsecureBit)) {
    *out = haveCerts ? RendezvousSecurity_IfPossible : RendezvousSecurity_None;
  } else {
    *out = RendezvousSecurity_None;
  }
  return S_OK;
}

HRESULT TQelFileXferManager::Send(const char16_t* userName, const char16_t* path,
                                  const char16_t* invitation, int32_t flags,
                                  IQelFileXferSession** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return QelGuard([&]() -> HRESULT {
    TQelSessionHandle* session = Handle();
    HRESULT hr = EnsureAgent();
    if (FAILED(hr)) return hr;
    RendezvousSecurity security = RendezvousSecurity_None;
    // Decided before SendFile, so a peer that cannot take the file is refused without a core
    // session being created.
    hr = ChooseSecurity(userName, flags, &security);
    if (FAILED(hr)) return hr;
    TQelPtr<IFileXferSession> core;
    hr = m_agent->SendFile(userName, path, invitation, session->Language().GetString(),
                           security, 0, core.Out(), -1);
    if (FAILED(hr)) return hr;
    TQelFileXferSession* made = nullptr;
    hr = TQelFileXferSession::Create(session->Session(), core.Get(), true, nullptr, userName,
                                     invitation, &made);
    if (FAILED(hr)) {
      // The core session already exists at this point, so it is closed explicitly before its
      // pointer is released.
      core->Close();
      return hr;
    }
    *out = made;
    return S_OK;
  });
}

// Returns what ApplyPeerPermissions returns, so a failure there reaches the caller even though the
// transfer was created.
HRESULT TQelFileXferManager::Receive(IProposal* proposal, IUser* proposer) {
  if (!proposal) return E_POINTER;
  return QelGuard([&]() -> HRESULT {
    TQelSessionHandle* session = Handle();
    HRESULT hr = EnsureAgent();
    if (FAILED(hr)) return hr;
    TQelPtr<IFileXferSession> core;
    hr = m_agent->ReceiveProposal(proposal, core.Out());
    if (FAILED(hr)) return hr;
    char16_t* raw = nullptr;
    // A proposer name or invitation that cannot be read does not stop the transfer; it is passed
    // on as a null text.
    const QUIB::TBstr name =
        QelTakeText(SUCCEEDED(proposal->GetProposerName(&raw)) ? raw : nullptr);
    // Reset so that the second call cannot leave the pointer already handed over above in raw.
    raw = nullptr;
    const QUIB::TBstr invitation =
        QelTakeText(SUCCEEDED(proposal->GetInvitation(&raw)) ? raw : nullptr);
    TQelFileXferSession* made = nullptr;
    hr = TQelFileXferSession::Create(session->Session(), core.Get(), false, proposer,
                                     name.GetString(), invitation.GetString(), &made);
    if (FAILED(hr)) {
      core->Close();
      return hr;
    }
    // Takes over the reference from Create and drops it on return. The transfer lives on only if
    // something else took a reference in the meantime.
    auto transfer = TQelPtr<TQelFileXferSession>::Adopt(made);
    return session->Secondary().ApplyPeerPermissions(transfer.Get(), u"qelos.fileXfer",
                                                     name.GetString(), false);
  });
}

}  // namespace QELOS
