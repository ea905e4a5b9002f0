// TQelPixoCacheManager: the host's way (session property 42) to read the buddy icons the
// session's icon cache holds for other users, as item objects without owner.
//
// Ownership: holds only the session link (raw, cleared when the session goes); items
// handed out carry a reference. Threads: the session's thread only.
#ifndef CLIENT_CONVERSATIONS_QEL_PIXO_CACHE_MANAGER_H
#define CLIENT_CONVERSATIONS_QEL_PIXO_CACHE_MANAGER_H

#include "client/session/qel_object.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/qel_pixo.h"

namespace QELOS {

class TQelPixoCacheManager : public TQelNoDispatch<IQelPixoCacheManager>,
                             public TQelSessionSubscriber,
                             public TQelRefCounted {
 public:
  static HRESULT Create(TQelSession* session, TQelPixoCacheManager** out);

  // IUnknown
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  // IQelPixoCacheManager
  HRESULT GetItemByUserName(int32_t type, const char16_t* name, IQelPixoItem** out) override;

 private:
  TQelPixoCacheManager() = default;
};

}  // namespace QELOS

#endif  // CLIENT_CONVERSATIONS_QEL_PIXO_CACHE_MANAGER_H
