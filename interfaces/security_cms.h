/* ICmsServices: CMS (PKCS#7) messages of the security engine, asked of the object made
 * with CLSID_SecurityServices. Usable from C.
 *
 * Threads: any thread that holds the object; the engine serialises its own work.
 * Ownership: buffers and certificates handed out (the out-parameters) carry one
 * reference for the caller; arguments are borrowed for the call.
 * Results: 0 success; E_UNEXPECTED engine not started; E_POINTER null argument;
 * E_FAIL the engine refused; CERT_E_INVALID a signature that does not verify. */
#ifndef INTERFACES_SECURITY_CMS_H
#define INTERFACES_SECURITY_CMS_H

#include "interfaces/security_x509.h"

ZOLT_DEFINE_GUID(IID_ICmsServices, 0x6581CF2E, 0x458E, 0x4049, 0xB8, 0x86, 0x1B, 0xED, 0xED, 0xE3,
                 0x45, 0x4E)
ZOLT_DEFINE_GUID(IID_ISymmetricKey, 0xC602ABDA, 0xC76B, 0x4292, 0xBD, 0x5C, 0xBD, 0x6F, 0x99,
                 0x0C, 0x16, 0x43)

#ifdef __cplusplus
struct ISymmetricKey;
#else
typedef struct ISymmetricKey ISymmetricKey;
#endif

/* ISymmetricKey (CLSID_SymmetricKey), in slot order: a symmetric key of the engine.
 * 1 UnwrapAndLoad(wrapped): reads the key wrapped for a holder of a certificate whose
 *   private key the store holds (the whole buffer from position 0) and holds it.
 * 2 WrapAndDump(out, recipient): writes the held key wrapped for the certificate's
 *   holder at the buffer's position.
 * Both 0 or E_FAIL. The null GUID asked of QueryInterface gives the engine's own
 * key handle (one reference) instead of an interface; E_FAIL when none is held. */
#define ZOLT_SELF ISymmetricKey
ZOLT_INTERFACE_(ISymmetricKey, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(UnwrapAndLoad)(ZOLT_THIS_ IBuffer* wrapped) ZOLT_PURE;
  ZOLT_METHOD(WrapAndDump)(ZOLT_THIS_ IBuffer* out, IX509Certificate* recipient) ZOLT_PURE;
};
#undef ZOLT_SELF

/* ICmsServices, in slot order.
 * 1 EncryptMessage(content, count, recipients, out): enveloped data for count
 *   recipients. 2 DecryptMessage(message, out): the enveloped content.
 * 3 SymEncryptMessage(content, key, out), 4 SymDecryptMessage(message, key, out).
 * 5 SignMessage(content, signer, out): signed data holding the content.
 * 6 VerifyMessage(message, content out, signer out): a negative result when the
 *   signature does not verify (the outs may still be filled).
 * 7 CreateSignature(content, signer, out), 8 VerifySignature(signature, content,
 *   signer out): detached signatures. 9 CreateSymmetricKey(out). */
#define ZOLT_SELF ICmsServices
ZOLT_INTERFACE_(ICmsServices, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(EncryptMessage)(ZOLT_THIS_ IBuffer* content, int32_t count,
                              IX509Certificate** recipients, IBuffer** out) ZOLT_PURE;
  ZOLT_METHOD(DecryptMessage)(ZOLT_THIS_ IBuffer* message, IBuffer** out) ZOLT_PURE;
  ZOLT_METHOD(SymEncryptMessage)(ZOLT_THIS_ IBuffer* content, ISymmetricKey* key, IBuffer** out)
      ZOLT_PURE;
  ZOLT_METHOD(SymDecryptMessage)(ZOLT_THIS_ IBuffer* message, ISymmetricKey* key, IBuffer** out)
      ZOLT_PURE;
  ZOLT_METHOD(SignMessage)(ZOLT_THIS_ IBuffer* content, IX509Certificate* signer, IBuffer** out)
      ZOLT_PURE;
  ZOLT_METHOD(VerifyMessage)(ZOLT_THIS_ IBuffer* message, IBuffer** content,
                             IX509Certificate** signer) ZOLT_PURE;
  ZOLT_METHOD(CreateSignature)(ZOLT_THIS_ IBuffer* content, IX509Certificate* signer,
                               IBuffer** out) ZOLT_PURE;
  ZOLT_METHOD(VerifySignature)(ZOLT_THIS_ IBuffer* signature, IBuffer* content,
                               IX509Certificate** signer) ZOLT_PURE;
  ZOLT_METHOD(CreateSymmetricKey)(ZOLT_THIS_ ISymmetricKey** out) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_SECURITY_CMS_H */
