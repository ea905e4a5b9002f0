// ZOLT::TParticipant (CLSID_Participant): one member of a chat room, peer-hosted
// message session or conference: screen name, owner flag and state. Answers
// IParticipant (interfaces/messaging_participant.h) and IBufferable, whose kind 0
// reads the participant form the services send: U8-length name, a U16 not used, a
// U16-counted TLV block in which a non-zero TLV 1 means present (state 500). Used on
// one thread.
#ifndef CORE_MESSAGING_PARTICIPANT_H
#define CORE_MESSAGING_PARTICIPANT_H

#include "core/component/class_factory.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_participant.h"
#include "interfaces/net_buffer.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TParticipant : public IParticipant,
                     public IBufferable,
                     public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                     public KVET::CComCoClass<TParticipant, &CLSID_Participant> {
 public:
  KVET_BEGIN_COM_MAP(TParticipant)
  KVET_COM_INTERFACE_ENTRY(IParticipant)
  KVET_COM_INTERFACE_ENTRY(IBufferable)
  KVET_END_COM_MAP()

  static constexpr ParticipantState kPresent = 500;

  TParticipant() = default;
  TParticipant(const TParticipant&) = delete;
  TParticipant& operator=(const TParticipant&) = delete;

  HRESULT GetScreenName(char16_t** out) override;
  HRESULT SetScreenName(const char16_t* name) override;
  HRESULT IsOwner() override;
  HRESULT SetOwner(bool owner) override;
  HRESULT GetState(ParticipantState* out) override;
  HRESULT SetState(ParticipantState state) override;

  // Kind 0 only; E_FAIL for a null buffer, another kind or a short form (the
  // fields read before the failure stay changed).
  HRESULT Load(IBuffer* buffer, int32_t kind) override;
  // E_NOTIMPL.
  HRESULT Dump(IBuffer* buffer, int32_t kind) override;

 private:
  QUIB::TBstr m_name;
  ParticipantState m_state = 0;
  bool m_owner = false;
};

}  // namespace ZOLT

#endif  // CORE_MESSAGING_PARTICIPANT_H
