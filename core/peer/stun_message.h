// ZOLT::TStunMessage (CLSID_StunMessage): one address-discovery or relay message. The
// attributes live in a TLV block (one value per type); Dump writes the header, the
// automatic MAGIC-COOKIE of the relay methods, the block and, when integrity is on, a
// final MESSAGE-INTEGRITY; Load reads one message and keeps the signed bytes for
// VerifyIntegrity. Contract: interfaces/peer_stun.h. Threads: one thread.
#ifndef CORE_PEER_STUN_MESSAGE_H
#define CORE_PEER_STUN_MESSAGE_H

#include <memory>

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/peer_stun.h"
#include "runtime/hmac.h"

namespace ZOLT {

class TStunMessage : public IStunMessage,
                     public IBufferable,
                     public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                     public KVET::CComCoClass<TStunMessage, &CLSID_StunMessage> {
 public:
  KVET_BEGIN_COM_MAP(TStunMessage)
  KVET_COM_INTERFACE_ENTRY(IStunMessage)
  KVET_COM_INTERFACE_ENTRY(IBufferable)
  KVET_END_COM_MAP()

  static constexpr int32_t kHeaderSize = 20;
  static constexpr int32_t kIntegritySize = 24;  // the attribute with its 20-byte MAC
  static constexpr int32_t kMaxSigned = 2048;

  HRESULT FinalConstruct();

  // IStunMessage.
  HRESULT GetType(StunMessageType* type) override;
  HRESULT SetType(StunMessageType type) override;
  HRESULT GetRequestId(uint32_t* id) override;
  HRESULT SetRequestId(uint32_t id) override;
  HRESULT GetIntegerAttribute(StunAttribute attribute, int32_t* value) override;
  HRESULT SetIntegerAttribute(StunAttribute attribute, int32_t value) override;
  HRESULT GetStringAttribute(StunAttribute attribute, char16_t** text) override;
  HRESULT SetStringAttribute(StunAttribute attribute, const char16_t* text) override;
  HRESULT GetAddressAttribute(StunAttribute attribute, char16_t** host, uint16_t* port) override;
  HRESULT SetAddressAttribute(StunAttribute attribute, const char16_t* host,
                              uint16_t port) override;
  HRESULT GetBufferAttribute(StunAttribute attribute, IBuffer** value) override;
  HRESULT SetBufferAttribute(StunAttribute attribute, IBuffer* value) override;
  HRESULT VerifyIntegrity(int32_t keyLength, const uint8_t* key) override;
  HRESULT EnableIntegrity(int32_t keyLength, const uint8_t* key) override;
  // IBufferable (the kind is not used).
  HRESULT Load(IBuffer* buffer, int32_t kind) override;
  HRESULT Dump(IBuffer* buffer, int32_t kind) override;

 private:
  HRESULT CheckSettable(StunAttribute attribute) const;
  HRESULT SetBlock(StunAttribute attribute, int32_t n, const uint8_t* bytes);
  HRESULT AppendIntegrity(IBuffer* buffer, int32_t start);
  // The MAC of the bytes zero-padded to a multiple of 64.
  static void Sign(QUIB::TShaHmac& hmac, const uint8_t* bytes, int32_t n, uint8_t* mac);

  bool m_writable = true;
  uint16_t m_type = 0;
  uint8_t m_transaction[16] = {};
  KVET::CComPtr<ITlvBlock> m_attributes;
  std::unique_ptr<QUIB::TShaHmac> m_key;
  KVET::CComPtr<IBuffer> m_signed;  // received bytes covered by MESSAGE-INTEGRITY
};

}  // namespace ZOLT

#endif  // CORE_PEER_STUN_MESSAGE_H
