/*
 * Keeps one participant's name, owner flag and state, set singly through the setters or from a
 * service buffer through Load. Load replaces the name and state but leaves the owner flag alone,
 * so that flag changes only through SetOwner.
 */
#include "core/messaging/participant.h"

#include "core/component/com_ptr.h"
#include "core/component/object_map.h"
#include "runtime/alloc_string.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TParticipant)

namespace {
constexpr int32_t kTlvUserClass = 1;
}  // namespace

HRESULT TParticipant::GetScreenName(char16_t** out) {
  if (!out) return E_POINTER;
  *out = QuibAllocString(m_name.GetString());
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT TParticipant::SetScreenName(const char16_t* name) {
  m_name = name;
  return S_OK;
}

// The answer is the return code itself: S_FALSE also passes SUCCEEDED, so callers must compare
// with S_OK.
HRESULT TParticipant::IsOwner() { return m_owner ? S_OK : S_FALSE; }

HRESULT TParticipant::SetOwner(bool owner) {
  m_owner = owner;
  return S_OK;
}

HRESULT TParticipant::GetState(ParticipantState* out) {
  if (!out) return E_POINTER;
  *out = m_state;
  return S_OK;
}

HRESULT TParticipant::SetState(ParticipantState state) {
  m_state = state;
  return S_OK;
}

HRESULT TParticipant::Load(IBuffer* buffer, int32_t kind) {
  if (!buffer || kind != 0) return E_FAIL;
  char16_t* name = nullptr;
  if (FAILED(buffer->GetName(&name))) return E_FAIL;
  m_name.Attach(name);
  uint16_t unused = 0;
  KVET::CComPtr<ITlvBlock> attributes;
  if (FAILED(buffer->GetU16(&unused)) || FAILED(buffer->GetCountPrefixedTlvBlock(&attributes))) {
    return E_FAIL;
  }
  uint32_t userClass = 0;
  // A missing or unreadable tag counts as 0 and clears the state; a value of 1 gives 500.
  if (attributes->GetValueAsUnsignedInteger(kTlvUserClass, &userClass) != S_OK) userClass = 0;
  m_state = userClass != 0 ? kPresent : 0;
  return S_OK;
}

HRESULT TParticipant::Dump(IBuffer* /*buffer*/, int32_t /*kind*/) { return E_NOTIMPL; }

}  // namespace ZOLT
