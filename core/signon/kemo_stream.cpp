/*
 * Passes one command group's sends to the owning session. Init must come first: without a session,
 * SendKemo gives E_UNEXPECTED for its own group.
 */
#include "core/signon/kemo_stream.h"

#include "core/signon/wox_session.h"
#include "interfaces/signon_wox.h"

namespace ZOLT {

void TKemoStream::FinalRelease() {
  // After Detach the session is already null, so there is no map to leave.
  if (m_session) m_session->RemoveStream(m_group, this);
  m_session = nullptr;
}

void TKemoStream::Init(TWoxSession* session, uint16_t group) {
  m_session = session;
  m_group = group;
}

HRESULT TKemoStream::SetOwner(IKemoStreamOwner* owner) {
  m_owner = owner;
  return S_OK;
}

HRESULT TKemoStream::SendKemo(const KemoHeaderInfo& info, IBuffer* data, IUnknown* context) {
  if (info.group != m_group) return E_INVALIDARG;
  if (!m_session) return E_UNEXPECTED;
  return m_session->SendSecureKemoEx(0, 0, WOX_TOKEN('S', 'X'), info, data, context);
}

}  // namespace ZOLT
