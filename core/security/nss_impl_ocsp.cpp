// TNssImpl: OCSP requests and the statuses a response gives.
#include "core/component/com_ptr.h"
#include "core/net/kemo.h"
#include "core/security/nss_impl.h"
#include "core/security/sec_nss_helper.h"

namespace ZOLT {
namespace {

// The responder's error, from NSS's error code.
OcspStatus ResponderStatus(int error) {
  // Expects the error NSS left behind after the response status check. A code outside these five
  // becomes the general OcspStatus_Error.
  switch (error) {
    case SEC_ERROR_OCSP_MALFORMED_REQUEST: return OcspStatus_RequestMalformed;
    case SEC_ERROR_OCSP_SERVER_ERROR: return OcspStatus_ServerError;
    case SEC_ERROR_OCSP_TRY_SERVER_LATER: return OcspStatus_ServerBusy;
    case SEC_ERROR_OCSP_REQUEST_NEEDS_SIG: return OcspStatus_RequestUnsigned;
    case SEC_ERROR_OCSP_UNAUTHORIZED_REQUEST: return OcspStatus_RequestUnauthorized;
    default: return OcspStatus_Error;
  }
}

// The status of one certificate, from NSS's error code.
OcspStatus CertificateStatus(int error) {
  // StatusOf comes here only when the lookup did not succeed, so no case gives OcspStatus_Ok.
  switch (error) {
    case SEC_ERROR_BAD_SIGNATURE: return OcspStatus_ResponseBadSig;
    case SEC_ERROR_REVOKED_CERTIFICATE: return OcspStatus_CertificateRevoked;
    case SEC_ERROR_OCSP_FUTURE_RESPONSE: return OcspStatus_ResponseInFuture;
    case SEC_ERROR_OCSP_OLD_RESPONSE: return OcspStatus_ResponseInPast;
    default: return OcspStatus_Error;
  }
}

// The issuer comes first because the response signature is checked against it, and the signer
// found by that check is then needed to read the certificate's own entry. A failure before the
// signature check gives OcspStatus_Error.
OcspStatus StatusOf(CERTOCSPResponse* response, IX509Certificate* certificate) {
  // One time serves the issuer search, the certificate ID and the status check, so all three judge
  // the same moment.
  const PRTime now = PR_Now();
  CERTCertificate* raw = nullptr;
  if (FAILED(TSecNssHelper::CertToNssCert(certificate, &raw))) return OcspStatus_Error;
  QUIB::TCustomPtr<CERTCertificate> nss(raw);
  QUIB::TCustomPtr<CERTCertificate> issuer(CERT_FindCertIssuer(nss.Get(), now, certUsageAnyCA));
  if (!issuer) return OcspStatus_Error;
  CERTCertificate* rawSigner = nullptr;
  const SECStatus verified =
      CERT_VerifyOCSPResponseSignature(response, CERT_GetDefaultCertDB(), nullptr, &rawSigner, issuer.Get());
  QUIB::TCustomPtr<CERTCertificate> signer(rawSigner);
  if (verified != SECSuccess || !signer) return OcspStatus_ResponseBadSig;
  QUIB::TCustomPtr<CERTOCSPCertID> id(CERT_CreateOCSPCertID(nss.Get(), now));
  if (id && CERT_GetOCSPStatusForCertID(CERT_GetDefaultCertDB(), response, id.Get(), signer.Get(), now) ==
                SECSuccess)
    return OcspStatus_Ok;
  // The error is read while the return value is formed, before the smart pointers free their NSS
  // objects and could disturb it.
  return CertificateStatus(PORT_GetError());
}

}  // namespace

HRESULT TNssImpl::CreateOcspRequest(int count, IX509Certificate** certificates, IBuffer** out) {
  // Cleared ahead of the other checks, so a caller with a valid pointer finds null after a
  // failure, even before the engine is started.
  if (out) *out = nullptr;
  if (!m_inited) return E_UNEXPECTED;
  if (!out || (count > 0 && !certificates) || count < 0) return E_POINTER;
  QUIB::TCustomPtr<CERTCertList> list(CERT_NewCertList());
  if (!list) return E_FAIL;
  for (int i = 0; i < count; ++i) {
    CERTCertificate* raw = nullptr;
    if (FAILED(TSecNssHelper::CertToNssCert(certificates[i], &raw))) return E_FAIL;
    // On success the list owns the certificate. On failure it is still ours, so it must be
    // destroyed here; those added earlier go with the list.
    if (CERT_AddCertToListTail(list.Get(), raw) != SECSuccess) {
      CERT_DestroyCertificate(raw);
      return E_FAIL;
    }
  }
  // No signer certificate is given, so the request goes out unsigned. A responder that insists on
  // a signature shows up later as OcspStatus_RequestUnsigned.
  QUIB::TCustomPtr<CERTOCSPRequest> request(CERT_CreateOCSPRequest(list.Get(), PR_Now(), PR_FALSE, nullptr));
  if (!request ||
      CERT_AddOCSPAcceptableResponses(request.Get(), SEC_OID_PKIX_OCSP_BASIC_RESPONSE, SEC_OID_UNKNOWN) != SECSuccess)
    return E_FAIL;
  QUIB::TCustomPtr<SECItem> encoded(CERT_EncodeOCSPRequest(nullptr, request.Get(), nullptr));
  if (!encoded) return E_FAIL;
  return TSecNssHelper::NssItemToBuffer(encoded.Get(), out);
}

// S_OK means that the statuses were filled in, not that a certificate is good. Failure codes leave
// the array untouched.
HRESULT TNssImpl::ProcessOcspResponse(IBuffer* response, int count, IX509Certificate** certificates,
                                      OcspStatus* statuses) {
  if (!m_inited) return E_UNEXPECTED;
  if (count < 0 || (count > 0 && (!certificates || !statuses))) return E_POINTER;
  SECItem* raw = nullptr;
  if (FAILED(TSecNssHelper::BufferToNssItem(response, &raw))) return E_FAIL;
  QUIB::TCustomPtr<SECItem> item(raw);
  QUIB::TCustomPtr<CERTOCSPResponse> decoded(CERT_DecodeOCSPResponse(item.Get()));
  if (!decoded) {
    for (int i = 0; i < count; ++i) statuses[i] = OcspStatus_ResponseMalformed;
    return S_OK;
  }
  // A responder that refused gives no answer for single certificates, so its one error goes to
  // all: a busy responder asked about three certificates yields three times OcspStatus_ServerBusy.
  if (CERT_GetOCSPResponseStatus(decoded.Get()) != SECSuccess) {
    const OcspStatus status = ResponderStatus(PORT_GetError());
    for (int i = 0; i < count; ++i) statuses[i] = status;
    return S_OK;
  }
  for (int i = 0; i < count; ++i) statuses[i] = StatusOf(decoded.Get(), certificates[i]);
  return S_OK;
}

}  // namespace ZOLT
