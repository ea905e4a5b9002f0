// Helpers over the core's string lists (IStringList). Strings compare exactly unless
// the normal form (spaces removed, case folded) is said. Lists handed out belong to
// the caller (one reference).
//
// Threads: the calling thread.
#ifndef CLIENT_SESSION_QEL_STRING_LISTS_H
#define CLIENT_SESSION_QEL_STRING_LISTS_H

#include "interfaces/net_lists.h"
#include "interfaces/variant.h"

namespace QELOS {

// Adds a copy of name (duplicates allowed), creating the list when *list is null.
HRESULT AddToStringList(const char16_t* name, IStringList** list);
// Removes the first exact match: E_FAIL for a null list or an absent name.
HRESULT RemoveFromStringList(IStringList* list, const char16_t* name);
// Adds every string of source that target lacks; creates target when *target is null.
HRESULT MergeStringLists(IStringList** target, IStringList* source);
// A new list of list's strings in normal form, same order, duplicates kept.
HRESULT NormalizeStringList(IStringList* list, IStringList** out);
// The position of name (normal form) at or after start; E_FAIL when absent.
HRESULT FindStringNormalized(IStringList* list, const char16_t* name, int32_t start,
                             int32_t* index);
// A new list of lhs's strings (in order, once each) that rhs lacks.
HRESULT CompareStringListsInternal(IStringList* lhs, IStringList* rhs, IStringList** out);
// The strings of lhs missing from rhs and those of rhs missing from lhs (in normal form
// first when normalize): 1 when either result is non-empty, 0 when the inputs hold the
// same strings. On failure both outputs are left untouched.
HRESULT CompareStringLists(IStringList* lhs, IStringList* rhs, IStringList** missingFromRhs,
                           IStringList** missingFromLhs, bool normalize);

// A VT_VARIANT array with one VT_BSTR per string, in list order (the caller's).
HRESULT StringListToSafeArray(IStringList& list, SAFEARRAY** out);
// A new list from a one-dimensional VT_BSTR or VT_VARIANT array (each VARIANT converted
// to a string; VT_EMPTY gives ""): E_POINTER; E_INVALIDARG for another shape or type;
// a failed conversion's result.
HRESULT SafeArrayToStringList(SAFEARRAY* array, IStringList** out);

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_STRING_LISTS_H
