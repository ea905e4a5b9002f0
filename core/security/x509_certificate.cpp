/*
 * Reads one DER certificate from a buffer into a private copy and answers queries from the parts
 * parsed out of that copy. Load fills the byte copy, the parts and a separate public key buffer
 * together; the getters, Verify and VerifySubjectName only read them. Clear resets all three as a
 * unit, both for a reload and at destruction. The trusted roots used by Verify live outside the
 * object, and ObjectMain drops them at module end.
 */
#include "core/security/x509_certificate.h"

#include <string.h>

#include "core/component/object_map.h"
#include "core/net/kemo.h"
#include "core/security/trusted_roots.h"
#include "runtime/alloc_string.h"
#include "runtime/time_value.h"

namespace ZOLT {

ZOLT_OBJECT_MAP_ENTRY(TX509Certificate)

namespace {

// The range is tested before the cast because converting an out-of-range double to int32_t is
// undefined in C++. For example, 3000000000 comes out as 2147483647.
int32_t ClampSeconds(double seconds) {
  if (seconds >= 2147483647.0) return 2147483647;
  if (seconds <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int32_t>(seconds);
}

}  // namespace

TX509Certificate::~TX509Certificate() { Clear(); }

void TX509Certificate::Clear() {
  // The parts point into m_der, so they are reset along with it; otherwise they would dangle.
  QuibMemFree(m_der);
  m_der = nullptr;
  m_parts = SDerCertificate();
  m_publicKeyInfo.Release();
}

void TX509Certificate::ObjectMain(bool starting) {
  if (!starting) BuiltinTrustClear();
}

HRESULT TX509Certificate::GetName(char16_t** /*name*/) { return E_NOTIMPL; }
HRESULT TX509Certificate::GetSerialNumber(char16_t** /*serial*/) { return E_NOTIMPL; }

HRESULT TX509Certificate::GetIssuerName(char16_t** name) {
  // With no issuer name, as before Load, the caller gets an empty allocated string and S_OK, not
  // an error.
  if (!name) return E_POINTER;
  *name = QuibAllocString(m_parts.issuerName.GetString() ? m_parts.issuerName.GetString() : u"");
  return *name ? S_OK : E_OUTOFMEMORY;
}

HRESULT TX509Certificate::GetIssuerInfo(CertificateNamePart /*part*/, char16_t** /*text*/) {
  return E_NOTIMPL;
}
HRESULT TX509Certificate::GetSubjectName(char16_t** /*name*/) { return E_NOTIMPL; }
HRESULT TX509Certificate::GetSubjectInfo(CertificateNamePart /*part*/, char16_t** /*text*/) {
  return E_NOTIMPL;
}

HRESULT TX509Certificate::GetSubjectPublicKeyInfo(IBuffer** info) {
  if (!info) return E_POINTER;
  *info = m_publicKeyInfo;
  // Null until a Load succeeds. Callers share this one buffer object, so a position moved by one
  // is seen by the others.
  if (!*info) return E_FAIL;
  (*info)->AddRef();
  return S_OK;
}

HRESULT TX509Certificate::GetValidityTimes(int32_t* notBefore, int32_t* notAfter) {
  if (!notBefore || !notAfter) return E_POINTER;
  *notBefore = ClampSeconds(m_parts.notBefore);
  *notAfter = ClampSeconds(m_parts.notAfter);
  return S_OK;
}

HRESULT TX509Certificate::GetUsage(uint32_t* /*usage*/) { return E_NOTIMPL; }
HRESULT TX509Certificate::GetOcspAiaUrl(char16_t** /*url*/) { return E_NOTIMPL; }
HRESULT TX509Certificate::GetChain(bool /*includeRoot*/, IObjectList** /*chain*/) {
  return E_NOTIMPL;
}

HRESULT TX509Certificate::Verify(CertificateUsage /*usage*/) {
  if (!m_der) return E_FAIL;
  const double now = QUIB::TTime::GetCurrentTime().Get();
  // Dates come first, so an expired certificate answers CERT_E_EXPIRED even if its issuer is
  // untrusted too. Both end times still count as valid.
  if (now < m_parts.notBefore || now > m_parts.notAfter) return CERT_E_EXPIRED;
  return BuiltinTrustVerify(m_parts);
}

HRESULT TX509Certificate::VerifySubjectName(const char16_t* name) {
  // An empty subject name is refused here, since it would otherwise match an empty name argument.
  if (!m_der || !name || m_parts.subjectName.IsEmpty()) return E_FAIL;
  return m_parts.subjectName.CompareNoCase(name) == 0 ? S_OK : E_FAIL;
}

HRESULT TX509Certificate::Cache() { return E_NOTIMPL; }
HRESULT TX509Certificate::IsEqual(IX509Certificate* /*other*/) { return E_NOTIMPL; }

HRESULT TX509Certificate::Load(IBuffer* buffer, int32_t /*kind*/) {
  if (!buffer) return E_POINTER;
  int32_t start = 0, remaining = 0;
  uint8_t* bytes = nullptr;
  if (FAILED(buffer->GetPosition(&start)) || FAILED(buffer->GetRemainingBytes(&remaining)) ||
      remaining <= 0 || FAILED(buffer->GetPointer(remaining, &bytes)) || !bytes)
    return E_FAIL;
  // Back to the start, so that the failures below leave the cursor where the caller had it.
  buffer->SetPosition(start);
  SDerCertificate parsed;
  if (FAILED(ParseDerCertificate(bytes, remaining, &parsed))) return E_FAIL;
  auto* der = static_cast<uint8_t*>(QuibMemAlloc(static_cast<size_t>(parsed.whole.size)));
  if (!der) return E_OUTOFMEMORY;
  memcpy(der, bytes, static_cast<size_t>(parsed.whole.size));
  KVET::CComPtr<IBuffer> key;
  // The first parse points into the caller's bytes, so the key's offset is carried over to the
  // copy: a key 200 bytes after bytes lies at der + 200.
  const uint8_t* keyBytes = der + (parsed.publicKeyInfo.data - bytes);
  if (FAILED(CreateBuffer(parsed.publicKeyInfo.size, keyBytes, &key))) {
    QuibMemFree(der);
    return E_OUTOFMEMORY;
  }
  key->SetPosition(0);
  // The old certificate goes only now, when the new bytes and key are in hand, so the error
  // returns above leave it in place.
  Clear();
  // The same parse over the copy, so that every part points into it.
  ParseDerCertificate(der, parsed.whole.size, &m_parts);
  m_der = der;
  m_publicKeyInfo = key;
  // Moves past this certificate only: with 1000 bytes remaining and a certificate of 700, the last
  // 300 stay unread.
  buffer->SetPosition(start + parsed.whole.size);
  return S_OK;
}

HRESULT TX509Certificate::Dump(IBuffer* buffer, int32_t /*kind*/) {
  return buffer ? E_NOTIMPL : E_POINTER;
}

}  // namespace ZOLT
