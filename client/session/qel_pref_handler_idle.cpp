/*
 * Turns the idle message into stored text on a set and back into an IM on a get, and leaves other
 * keys alone. Preprocess and Postprocess check the key, then the static helpers check the
 * operation and the session. The helpers take no key, so other kinds with IM values can use them
 * too.
 */
#include "client/session/qel_pref_handler_idle.h"

#include "client/session/qel_session.h"

namespace QELOS {

namespace {
constexpr const char16_t kIdleMessageKey[] = u"qelos.idle.message";

bool IsIdleMessage(const char16_t* key) {
  // A null key matches nothing; letter case is ignored.
  return key && QUIB::TBstr(key).CompareNoCase(kIdleMessageKey) == 0;
}
}  // namespace

HRESULT TQelPrefHandlerIdle::Serialize(TQelSession* session, QelPrefOp op, const VARIANT& in,
                                       VARIANT* out) {
  // The operation is tested before the session, so an unsupported one gives E_NOINTERFACE even
  // without a session.
  if (op != QelPrefOp_Set) return E_NOINTERFACE;
  if (!session) return E_UNEXPECTED;
  return session->SerializeIm(in, out);
}

HRESULT TQelPrefHandlerIdle::Deserialize(TQelSession* session, QelPrefOp op, const VARIANT& in,
                                         VARIANT* out) {
  if (op != QelPrefOp_Get) return E_NOINTERFACE;
  if (!session) return E_UNEXPECTED;
  return session->DeserializeIm(in, out);
}

HRESULT TQelPrefHandlerIdle::Preprocess(const char16_t* key, QelPrefOp op, const VARIANT& in,
                                        VARIANT* out) {
  return IsIdleMessage(key) ? Serialize(Session(), op, in, out) : E_NOINTERFACE;
}

HRESULT TQelPrefHandlerIdle::Postprocess(const char16_t* key, QelPrefOp op, const VARIANT& in,
                                         VARIANT* out) {
  return IsIdleMessage(key) ? Deserialize(Session(), op, in, out) : E_NOINTERFACE;
}

}  // namespace QELOS
