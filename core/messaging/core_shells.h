// Shells: object-map classes standing in for the agents whose own code has not been
// written yet, so that a client session can make every manager and agent it sets up. A
// shell answers the interfaces asked of it; creation, Init, listener registration and set-up calls (capability flags, cache
// folders, agent settings) succeed and do nothing; every other operation answers
// E_NOTIMPL. The class that replaces a shell takes its name and
// object-map row, and its shell leaves this file.
//
// The agents are registered weakly with the message service manager that made them:
// they keep that manager and tell it when they go.
//
// Threads: the session's thread only.
#ifndef CORE_MESSAGING_CORE_SHELLS_H
#define CORE_MESSAGING_CORE_SHELLS_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/contacts_presence.h"
#include "interfaces/contacts_pixo.h"
#include "interfaces/messaging_services.h"
#include "interfaces/messaging_tolv.h"
#include "interfaces/peer_agents.h"

namespace ZOLT {

// The object root and class of one shell.
template <class T, const GUID* kClassId>
class TShellRoot : public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                   public KVET::CComCoClass<T, kClassId> {};

// An agent shell answers IAgent, its agent interface I and IAgent_Manager; it keeps
// the manager that made it and leaves the manager's registry on its final release.
template <class T, const GUID* kClassId, class I>
class TAgentShell : public I, public IAgent_Manager, public TShellRoot<T, kClassId> {
 public:
  void FinalRelease() {
    if (m_manager) m_manager->OnAgentDestroyed(this);
    m_manager.Release();
  }

  HRESULT SetRendezvousMode(RendezvousMode) override { return S_OK; }
  HRESULT SetNetworkInterface(const char16_t*) override { return S_OK; }
  HRESULT SetPort(int32_t) override { return S_OK; }
  HRESULT SetKuvHostAndPort(const char16_t*, int32_t) override { return S_OK; }
  HRESULT SetTurnHostAndPort(const char16_t*, int32_t) override { return S_OK; }
  HRESULT SetSecurity(RendezvousSecurity, IX509Certificate*, IX509Certificate*) override {
    return S_OK;
  }
  HRESULT SetConnectTimeout(int32_t) override { return S_OK; }
  HRESULT Init(ISession*, ITolvManagerInternal* manager, IRendezvousChannel*) override {
    m_manager = manager;
    return S_OK;
  }
  HRESULT OnManagerStateChange(ITolvManagerInternal*, ConnectionState, IError*) override {
    return S_OK;
  }

 private:
  KVET::CComPtr<ITolvManagerInternal> m_manager;
};

class TDirectImAgent : public TAgentShell<TDirectImAgent, &CLSID_DirectImAgent, IDirectImAgent> {
 public:
  KVET_BEGIN_COM_MAP(TDirectImAgent)
  KVET_COM_INTERFACE_ENTRY2(IAgent, IDirectImAgent)
  KVET_COM_INTERFACE_ENTRY(IDirectImAgent)
  KVET_COM_INTERFACE_ENTRY(IAgent_Manager)
  KVET_END_COM_MAP()

  HRESULT ReceiveProposal(IProposal*, IDirectImSession**) override { return E_NOTIMPL; }
  HRESULT StartSession(const char16_t*, RendezvousSecurity, IDirectImSession**, int32_t,
                       uint32_t) override {
    return E_NOTIMPL;
  }
};

class TFileSharingAgent
    : public TAgentShell<TFileSharingAgent, &CLSID_FileSharingAgent, IFileSharingAgent> {
 public:
  KVET_BEGIN_COM_MAP(TFileSharingAgent)
  KVET_COM_INTERFACE_ENTRY2(IAgent, IFileSharingAgent)
  KVET_COM_INTERFACE_ENTRY(IFileSharingAgent)
  KVET_COM_INTERFACE_ENTRY(IAgent_Manager)
  KVET_END_COM_MAP()

  HRESULT ReceiveProposal(IProposal*, IFileXferSession**) override { return E_NOTIMPL; }
  HRESULT StartSession(const char16_t*, const char16_t*, const char16_t*, const char16_t*,
                       RendezvousSecurity, IFileXferSession**, int32_t) override {
    return E_NOTIMPL;
  }
  HRESULT GetDownloadDirectory(char16_t**) override { return E_NOTIMPL; }
  HRESULT SetDownloadDirectory(const char16_t*) override { return S_OK; }
  HRESULT AddShare(const char16_t*, const char16_t*) override { return S_OK; }
  HRESULT RemoveShare(const char16_t*) override { return E_NOTIMPL; }
  HRESULT GetAllShareNames(IStringList**) override { return E_NOTIMPL; }
  HRESULT MapShareSpec(const char16_t*, char16_t**) override { return E_NOTIMPL; }
};

class TBuddySharingAgent
    : public TAgentShell<TBuddySharingAgent, &CLSID_BuddySharingAgent, IBuddySharingAgent> {
 public:
  KVET_BEGIN_COM_MAP(TBuddySharingAgent)
  KVET_COM_INTERFACE_ENTRY2(IAgent, IBuddySharingAgent)
  KVET_COM_INTERFACE_ENTRY(IBuddySharingAgent)
  KVET_COM_INTERFACE_ENTRY(IAgent_Manager)
  KVET_END_COM_MAP()

  HRESULT CreateSession(IBuddySharingSession**) override { return E_NOTIMPL; }
  HRESULT SendGroups(IBuddySharingSession*, const char16_t*) override { return E_NOTIMPL; }
  HRESULT ReceiveProposal(IProposal*, IBuddySharingSession**) override { return E_NOTIMPL; }
};

class TGenericAgent : public TAgentShell<TGenericAgent, &CLSID_GenericAgent, IGenericAgent> {
 public:
  KVET_BEGIN_COM_MAP(TGenericAgent)
  KVET_COM_INTERFACE_ENTRY2(IAgent, IGenericAgent)
  KVET_COM_INTERFACE_ENTRY(IGenericAgent)
  KVET_COM_INTERFACE_ENTRY(IAgent_Manager)
  KVET_END_COM_MAP()

  HRESULT ReceiveProposalRS(IProposal*, IRendezvousSession**) override { return E_NOTIMPL; }
  HRESULT CreateRendezvousSession(const GUID&, const char16_t*, RendezvousSecurity,
                                  IRendezvousSession**) override {
    return E_NOTIMPL;
  }
  HRESULT ReceiveProposalMS(IProposal*, IMessageSession**) override { return E_NOTIMPL; }
  HRESULT CreateMessageSession(const GUID&, const char16_t*, RendezvousSecurity,
                               IMessageSession**) override {
    return E_NOTIMPL;
  }
};

}  // namespace ZOLT

#endif  // CORE_MESSAGING_CORE_SHELLS_H
