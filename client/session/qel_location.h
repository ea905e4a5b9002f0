// TQelLocation: the host's object for one location (IQelLocation). Its whole content is
// one TLV block, which is also its stored form (plain TLVs, no prefix): favourites in
// the stored buddy list and buddy-art location data hold it so.
//
// Ownership: Create hands out one reference; the block given to or read by Create is
// held by the object. Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_LOCATION_H
#define CLIENT_SESSION_QEL_LOCATION_H

#include "client/session/qel_object.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/net_buffer.h"
#include "interfaces/qel_location.h"
#include "runtime/array2.h"
#include "runtime/bstr.h"

namespace QELOS {

class TQelLocation : public TQelNoDispatch<IQelLocation>,
                     public TQelSessionSubscriber,
                     public TQelRefCounted {
 public:
  // A location read from stored (all TLVs from its cursor to its end; a cut TLV fails
  // the read), or an empty one without stored. session may be null.
  static HRESULT Create(TQelSession* session, IBuffer* stored, TQelLocation** out);
  // A location over block, which it keeps (null: no block; every property then fails).
  static HRESULT Create(TQelSession* session, ITlvBlock* block, TQelLocation** out);

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  HRESULT get_Property(int32_t id, VARIANT* out) override;
  HRESULT put_Property(int32_t id, VARIANT value) override;

  // The TLV block behind the location, with a reference (E_UNEXPECTED when it has none).
  HRESULT GetBlock(ITlvBlock** out);

  // Writes the stored form at the buffer's cursor: the TLVs in the order they were read,
  // then the ones added, in the order first set (a block handed to Create: its own order).
  HRESULT Dump(IBuffer* buffer);

  // The gateway's address and the two hardware addresses for the own address: not
  // available on this platform (E_NOTIMPL).
  static HRESULT GetGatewayIpAndMacPS(const QUIB::TBstr& own, QUIB::TBstr& gateway,
                                      unsigned char* first, unsigned char* second);

 private:
  TQelLocation() = default;
  HRESULT Bind(TQelSession* session);
  HRESULT GetText(int32_t tag, bool number, VARIANT* out);
  HRESULT GetHardwareAddress(int32_t tag, VARIANT* out);
  HRESULT GetAddress(int32_t tag, VARIANT* out);
  HRESULT PutHardwareAddress(int32_t tag, const QUIB::TBstr& text);
  HRESULT PutAddress(int32_t tag, const QUIB::TBstr& text);
  HRESULT SetHardwareBytes(int32_t tag, const unsigned char* bytes);
  HRESULT FillAddresses();
  HRESULT ReadOrder(IBuffer* stored);
  void NoteTag(int32_t tag);
  HRESULT DumpInOrder(IBuffer* buffer);

  TQelPtr<ITlvBlock> m_block;
  bool m_ordered = false;
  QUIB::TArray2<int32_t> m_order;  // tags, in stored order, while m_ordered
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_LOCATION_H
