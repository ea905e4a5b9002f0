// TQelPixoManager: the session's client buddy-art manager. It receives the service's
// reports about the signed-on user's own items (ISessionListener::OnPixoUpdate, passed
// on by the session), uploads the data the service asks for from the core buddy-art
// cache, and reports refusals and failed uploads to the host as OnPreferenceError (302)
// against the item's personality key "qelos.personalityDefault.<type>".
//
// Ownership: the session link is raw (cleared when the session goes); the core manager
// is held strongly; upload contexts (the uploaded items) are held by the core manager
// until their answer. Threads: the session's thread only.
#ifndef CLIENT_CONVERSATIONS_QEL_PIXO_MANAGER_H
#define CLIENT_CONVERSATIONS_QEL_PIXO_MANAGER_H

#include "client/session/qel_object.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/contacts_pixo.h"
#include "interfaces/session_session.h"

namespace QELOS {

class TQelPixoManager : public IPixoUploadRequestor,
                        public TQelSessionSubscriber,
                        public TQelRefCounted {
 public:
  // A manager of session: E_POINTER for null arguments; E_FAIL when the session
  // has no core buddy-art manager or preferences.
  static HRESULT Create(TQelSession* session, TQelPixoManager** out);

  // The service's report: status 1 uploads the item's cached data, status 3 reports
  // the refused item; others need nothing. E_POINTER for null records, E_UNEXPECTED for
  // a count below 1.
  HRESULT OnPixoUpdate(int32_t count, const SPixoUpdate* records);
  // "qelos.personalityDefault.<type>" of item, a new string for the caller.
  static HRESULT GetSpecForItem(IPixoItem* item, char16_t** spec);

  // IUnknown
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  // IPixoUploadRequestor: the context is the uploaded item.
  HRESULT OnUploadComplete(PixoItemType type, IPixoItem* item, IUnknown* context) override;
  HRESULT OnUploadError(PixoItemType type, IUnknown* context, IError* error) override;

 private:
  TQelPixoManager() = default;
  HRESULT Init(TQelSession* session);
  HRESULT Upload(IPixoItem* item);
  void FirePreferenceError(IPixoItem* item, HRESULT result);

  TQelPtr<IPixoManager> m_manager;
};

}  // namespace QELOS

#endif  // CLIENT_CONVERSATIONS_QEL_PIXO_MANAGER_H
