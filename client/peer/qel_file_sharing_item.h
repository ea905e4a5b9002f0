// TQelFileSharingItem: one entry of a peer's listing (IQelFileSharingItem), through
// which the host reads the entry, lists a folder's entries and queues listings and
// downloads on its sharing session.
//
// Threads: the session's thread only.
// Ownership: held by the host and by its children (through the parent); the session
// keeps it raw, and the last release takes it out of the session's table.
#ifndef CLIENT_PEER_QEL_FILE_SHARING_ITEM_H
#define CLIENT_PEER_QEL_FILE_SHARING_ITEM_H

#include "client/session/qel_object.h"
#include "interfaces/peer_file_xfer.h"
#include "interfaces/qel_file_sharing.h"
#include "runtime/bstr.h"

namespace QELOS {

class TQelFileSharingSession;

class TQelFileSharingItem : public TQelNoDispatch<IQelFileSharingItem>, public TQelRefCounted {
 public:
  // E_POINTER for a null session or path.
  static HRESULT Create(TQelFileSharingSession* session, TQelFileSharingItem* parent,
                        const char16_t* remotePath, const FileXferEntryInfo& entry,
                        TQelFileSharingItem** out);
  // Null detaches the item: its requests then answer E_UNEXPECTED.
  void SetSession(TQelFileSharingSession* session) { m_session = session; }
  const QUIB::TBstr& RemotePath() const { return m_remotePath; }

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }

  HRESULT get_Property(QelFileSharingItemProp id, VARIANT* out) override;
  HRESULT put_Property(QelFileSharingItemProp id, VARIANT value) override;
  HRESULT RequestListing(int32_t* transactionId) override;
  HRESULT GetItemByIndex(int32_t index, IQelFileSharingItem** item) override;
  HRESULT RequestXfer(int32_t* transactionId) override;

 private:
  TQelFileSharingItem() = default;
  void FinalRelease() override;

  // Fills the local path from the download folder and the item's name; E_FAIL for a
  // name that is no plain file name or a path that leaves the folder.
  HRESULT EstablishLocalPath();
  HRESULT GetDate(uint32_t seconds, VARIANT* out) const;

  TQelFileSharingSession* m_session = nullptr;
  TQelPtr<TQelFileSharingItem> m_parent;
  QUIB::TBstr m_localPath;
  QUIB::TBstr m_remotePath;
  FileXferEntryInfo m_entry{};
};

}  // namespace QELOS

#endif  // CLIENT_PEER_QEL_FILE_SHARING_ITEM_H
