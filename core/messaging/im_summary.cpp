/*
 * Holds one message summary, which Load fills from a buffer and the getters then hand out; until a
 * Load succeeds, the id and time stamp are 0.
 */
#include "core/messaging/im_summary.h"

#include "core/component/object_map.h"
#include "runtime/alloc_string.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TImSummary)

HRESULT TImSummary::GetId(uint32_t* out) {
  if (!out) return E_POINTER;
  *out = m_id;
  return S_OK;
}

HRESULT TImSummary::GetSender(char16_t** out) {
  if (!out) return E_POINTER;
  *out = QuibAllocString(m_sender.GetString());
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT TImSummary::GetTimestamp(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_timestamp;
  return S_OK;
}

HRESULT TImSummary::Load(IBuffer* buffer) {
  if (!buffer) return E_POINTER;
  uint32_t id = 0, timestamp = 0;
  char16_t* sender = nullptr;
  if (FAILED(buffer->GetU32(&id)) || FAILED(buffer->GetUtf8Name(&sender))) return E_FAIL;
  // Takes ownership at once, so the early return below still frees the string.
  QUIB::TBstr name;
  name.Attach(sender);
  if (FAILED(buffer->GetU32(&timestamp))) return E_FAIL;
  // The fields are set only after all three reads succeed, so old and new values never mix.
  m_id = id;
  m_sender = name;
  m_timestamp = static_cast<int32_t>(timestamp);
  return S_OK;
}

HRESULT TImSummary::Dump(IBuffer* /*buffer*/) { return E_NOTIMPL; }

}  // namespace ZOLT
