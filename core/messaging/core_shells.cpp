#include "core/messaging/core_shells.h"

#include "core/component/object_map.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TRendezvousChannel)
ZOLT_OBJECT_MAP_ENTRY(TDirectImAgent)
ZOLT_OBJECT_MAP_ENTRY(TFileSharingAgent)
ZOLT_OBJECT_MAP_ENTRY(TFileXferAgent)
ZOLT_OBJECT_MAP_ENTRY(TBuddySharingAgent)
ZOLT_OBJECT_MAP_ENTRY(TGenericAgent)

HRESULT TRendezvousChannel::Init(ISession* /*session*/, ITolvManagerInternal* manager) {
  m_manager = manager;
  return S_OK;
}

void TRendezvousChannel::FinalRelease() {
  if (m_manager) m_manager->OnChannelDestroyed(this);
  m_manager.Release();
}

}  // namespace ZOLT
