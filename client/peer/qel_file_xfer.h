// TQelFileXfer: the host's view of the file a transfer is moving at the moment
// (IQelFileXfer): its name, its local folder and the last progress record the core
// reported for it.
//
// Threads: the session's thread only. Ownership: VARIANT outputs are the caller's.
#ifndef CLIENT_PEER_QEL_FILE_XFER_H
#define CLIENT_PEER_QEL_FILE_XFER_H

#include "client/session/qel_object.h"
#include "interfaces/peer_file_xfer.h"
#include "interfaces/qel_file_xfer.h"
#include "runtime/bstr.h"

namespace QELOS {

// A byte count as a currency value (the count times 10000), clamped to the largest
// currency value.
CY QelCurrencyFromCount(uint64_t count);

class TQelFileXfer : public TQelNoDispatch<IQelFileXfer>, public TQelRefCounted {
 public:
  // E_POINTER when either text is null, E_OUTOFMEMORY.
  static HRESULT Create(const char16_t* name, const char16_t* localPath, TQelFileXfer** out);
  // The file name part of path becomes the name, the folder part the local path.
  void SetLocalFilePath(const char16_t* path);
  // S_FALSE (nothing changes) when record equals the stored one byte for byte, else
  // stores it and answers 0.
  HRESULT SetProgress(const FileXferProgress& record);

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  HRESULT get_Property(QelFileXferProp id, VARIANT* out) override;
  HRESULT put_Property(QelFileXferProp id, VARIANT value) override;

 private:
  TQelFileXfer() = default;

  QUIB::TBstr m_localPath;
  QUIB::TBstr m_name;
  FileXferProgress m_progress{};
};

}  // namespace QELOS

#endif  // CLIENT_PEER_QEL_FILE_XFER_H
