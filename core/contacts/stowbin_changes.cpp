/*
 * Collects changes in two separate arrays, one for classes and one for items, and gives them back
 * by index. The public methods are thin: adding goes through the Add template and reading through
 * Get, so both arrays follow the same rules. A producer adds, then a reader asks for the count and
 * walks the indexes below it.
 */
#include "core/contacts/stowbin_changes.h"

namespace ZOLT {

namespace {

template <class R>
HRESULT Add(QUIB::TArray2<TStowbinChanges::TChange<R>>& list, StowbinChangeKind kind, R* before,
            R* after, IError* error) {
  TStowbinChanges::TChange<R> change;
  change.kind = kind;
  change.before = before;
  change.after = after;
  change.error = error;
  // The array's Add gives the new index, or a negative number on failure.
  return list.Add(change) >= 0 ? S_OK : E_OUTOFMEMORY;
}

template <class R>
HRESULT Get(const QUIB::TArray2<TStowbinChanges::TChange<R>>& list, int32_t index,
            StowbinChangeKind* kind, R** before, R** after, IError** error) {
  // Nothing is written unless all four out pointers and the index pass, so a caller's variables
  // stay as they were on an error. With 3 records the valid indexes are 0 to 2.
  if (!kind || !before || !after || !error) return E_POINTER;
  if (index < 0 || index >= list.GetCount()) return E_INVALIDARG;
  const TStowbinChanges::TChange<R>& change = list[index];
  *kind = change.kind;
  // Either side may be null: TStowbin reports an insert with no before and a delete with no after,
  // so callers must test what they get.
  change.before.CopyTo(before);
  change.after.CopyTo(after);
  change.error.CopyTo(error);
  return S_OK;
}

}  // namespace

HRESULT TStowbinChanges::AddClassChange(StowbinChangeKind kind, IStowerClass* before,
                                        IStowerClass* after, IError* error) {
  return Add(m_classes, kind, before, after, error);
}

HRESULT TStowbinChanges::GetNumClassChanges(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_classes.GetCount();
  return S_OK;
}

HRESULT TStowbinChanges::GetClassChange(int32_t index, StowbinChangeKind* kind,
                                        IStowerClass** before, IStowerClass** after,
                                        IError** error) {
  return Get(m_classes, index, kind, before, after, error);
}

HRESULT TStowbinChanges::AddItemChange(StowbinChangeKind kind, IStowerItem* before,
                                       IStowerItem* after, IError* error) {
  return Add(m_items, kind, before, after, error);
}

HRESULT TStowbinChanges::GetNumItemChanges(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_items.GetCount();
  return S_OK;
}

HRESULT TStowbinChanges::GetItemChange(int32_t index, StowbinChangeKind* kind,
                                       IStowerItem** before, IStowerItem** after,
                                       IError** error) {
  return Get(m_items, index, kind, before, after, error);
}

HRESULT CreateStowbinChanges(IStowbinChanges** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComObject<TStowbinChanges>* changes = nullptr;
  if (KVET::CComObject<TStowbinChanges>::CreateInstance(&changes) != S_OK) return E_OUTOFMEMORY;
  *out = changes;
  changes->AddRef();
  return S_OK;
}

}  // namespace ZOLT
