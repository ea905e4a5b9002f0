/*
 * Gathers event arguments front to back in a fixed array, where m_count marks both the next free
 * slot and how many slots the destructor clears. An Add raises the count only once its slot is
 * complete, so a failed one leaves the list as it was.
 */
#include "client/session/qel_event_args.h"

#include "interfaces/dwem_api.h"
#include "runtime/alloc_string.h"

namespace QELOS {

TQelEventArgs::TQelEventArgs() {
  for (VARIANT& arg : m_args) DwemVarInit(&arg);
}

TQelEventArgs::~TQelEventArgs() {
  for (int32_t i = 0; i < m_count; ++i) DwemVarClear(&m_args[i]);
}

VARIANT* TQelEventArgs::Next() { return m_count < kMaxArgs ? &m_args[m_count] : nullptr; }

bool TQelEventArgs::AddI4(int32_t value) {
  VARIANT* arg = Next();
  if (!arg) return false;
  arg->vt = VT_I4;
  arg->lVal = value;
  ++m_count;
  return true;
}

bool TQelEventArgs::AddBstr(const char16_t* text) {
  VARIANT* arg = Next();
  if (!arg) return false;
  char16_t* copy = QuibAllocString(text ? text : u"");
  if (!copy) return false;
  arg->vt = VT_BSTR;
  arg->bstrVal = copy;
  ++m_count;
  return true;
}

// A null object is accepted and still takes a slot, as VT_DISPATCH with a null pointer.
bool TQelEventArgs::AddDispatch(IDispatch* object) {
  VARIANT* arg = Next();
  if (!arg) return false;
  if (object) object->AddRef();
  arg->vt = VT_DISPATCH;
  arg->pdispVal = object;
  ++m_count;
  return true;
}

bool TQelEventArgs::AddVariant(const VARIANT& value) {
  VARIANT* arg = Next();
  if (!arg || FAILED(DwemVarCopy(arg, &value))) return false;
  ++m_count;
  return true;
}

}  // namespace QELOS
