/*
 * Holds the state of one file and hands it out as VARIANT properties. SetLocalFilePath and
 * SetProgress replace the stored name, folder and progress record, and get_Property converts the
 * current values on each call: counts through PutCurrency, texts through PutText.
 */
#include "client/peer/qel_file_xfer.h"

#include <cstring>
#include <limits>

#include "interfaces/dwem_api.h"
#include "runtime/file.h"

namespace QELOS {

namespace {

constexpr int64_t kCurrencyScale = 10000;

HRESULT PutCurrency(uint64_t count, VARIANT* out) {
  out->vt = VT_CY;
  out->cyVal = QelCurrencyFromCount(count);
  return S_OK;
}

// Allocates before touching out, so on E_OUTOFMEMORY the VARIANT keeps the cleared state
// get_Property gave it.
HRESULT PutText(const QUIB::TBstr& text, VARIANT* out) {
  BSTR copy = QuibAllocString(text.GetString() ? text.GetString() : u"");
  if (!copy) return E_OUTOFMEMORY;
  out->vt = VT_BSTR;
  out->bstrVal = copy;
  return S_OK;
}

}  // namespace

// Clamps before multiplying, so the product cannot overflow: 1500 is stored as 15000000, and any
// count above 922337203685477 is treated as that number.
CY QelCurrencyFromCount(uint64_t count) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / kCurrencyScale);
  CY value{};
  value.int64 = static_cast<int64_t>(count > kMax ? kMax : count) * kCurrencyScale;
  return value;
}

HRESULT TQelFileXfer::Create(const char16_t* name, const char16_t* localPath, TQelFileXfer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!name || !localPath) return E_POINTER;
  TQelFileXfer* made = new TQelFileXfer();
  if (!made) return E_OUTOFMEMORY;
  if (!made->m_name.TryAssign(name) || !made->m_localPath.TryAssign(localPath)) {
    made->Release();
    return E_OUTOFMEMORY;
  }
  *out = made;
  return S_OK;
}

// A null path leaves both the name and the folder unchanged.
void TQelFileXfer::SetLocalFilePath(const char16_t* path) {
  if (!path) return;
  m_name = QUIB::TFile::FileNameFromFullSpec(path);
  m_localPath = QUIB::TFile::DirSpecFromFullSpec(path);
}

HRESULT TQelFileXfer::SetProgress(const FileXferProgress& record) {
  // The stored record starts zeroed, so a first record of all zeros also counts as unchanged.
  if (std::memcmp(&record, &m_progress, sizeof record) == 0) return S_FALSE;
  m_progress = record;
  return S_OK;
}

HRESULT TQelFileXfer::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelFileXfer)
    return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IQelFileXfer*>(this);
  return S_OK;
}

HRESULT TQelFileXfer::get_Property(QelFileXferProp id, VARIANT* out) {
  if (!out) return E_POINTER;
  DwemVarClear(out);
  switch (id) {
    case QelFileXferProp_Size:
      return PutCurrency(m_progress.fileSize, out);
    case QelFileXferProp_BytesTransferred:
      return PutCurrency(m_progress.fileBytes, out);
    case QelFileXferProp_LocalPath:
      return PutText(m_localPath, out);
    case QelFileXferProp_Name:
      return PutText(m_name, out);
  }
  return E_INVALIDARG;
}

// Every property is read-only for the host.
HRESULT TQelFileXfer::put_Property(QelFileXferProp, VARIANT) { return E_FAIL; }

}  // namespace QELOS
