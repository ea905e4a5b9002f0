// The core library's object map: ObjChooser, the ordered list of the core's creatable
// classes (one static record per class, OBJMAP_ENTRY_<class>, in namespace ZOLT), and
// the list of security records that the "ZoltSec" switch hides.
//
// Each class's own .cpp defines its record with ZOLT_OBJECT_MAP_ENTRY(TFoo); its row
// in object_map.cpp is ZOLT_CLASS(TFoo).
//
// The records are constant: the module works on a copy (core_module.h). Any thread.
#ifndef CORE_COMPONENT_OBJECT_MAP_H
#define CORE_COMPONENT_OBJECT_MAP_H

#include "core/component/class_factory.h"
#include "core/component/com_module.h"

namespace ZOLT {

// The number of rows of ObjChooser (two classes are listed twice).
constexpr int kObjectMapRows = 120;

// kObjectMapRows record pointers, then null.
extern const KVET::KVET_OBJMAP_ENTRY* const ObjChooser[];

// The NSS-backed security records, in the order they are hidden, then null.
extern const KVET::KVET_OBJMAP_ENTRY* const kSecuritySwitchList[];

}  // namespace ZOLT

// Defines the object-map record of the component class ZOLT::T (derived from
// KVET::CComCoClass). Written once, at namespace ZOLT scope in the class's own .cpp.
#define ZOLT_OBJECT_MAP_ENTRY(T)                                  \
  extern const KVET::KVET_OBJMAP_ENTRY OBJMAP_ENTRY_##T;          \
  const KVET::KVET_OBJMAP_ENTRY OBJMAP_ENTRY_##T = KVET_OBJECT_ENTRY(T);

#endif  // CORE_COMPONENT_OBJECT_MAP_H
