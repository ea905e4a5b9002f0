/*
 * Builds, edits, compares and converts the core's string lists, and keeps no state between calls.
 * NormalizeStringList and the comparisons fill a local reference and hand it out by Detach only
 * when complete, so a failure part way leaves the caller no partial list. AddToStringList and
 * MergeStringLists work on the caller's own list instead, so whatever was added before a failure
 * stays there. CompareStringLists normalizes both sides if asked, then runs
 * CompareStringListsInternal once in each direction.
 */
#include "client/session/qel_string_lists.h"

#include "client/session/qel_object.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "runtime/alloc_string.h"
#include "runtime/bstr.h"

namespace QELOS {
namespace {

HRESULT NewList(IStringList** out) {
  return DwemCreateSimpleInstance(CLSID_StringList, IID_IStringList, reinterpret_cast<void**>(out));
}

// A null list or a failed count reads as 0, so the loops below simply do nothing for it.
int32_t CountOf(IStringList* list) {
  int32_t count = 0;
  if (list && FAILED(list->GetCount(&count))) count = 0;
  return count;
}

// The string at index as a runtime string (empty when it cannot be read).
QUIB::TBstr StringAt(IStringList* list, int32_t index) {
  char16_t* text = nullptr;
  QUIB::TBstr copy;
  if (SUCCEEDED(list->GetString(index, &text))) copy.Attach(text);
  return copy;
}

// Only S_OK counts as found, since S_FALSE is a success code too. A null list holds nothing, which
// lets the comparisons take a null side as empty.
bool Holds(IStringList* list, const char16_t* text) {
  int32_t at = 0;
  return list && list->FindString(text, 0, &at) == S_OK;
}

// The element at index of a VT_BSTR or VT_VARIANT array as text.
HRESULT ElementText(SAFEARRAY* array, VARTYPE type, int32_t index, QUIB::TBstr& text) {
  VARIANT value;
  DwemVarInit(&value);
  HRESULT hr = S_OK;
  // The receiving variable must match the array's element type: a string pointer for VT_BSTR, a
  // whole VARIANT for VT_VARIANT.
  if (type == VT_BSTR) {
    char16_t* string = nullptr;
    hr = DwemSafeArrayGetElement(array, &index, &string);
    if (SUCCEEDED(hr)) text.Attach(string);
    return hr;
  }
  hr = DwemSafeArrayGetElement(array, &index, &value);
  // VT_EMPTY skips the conversion and falls to the u"" below; a VT_I4 of 42 becomes "42".
  if (SUCCEEDED(hr) && value.vt != VT_EMPTY) hr = DwemVarChangeType(&value, &value, VT_BSTR);
  if (SUCCEEDED(hr) && !text.TryAssign(value.vt == VT_BSTR ? value.bstrVal : u""))
    hr = E_OUTOFMEMORY;
  // Runs after a failure as well; text has its own copy by now, so clearing the element does not
  // touch it.
  DwemVarClear(&value);
  return hr;
}

}  // namespace

HRESULT StringListToSafeArray(IStringList& list, SAFEARRAY** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  int32_t count = CountOf(&list);
  // The lower bound is 0, so list position i is array index i. An empty list gives an array of no
  // elements, not a null out.
  SAFEARRAYBOUND bound = {static_cast<uint32_t>(count), 0};
  SAFEARRAY* array = DwemSafeArrayCreate(VT_VARIANT, 1, &bound);
  if (!array) return E_OUTOFMEMORY;
  HRESULT hr = S_OK;
  for (int32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
    QUIB::TBstr text = StringAt(&list, i);
    VARIANT item;
    item.vt = VT_BSTR;
    // item only borrows the buffer of text, so it must not be cleared; text frees it at the end of
    // each pass.
    item.bstrVal = const_cast<char16_t*>(text.GetString());
    hr = DwemSafeArrayPutElement(array, &i, &item);  // copies the string
  }
  if (FAILED(hr)) {
    DwemSafeArrayDestroy(array);
    return hr;
  }
  *out = array;
  return S_OK;
}

HRESULT SafeArrayToStringList(SAFEARRAY* array, IStringList** out) {
  if (!array || !out) return E_POINTER;
  *out = nullptr;
  VARTYPE type = VT_EMPTY;
  if (DwemSafeArrayGetDim(array) != 1 || FAILED(DwemSafeArrayGetVartype(array, &type)) ||
      (type != VT_BSTR && type != VT_VARIANT))
    return E_INVALIDARG;
  // The loop runs over the array's own bounds, which need not start at 0: an array indexed 3 to 5
  // fills list positions 0 to 2. An upper bound below the lower one gives an empty list.
  int32_t lower = 0, upper = -1;
  HRESULT hr = DwemSafeArrayGetLBound(array, 1, &lower);
  if (SUCCEEDED(hr)) hr = DwemSafeArrayGetUBound(array, 1, &upper);
  TQelPtr<IStringList> list;
  if (SUCCEEDED(hr)) hr = NewList(list.Out());
  for (int32_t i = lower; SUCCEEDED(hr) && i <= upper; ++i) {
    QUIB::TBstr text;
    hr = ElementText(array, type, i, text);
    if (SUCCEEDED(hr)) hr = list->AddString(text.GetString());
  }
  if (SUCCEEDED(hr)) *out = list.Detach();
  return hr;
}

HRESULT AddToStringList(const char16_t* name, IStringList** list) {
  if (!name || !list) return E_POINTER;
  if (!*list) {
    HRESULT hr = NewList(list);
    if (FAILED(hr)) return hr;
  }
  return (*list)->AddString(name);
}

HRESULT RemoveFromStringList(IStringList* list, const char16_t* name) {
  if (!list) return E_FAIL;
  int32_t at = 0;
  HRESULT hr = list->FindString(name, 0, &at);
  // at is used only after S_OK. Another success code becomes E_FAIL, or the caller would believe
  // that a string was removed.
  if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  return list->RemoveString(at);
}

HRESULT MergeStringLists(IStringList** target, IStringList* source) {
  if (!target) return E_POINTER;
  if (!*target) {
    HRESULT hr = NewList(target);
    if (FAILED(hr)) return hr;
  }
  // Holds looks at the growing target, so a string repeated in source enters once: target {a} with
  // source {b, a, b} ends as {a, b}. A null source still leaves a created, empty target.
  for (int32_t i = 0, n = CountOf(source); i < n; ++i) {
    QUIB::TBstr text = StringAt(source, i);
    if (Holds(*target, text.GetString())) continue;
    HRESULT hr = (*target)->AddString(text.GetString());
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT NormalizeStringList(IStringList* list, IStringList** out) {
  if (!list || !out) return E_POINTER;
  TQelPtr<IStringList> made;
  HRESULT hr = NewList(made.Out());
  // Each string gives exactly one entry, even when two become equal, so positions match those of
  // list. FindStringNormalized relies on this.
  for (int32_t i = 0, n = CountOf(list); SUCCEEDED(hr) && i < n; ++i) {
    QUIB::TBstr text = StringAt(list, i);
    text.Normalize();
    hr = made->AddString(text.GetString());
  }
  if (SUCCEEDED(hr)) *out = made.Detach();
  return hr;
}

HRESULT FindStringNormalized(IStringList* list, const char16_t* name, int32_t start,
                             int32_t* index) {
  if (!list || !name) return E_POINTER;
  TQelPtr<IStringList> normal;
  HRESULT hr = NormalizeStringList(list, normal.Out());
  if (FAILED(hr)) return hr;
  QUIB::TBstr wanted(name);
  wanted.Normalize();
  int32_t at = 0;
  if (normal->FindString(wanted.GetString(), start, &at) != S_OK) return E_FAIL;
  // The position in the normalized copy is also the position in list: in {"Amy", "Bob Ray"}, a
  // search for "BOBRAY" from 0 gives 1. When the name is absent, *index is not written.
  if (index) *index = at;
  return S_OK;
}

HRESULT CompareStringListsInternal(IStringList* lhs, IStringList* rhs, IStringList** out) {
  if (!out) return E_POINTER;
  TQelPtr<IStringList> missing;
  HRESULT hr = NewList(missing.Out());
  for (int32_t i = 0, n = CountOf(lhs); SUCCEEDED(hr) && i < n; ++i) {
    QUIB::TBstr text = StringAt(lhs, i);
    // The second test keeps repeats out of the result: lhs {a, b, a, c} against rhs {b} gives {a,
    // c}.
    if (Holds(rhs, text.GetString()) || Holds(missing.Get(), text.GetString())) continue;
    hr = missing->AddString(text.GetString());
  }
  if (SUCCEEDED(hr)) *out = missing.Detach();
  return hr;
}

HRESULT CompareStringLists(IStringList* lhs, IStringList* rhs, IStringList** missingFromRhs,
                           IStringList** missingFromLhs, bool normalize) {
  if (!missingFromRhs || !missingFromLhs) return E_POINTER;
  TQelPtr<IStringList> left, right;
  // Both sides start as the inputs themselves, so without normalize, or for a null side, the
  // comparison uses what was passed in.
  left.Assign(lhs);
  right.Assign(rhs);
  HRESULT hr = S_OK;
  if (normalize && lhs) hr = NormalizeStringList(lhs, left.Out());
  if (SUCCEEDED(hr) && normalize && rhs) hr = NormalizeStringList(rhs, right.Out());
  TQelPtr<IStringList> onlyLeft, onlyRight;
  if (SUCCEEDED(hr)) hr = CompareStringListsInternal(left.Get(), right.Get(), onlyLeft.Out());
  if (SUCCEEDED(hr)) hr = CompareStringListsInternal(right.Get(), left.Get(), onlyRight.Out());
  if (FAILED(hr)) return hr;
  bool differ = CountOf(onlyLeft.Get()) > 0 || CountOf(onlyRight.Get()) > 0;
  *missingFromRhs = onlyLeft.Detach();
  *missingFromLhs = onlyRight.Detach();
  // S_FALSE is a success code, so callers must test for S_OK to learn that the lists agree. {a, b}
  // against {b, c} gives {a}, {c} and S_FALSE; order and repeats do not count.
  return differ ? S_FALSE : S_OK;
}

}  // namespace QELOS
