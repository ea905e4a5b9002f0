/* Compiled as C: the audio/video agent's interfaces keep their slot order (after
 * IUnknown's three and IAgent's seven operations), checked on the C view's tables. */
#include <stddef.h>

#include "interfaces/media_rtav.h"

#define ZOLT_SLOT(table, member) (offsetof(table, member) / sizeof(void*))

_Static_assert(ZOLT_SLOT(IRtavAgentVtbl, GetLibraryVersion) == 10, "IRtavAgent 1");
_Static_assert(ZOLT_SLOT(IRtavAgentVtbl, ReceiveProposal) == 16, "IRtavAgent 7");
_Static_assert(ZOLT_SLOT(IRtavAgentVtbl, GetVolume) == 25, "IRtavAgent 16");
_Static_assert(ZOLT_SLOT(IRtavAgentVtbl, SetSipIdentity) == 40, "IRtavAgent 31");
_Static_assert(sizeof(IRtavAgentVtbl) == 41 * sizeof(void*), "IRtavAgent has 31 operations");
_Static_assert(ZOLT_SLOT(IRtavAgentInternalVtbl, SetSipIdentity) == 40, "inherited in order");
_Static_assert(ZOLT_SLOT(IRtavAgentInternalVtbl, GetNetworkInterface) == 41, "internal 1");
_Static_assert(ZOLT_SLOT(IRtavAgentInternalVtbl, CreateSessionImpl) == 48, "internal 8");
_Static_assert(ZOLT_SLOT(IRtavAgentInternalVtbl, OnSessionDestroyed) == 54, "internal 14");
_Static_assert(sizeof(IRtavAgentInternalVtbl) == 55 * sizeof(void*), "14 operations added");

/* Links the unit into the media tests. */
int ZoltRtavSlotsChecked(void) { return 1; }
