/*
 * Carries call candidates between an owned list and a proposal, keeping their order both ways.
 * Reading goes through Add, so each candidate becomes a separately allocated record.
 */
#include "core/media/address_array.h"

#include "runtime/alloc_string.h"

namespace ZOLT {

bool TAddressArray::Add(const char16_t* address, int32_t port, int32_t kind, int32_t contactId) {
  QUIB::TAutoPtr<SAddress> record(new SAddress());
  if (!record) return false;
  record->address = address;
  record->port = port;
  record->kind = kind;
  record->contactId = contactId;
  // On failure the auto pointer still owns the record and frees it; after success Detach gives it
  // up, or it would be freed twice.
  if (m_records.Add(record.Get()) < 0) return false;
  record.Detach();
  return true;
}

HRESULT TAddressArray::AddToProposal(IProposal* proposal) const {
  if (!proposal) return E_POINTER;
  for (int i = 0; i < GetCount(); ++i) {
    const HRESULT hr = proposal->AddCandidateAddress((*this)[i].address.GetString(), (*this)[i].port);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT TAddressArray::ReadFromProposal(IProposal* proposal) {
  if (!proposal) return E_POINTER;
  RemoveAll();
  int32_t count = 0;
  HRESULT hr = proposal->GetNumCandidateAddresses(&count);
  // Testing hr first means a failed count query skips the loop.
  for (int32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
    QUIB::TBstr address;
    int32_t port = -1;
    hr = proposal->GetCandidateAddress(i, address.GetBstrPtr(), &port);
    if (SUCCEEDED(hr) && !Add(address.GetString(), port, kFromPeer, -1)) hr = E_OUTOFMEMORY;
  }
  return FAILED(hr) ? hr : S_OK;
}

}  // namespace ZOLT
