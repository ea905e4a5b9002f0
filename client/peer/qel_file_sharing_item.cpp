/*
 * Gives the host one entry of a peer's file listing as a set of VARIANT properties, and passes
 * listings, child lookups and downloads on to the sharing session under the entry's remote path.
 * The entry data is copied in at creation; the local path is derived on first need, by a property
 * read or a transfer, and then kept. The session pointer is raw and may be cleared from outside,
 * so code that needs the session tests it first. The session in turn must be told when the item
 * dies, which the last release does.
 */
#include "client/peer/qel_file_sharing_item.h"

#include <cstring>

#include "client/peer/qel_file_sharing_session.h"
#include "client/peer/qel_file_xfer.h"
#include "client/pixo/qel_remote_paths.h"
#include "interfaces/dwem_api.h"
#include "runtime/alloc_string.h"
#include "runtime/file.h"

namespace QELOS {

namespace {

// Copies the bytes in host order, so 01 00 00 00 reads as 1 on a little-endian machine. memcpy
// avoids an aligned or aliased read of a byte array.
int32_t SharingItemWord(const uint8_t (&bytes)[4]) {
  int32_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// Null text goes out as an empty string. The type is set only once the copy exists, so a failed
// allocation leaves the VARIANT as it was.
HRESULT SharingItemText(const QUIB::TBstr& text, VARIANT* out) {
  BSTR copy = QuibAllocString(text.GetString() ? text.GetString() : u"");
  if (!copy) return E_OUTOFMEMORY;
  out->vt = VT_BSTR;
  out->bstrVal = copy;
  return S_OK;
}

// The VARIANT gets its own reference. A null object still answers S_OK, as VT_DISPATCH with a null
// pointer.
HRESULT SharingItemDispatch(IDispatch* object, VARIANT* out) {
  if (object) object->AddRef();
  out->vt = VT_DISPATCH;
  out->pdispVal = object;
  return S_OK;
}

// True when path lies strictly inside folder once both are made canonical.
bool SharingItemInside(const QUIB::TBstr& folder, const QUIB::TBstr& path) {
  // Stripping and later re-adding the separator makes the prefix end at a step boundary. For a
  // folder C:\dl the prefix is C:\dl\, so C:\dl\a.txt matches but C:\dl2\a.txt does not.
  const QUIB::TBstr root = QUIB::TFile::CanonicalizeSpec(
      QUIB::TFile::RemoveTrailingSeparator(folder.GetString()).GetString());
  const QUIB::TBstr full = QUIB::TFile::CanonicalizeSpec(path.GetString());
  if (root.IsEmpty() || full.IsEmpty()) return false;
  QUIB::TBstr prefix;
  if (FAILED(QUIB::TFile::AddTrailingSeparator(root.GetString(), prefix))) return false;
  // The length test rejects the folder itself, which has nothing after the prefix.
  return full.GetLength() > prefix.GetLength() &&
         full.Left(prefix.GetLength()).Compare(prefix.GetString()) == 0;
}

}  // namespace

HRESULT TQelFileSharingItem::Create(TQelFileSharingSession* session, TQelFileSharingItem* parent,
                                    const char16_t* remotePath, const FileXferEntryInfo& entry,
                                    TQelFileSharingItem** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!session || !remotePath) return E_POINTER;
  // The smart pointer holds the only reference until Detach hands it to the caller, so an early
  // return frees the item.
  auto made = TQelPtr<TQelFileSharingItem>::Adopt(new TQelFileSharingItem());
  if (!made) return E_OUTOFMEMORY;
  made->m_session = session;
  // The parent may be null; otherwise this reference keeps it alive as long as the child.
  made->m_parent.Assign(parent);
  if (!made->m_remotePath.TryAssign(remotePath)) return E_OUTOFMEMORY;
  made->m_entry = entry;
  *out = made.Detach();
  return S_OK;
}

// The session's table holds this item raw, so the entry must go before the memory does. A detached
// item has no table to leave.
void TQelFileSharingItem::FinalRelease() {
  if (m_session) m_session->RemoveItem(m_remotePath);
  m_session = nullptr;
}

HRESULT TQelFileSharingItem::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelFileSharingItem)
    return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IQelFileSharingItem*>(this);
  return S_OK;
}

HRESULT TQelFileSharingItem::GetDate(uint32_t seconds, VARIANT* out) const {
  DATE date = 0;
  HRESULT hr = DwemUnixTimeToVarTime(static_cast<int32_t>(seconds), &date);
  if (FAILED(hr)) return hr;
  out->vt = VT_DATE;
  out->date = date;
  return S_OK;
}

