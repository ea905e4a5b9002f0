// TQelUser's properties read from the core user record's announced information: the
// capability set, the certificate item and the buddy feed.
#include "client/conversations/qel_user.h"

#include "client/session/qel_certificate.h"
#include "client/session/qel_helpers.h"
#include "client/session/qel_pref_hosts.h"
#include "client/session/qel_session.h"
#include "interfaces/dwem_api.h"
#include "interfaces/security_services.h"
#include "runtime/alloc_string.h"
#include "runtime/inet.h"

namespace QELOS {

namespace {

// Receives a certificate from the blob when the caller asked for it.
HRESULT TakeCertificate(HRESULT (ICertificateBlob::*get)(IX509Certificate**, IObjectList**),
                        ICertificateBlob* blob, IX509Certificate** out) {
  // A null out means the caller doesn't want this certificate, so the blob isn't asked and the
  // step counts as a success.
  if (!out) return S_OK;
  *out = nullptr;
  return (blob->*get)(out, nullptr);
}

}  // namespace

// Works in order encryption, signing, gateway and stops at the first failure. Certificates
// received before that stay in their outputs, so a caller must release them even when the call
// fails.
HRESULT TQelUser::GetCerts(IX509Certificate** encryption, IX509Certificate** signing,
                           IX509Certificate** gateway) {
  if (!m_record) return E_UNEXPECTED;
  TQelPtr<IUnknown> item;
  HRESULT hr = m_record->GetLocateInfo(LocateInfoType_Certificate, item.Out());
  if (FAILED(hr)) return hr;
  // Success alone doesn't prove there is an item, so the pointer is tested too before it is used.
  if (!item) return QEL_E_NOT_FOUND;
  TQelPtr<ICertificateBlob> blob;
  if (FAILED(item->QueryInterface(IID_ICertificateBlob, blob.OutVoid())) || !blob)
    return QEL_E_NOT_FOUND;
  hr = TakeCertificate(&ICertificateBlob::GetEncryptionCertificate, blob.Get(), encryption);
  if (SUCCEEDED(hr))
    hr = TakeCertificate(&ICertificateBlob::GetSigningCertificate, blob.Get(), signing);
  // The gateway getter takes a single argument, so it doesn't fit the member pointer type of
  // TakeCertificate and repeats its null handling here.
  if (SUCCEEDED(hr) && gateway) {
    *gateway = nullptr;
    hr = blob->GetGatewayCertificate(gateway);
  }
  return hr;
}

// Needs a record: m_record is used without a test, unlike in GetCerts.
HRESULT TQelUser::GetCapabilitiesProperty(VARIANT* out) {
  // No set (an offline record): the null-value answer.
  TQelPtr<IUuidSet> set;
  if (FAILED(m_record->GetCapabilities(set.Out())) || !set) return E_POINTER;
  SAFEARRAY* array = nullptr;
  HRESULT hr = UuidSetToSafeArray(*set.Get(), &array);
  if (FAILED(hr)) return hr;
  // The variant takes over the array, and out is written only once nothing can fail any more.
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = array;
  return S_OK;
}

HRESULT TQelUser::GetCertificateProperty(VARIANT* out) {
  TQelPtr<IX509Certificate> signing;
  // The two nulls skip the encryption and gateway certificates, so their errors can't fail this
  // property.
  HRESULT hr = GetCerts(nullptr, signing.Out(), nullptr);
  if (FAILED(hr)) return hr;
  TQelCertificate* certificate = nullptr;
  hr = TQelCertificate::Create(GetSession(), signing.Get(), &certificate);
  if (FAILED(hr)) return hr;
  out->vt = VT_DISPATCH;
  // The reference from Create passes to the variant, so there is no Release here.
  out->pdispVal = static_cast<IQelCertificate*>(certificate);
  return S_OK;
}

HRESULT TQelUser::GetBuddyFeedTimeProperty(VARIANT* out) {
  int32_t seconds = 0;
  HRESULT hr = m_record->GetBuddyFeedUpdateTime(&seconds);
  if (FAILED(hr)) return hr;
  // S_FALSE passes the FAILED test above, so it needs its own check, or a time of 0 would be
  // converted and returned as a date.
  if (hr == S_FALSE) return QEL_E_NOT_FOUND;
  DATE date = 0;
  hr = DwemUnixTimeToVarTime(seconds, &date);
  if (FAILED(hr)) return hr;
  out->vt = VT_DATE;
  out->date = date;
  return S_OK;
}

HRESULT TQelUser::GetBuddyFeedUrl(BSTR* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  QUIB::TBstr encoded;
  // Only the name is encoded, before joining, so the URL's own "?" and "=" stay as they are.
  if (!QuibUrlEncode(NormalName().GetString(), encoded)) return E_OUTOFMEMORY;
  QUIB::TBstr url(u"https://");
  if (!url.TryAppend(kQelBuddyFeedHost)) return E_OUTOFMEMORY;
  if (!url.TryAppend(u"/buddyfeed/latest?buddy=")) return E_OUTOFMEMORY;
  if (!url.TryAppend(encoded.GetString())) return E_OUTOFMEMORY;
  *out = url.Copy();
  return *out ? S_OK : E_OUTOFMEMORY;
}

// Must run while m_record is still the old record, since the item is taken from there and handed
// to the new one.
void TQelUser::UpdateCertsDigest(IUser* record) {
  if (!m_record || !record || record == m_record.Get()) return;
  TQelPtr<IUnknown> item;
  if (m_record->GetLocateInfo(LocateInfoType_Certificate, item.Out()) != S_OK || !item) return;
  TQelPtr<IBuffer> held, announced;
  // Anything but S_OK, S_FALSE included, counts as no match, so an old certificate is never
  // attached to a record that announces a different one.
  if (m_record->GetLocateDigest(LocateInfoType_Certificate, held.Out()) != S_OK ||
      record->GetLocateDigest(LocateInfoType_Certificate, announced.Out()) != S_OK || !held ||
      held->IsEqual(announced.Get()) != S_OK)
    return;
  record->SetLocateInfo(LocateInfoType_Certificate, item.Get());
}

}  // namespace QELOS
