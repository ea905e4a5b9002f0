// Defines the client API's exported identifiers, each once (see interfaces/qel_types.h).
#define QEL_GUID_DEFINITIONS
#include "interfaces/qel_events.h"
#include "interfaces/qel_session.h"
#include "interfaces/qel_prefs.h"
#include "interfaces/qel_client_info.h"
#include "interfaces/qel_records.h"
#include "interfaces/qel_pixo.h"
#include "interfaces/qel_security.h"
#include "interfaces/qel_stream.h"
#include "interfaces/qel_contacts.h"
#include "interfaces/qel_im.h"
#include "interfaces/qel_conversation.h"
#include "interfaces/qel_plugin.h"
