// GUIDs as text: the braced upper-case form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
// (38 characters) and back. Stateless: any thread.
#ifndef CORE_COMPONENT_GUID_TEXT_H
#define CORE_COMPONENT_GUID_TEXT_H

// The declarations are public: interfaces/dwem_api.h.
#include "interfaces/dwem_api.h"

#include "interfaces/com_decl.h"


#endif /* CORE_COMPONENT_GUID_TEXT_H */
