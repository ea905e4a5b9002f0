// TQelPixoItem: the host's object for one buddy-art item (IQelPixoItem). It wraps the
// core's item record with the name of the user it belongs to (normal form, empty for
// items without owner) and offers the item's id, link, MIME type, data, typed data
// object, stream and display name as properties. What is not yet local is fetched
// through the core buddy-art manager; the answer reaches the host as event 120 (or an
// internal requestor).
//
// Ownership: the core item and the manager are held strongly; outputs carry a
// reference or a new value for the caller. A download holds the item (the core manager
// keeps its requestor until the answer). Threads: the session's thread only.
#ifndef CLIENT_CONVERSATIONS_QEL_PIXO_ITEM_H
#define CLIENT_CONVERSATIONS_QEL_PIXO_ITEM_H

#include "client/session/qel_object.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/contacts_pixo.h"
#include "interfaces/qel_pixo.h"
#include "runtime/bstr.h"

namespace QELOS {

class TQelPixoItem;

// An internal requestor of an item's data (RequestData with a requestor): told once,
// on the session's thread, with the result and the value (lent for the call).
struct IQelPixoRequestor : public IUnknown {
  virtual HRESULT OnPixoRequestResult(TQelPixoItem* item, int32_t transactionId, HRESULT result,
                                      VARIANT* value) = 0;
};

class TQelPixoItem : public TQelNoDispatch<IQelPixoItem>,
                     public IPixoDownloadRequestor,
                     public TQelSessionSubscriber,
                     public TQelRefCounted {
 public:
  // The type of an item's name item (the XML naming it).
  static constexpr PixoItemType kNameItemType = 2003;

  // An object over item belonging to owner (null or empty: none). E_POINTER for null
  // arguments; E_FAIL when the type or the session's manager cannot be read.
  static HRESULT Create(TQelSession* session, IPixoItem* item, const char16_t* owner,
                        TQelPixoItem** out);
  // The library's item object behind a host object (its internal identity); E_POINTER
  // for null arguments, the query's failure for another object.
  static HRESULT FromUnknown(IUnknown* object, TQelPixoItem** out);

  // The core item with a reference (E_FAIL when there is none).
  HRESULT get_PixoItem(IPixoItem** out);
  // The data as a byte array (QEL_E_MUST_REQUEST while it is not local).
  HRESULT get_Data(VARIANT* out);
  // Gives the item inline data (E_POINTER for null).
  HRESULT PutDataBuffer(IBuffer* data);
  // Fetches property 5 for the host (event 120) or for requestor.
  HRESULT RequestData(int32_t* transactionId);
  HRESULT RequestData(int32_t* transactionId, IQelPixoRequestor* requestor);

  // IUnknown
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  // IQelPixoItem
  HRESULT get_Property(QelPixoItemProp id, VARIANT* out) override;
  HRESULT put_Property(QelPixoItemProp id, VARIANT value) override;
  HRESULT RequestProperty(QelPixoItemProp id, int32_t* transactionId) override;
  // IPixoDownloadRequestor
  HRESULT OnDownloadComplete(const char16_t* user, IPixoItem* requested, IUnknown* context,
                             IBuffer* data, IPixoItem* actual) override;
  HRESULT OnDownloadError(const char16_t* user, IPixoItem* requested, IUnknown* context,
                          IError* error) override;

 private:
  class TDownloadContext;

  TQelPixoItem() = default;
  HRESULT Init(TQelSession* session, IPixoItem* item, const char16_t* owner);
  HRESULT GetFlags(uint32_t& flags);
  HRESULT GetIdProperty(QelPixoItemProp id, VARIANT* out);
  HRESULT GetDataBuffer(IBuffer** out);
  HRESULT GetDataObject(VARIANT* out);
  HRESULT GetDocumentObject(VARIANT* out);
  HRESULT GetDataMimeType(VARIANT* out);
  HRESULT GetDataStream(VARIANT* out);
  HRESULT GetDisplayName(VARIANT* out);
  HRESULT CreateNameItem(IPixoItem** out);
  HRESULT PutDataObject(const VARIANT& value);
  HRESULT PutDocumentObject(IDispatch* object);
  HRESULT RequestDownload(IPixoItem* item, QelPixoItemProp id, int32_t* transactionId,
                          IQelPixoRequestor* requestor);
  HRESULT HandleDownloadResult(IUnknown* context, HRESULT result);

  TQelPtr<IPixoItem> m_item;
  TQelPtr<IPixoManager> m_manager;
  PixoItemType m_type = 1;
  QUIB::TBstr m_owner;
};

}  // namespace QELOS

#endif  // CLIENT_CONVERSATIONS_QEL_PIXO_ITEM_H
