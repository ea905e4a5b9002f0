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

};

class TFileXferAgent : public TAgentShell<TFileXferAgent, &CLSID_FileXferAgent, IFileXferAgent> {
 public:
  KVET_BEGIN_COM_MAP(TFileXferAgent)
  KVET_COM_INTERFACE_ENTRY2(IAgent, IFileXferAgent)
  KVET_COM_INTERFACE_ENTRY(IFileXferAgent)
  KVET_COM_INTERFACE_ENTRY(IAgent_Manager)
  KVET_END_COM_MAP()

  HRESULT ReceiveProposal(IProposal*, IFileXferSession**) override { return E_NOTIMPL; }
  HRESULT SendFile(const char16_t*, const char16_t*, const char16_t*, const char16_t*,
                   RendezvousSecurity, uint32_t, IFileXferSession**, int32_t) override {
    return E_NOTIMPL;
  }
  HRESULT GetDownloadDirectory(char16_t**) override { return E_NOTIMPL; }
  HRESULT SetDownloadDirectory(const char16_t*) override { return S_OK; }
};

};

}  // namespace ZOLT

#endif  // CORE_MESSAGING_CORE_SHELLS_H
