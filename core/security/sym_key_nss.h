// ZOLT::TSymKeyNss (CLSID_SymmetricKey): a symmetric key held as an NSS key, written out
// wrapped for one certificate holder and read back by that holder (chat-room keys).
//
// Wrapped form: DER SEQUENCE { RecipientInfo (key transport, as CMS), OBJECT IDENTIFIER
// of the key's content-encryption algorithm }. Written with the issuer-and-serial
// identifier; read with that or the subject-key-identifier form ([0] explicit).
//
// The null GUID asked of QueryInterface hands out the NSS key (a new reference the
// caller frees with PK11_FreeSymKey), E_FAIL when none is held: that is how the
// engine reaches the key (TSecNssHelper::KeyToNssKey).
//
// Creation fails with E_FAIL until the NSS engine is initialised; the object does
// not hold the engine and must go before NSS shuts down. Owner thread only.
#ifndef CORE_SECURITY_SYM_KEY_NSS_H
#define CORE_SECURITY_SYM_KEY_NSS_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/security/nss_binding.h"
#include "interfaces/class_ids.h"
#include "interfaces/security_cms.h"

namespace ZOLT {

class TSymKeyNss : public ISymmetricKey,
                   public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                   public KVET::CComCoClass<TSymKeyNss, &CLSID_SymmetricKey> {
 public:
  KVET_BEGIN_COM_MAP(TSymKeyNss)
  KVET_COM_INTERFACE_ENTRY(ISymmetricKey)
  KVET_COM_INTERFACE_ENTRY_FUNC(GUID_NULL, 0, &TSymKeyNss::Convert)
  KVET_END_COM_MAP()

  TSymKeyNss() = default;
  ~TSymKeyNss();
  TSymKeyNss(const TSymKeyNss&) = delete;
  TSymKeyNss& operator=(const TSymKeyNss&) = delete;
  HRESULT FinalConstruct();

  // Takes over the caller's reference to key and releases a key held before; 0.
  HRESULT Init(PK11SymKey* key);

  // 0 when a key is now held; E_FAIL otherwise (the object is then empty once the
  // unwrapping was tried, unchanged when the bytes or the store did not fit).
  HRESULT UnwrapAndLoad(IBuffer* wrapped) override;
  // 0, or E_FAIL without a key or when NSS refuses the certificate.
  HRESULT WrapAndDump(IBuffer* out, IX509Certificate* recipient) override;

 private:
  static HRESULT Convert(void* self, const GUID& iid, void** out, uint32_t value);

  PK11SymKey* m_key = nullptr;
};

}  // namespace ZOLT

#endif  // CORE_SECURITY_SYM_KEY_NSS_H
