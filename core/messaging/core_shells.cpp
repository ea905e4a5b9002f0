#include "core/messaging/core_shells.h"

#include "core/component/object_map.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TFileXferAgent)

}  // namespace ZOLT