HRESULT TQelFileSharingItem::get_Property(QelFileSharingItemProp id, VARIANT* out) {
  if (!out) return E_POINTER;
  // The caller must pass an initialised VARIANT, because its old content is released here. Cases
  // that fail later leave it empty.
  DwemVarClear(out);
  return QelGuard([&]() -> HRESULT {
    switch (id) {
      case QelFileSharingItemProp_IsFolder:
        out->vt = VT_BOOL;
        // The kind is tested as a bit mask, so other bits in it do not matter.
        out->boolVal = (m_entry.kind & FileXferEntryKind_Folder) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
      case QelFileSharingItemProp_ItemCount: {
        // A detached item cannot count its entries and answers E_FAIL here, unlike the request
        // methods, which answer E_UNEXPECTED.
        if (!m_session) return E_FAIL;
        int32_t count = 0;
        HRESULT hr = m_session->GetItemCount(m_remotePath, &count);
        if (FAILED(hr)) return hr;
        out->vt = VT_I4;
        out->lVal = count;
        return S_OK;
      }
      case QelFileSharingItemProp_LocalPath: {
        // Reading this property can change the item: the first read derives and stores the path,
        // and reports the error if that fails.
        HRESULT hr = EstablishLocalPath();
        return FAILED(hr) ? hr : SharingItemText(m_localPath, out);
      }
      case QelFileSharingItemProp_Parent:
        return SharingItemDispatch(m_parent.Get(), out);
      case QelFileSharingItemProp_Name:
        return SharingItemText(RemotePathToName(m_remotePath.GetString()), out);
      case QelFileSharingItemProp_RemotePath:
        return SharingItemText(m_remotePath, out);
      case QelFileSharingItemProp_Size:
        out->vt = VT_CY;
        // VT_CY carries a 64-bit integer, so the size is not held to the range of VT_I4.
        out->cyVal = QelCurrencyFromCount(m_entry.size);
        return S_OK;
      case QelFileSharingItemProp_Value0808:
        out->vt = VT_I4;
        out->lVal = SharingItemWord(m_entry.bytes0808);
        return S_OK;
      case QelFileSharingItemProp_LastWord:
        out->vt = VT_UI4;
        out->ulVal = m_entry.reserved;
        return S_OK;
      case QelFileSharingItemProp_Value0707:
        out->vt = VT_I4;
        out->lVal = SharingItemWord(m_entry.bytes0707);
        return S_OK;
      case QelFileSharingItemProp_Time0202:
        return GetDate(m_entry.value0202, out);
      case QelFileSharingItemProp_ModificationTime:
        return GetDate(m_entry.modified, out);
      case QelFileSharingItemProp_SharingSession:
        return SharingItemDispatch(m_session, out);
    }
    return E_INVALIDARG;
  });
}

HRESULT TQelFileSharingItem::put_Property(QelFileSharingItemProp id, VARIANT value) {
  // The local path is the one property the host may write.
  if (id != QelFileSharingItemProp_LocalPath) return E_FAIL;
  // An empty VARIANT forgets the path, so the next read or transfer derives it again from the
  // download folder.
  if (value.vt == VT_EMPTY) {
    m_localPath.Empty();
    return S_OK;
  }
  // The conversion goes into a separate VARIANT because value belongs to the caller and must stay
  // unchanged.
  VARIANT text;
  DwemVarInit(&text);
  HRESULT hr = DwemVarChangeType(&text, &value, VT_BSTR);
  if (SUCCEEDED(hr) && !m_localPath.TryAssign(text.bstrVal)) hr = E_OUTOFMEMORY;
  DwemVarClear(&text);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT TQelFileSharingItem::RequestListing(int32_t* transactionId) {
  if (!m_session) return E_UNEXPECTED;
  return QelGuard([&]() { return m_session->QRequestListing(m_remotePath, transactionId); });
}

HRESULT TQelFileSharingItem::GetItemByIndex(int32_t index, IQelFileSharingItem** item) {
  if (!item) return E_POINTER;
  *item = nullptr;
  if (!m_session) return E_UNEXPECTED;
  return QelGuard([&]() -> HRESULT {
    TQelFileSharingItem* found = nullptr;
    HRESULT hr = m_session->GetItemByIndex(m_remotePath, index, &found);
    if (SUCCEEDED(hr)) *item = found;
    return hr;
  });
}

HRESULT TQelFileSharingItem::RequestXfer(int32_t* transactionId) {
  if (!m_session) return E_UNEXPECTED;
  return QelGuard([&]() -> HRESULT {
    // The path is settled before anything is queued, so a refused name fails here and no transfer
    // is requested.
    HRESULT hr = EstablishLocalPath();
    if (FAILED(hr)) return hr;
    return m_session->QRequestXfer(m_remotePath, m_localPath, transactionId);
  });
}

// The remote path comes from the peer: only its last step, and only a plain name, is
// joined to the download folder, and the result must stay inside that folder.
HRESULT TQelFileSharingItem::EstablishLocalPath() {
  // A path that is already set wins, whether the host wrote it or an earlier call derived it. A
  // later change of the download folder therefore does not move this item.
  if (!m_localPath.IsEmpty()) return S_OK;
  if (!m_session) return E_UNEXPECTED;
  QUIB::TBstr folder;
  HRESULT hr = m_session->GetDownloadDir(&folder);
  if (FAILED(hr)) return hr;
  QUIB::TBstr name = RemotePathToName(m_remotePath.GetString());
  // Find returns an index, so any result from 0 up means the name contains a separator and would
  // reach into another folder.
  if (name.IsEmpty() || name.Find(QUIB::TFile::kDirectorySeparator) >= 0) return E_FAIL;
  const QUIB::TBstr joined =
      QUIB::TFile::AppendFileNameToSpec(folder.GetString(), name.GetString());
  // A name such as .. has no separator and passes the test above, but its canonical path is the
  // folder's parent, so it is refused here. The member is assigned only afterwards, so a refusal
  // leaves it empty and the next call tries again.
  if (!SharingItemInside(folder, joined)) return E_FAIL;
  m_localPath = joined;
  return S_OK;
}

}  // namespace QELOS
