// ZOLT::TStowbinRef<T>: a strong interface reference held by value in the runtime's
// value containers (TMap2, TArray2), which take element addresses with the plain
// address-of operator that CComPtr overloads. Threads: the holder's.
#ifndef CORE_CONTACTS_STOWBIN_REF_H
#define CORE_CONTACTS_STOWBIN_REF_H

#include "core/component/com_ptr.h"

namespace ZOLT {

template <class T>
struct TStowbinRef {
  KVET::CComPtr<T> p;
};

}  // namespace ZOLT

#endif  // CORE_CONTACTS_STOWBIN_REF_H
