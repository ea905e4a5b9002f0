/*
 * Gives each of the four agent shells its row in the object map.
 */
#include "core/messaging/core_shells.h"

#include "core/component/object_map.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TDirectImAgent)
ZOLT_OBJECT_MAP_ENTRY(TFileSharingAgent)
ZOLT_OBJECT_MAP_ENTRY(TBuddySharingAgent)
ZOLT_OBJECT_MAP_ENTRY(TGenericAgent)

}  // namespace ZOLT
