// TQelAvTrack: the avtrack document of a type-15 buddy-art item (IQelAvTrack): a title,
// an optional URI and image references, read from and written to the item's data as a
// small XML document.
// Ownership: the object holds its image references strongly; outputs belong to the
// caller. Threads: the session's thread.
#ifndef CLIENT_PIXO_QEL_AVTRACK_H
#define CLIENT_PIXO_QEL_AVTRACK_H

#include <string>
#include <vector>

#include "client/pixo/qel_image_reference.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/net_buffer.h"

namespace QELOS {

class TQelAvTrack : public TQelNoDispatch<IQelAvTrack>,
                    public TQelRefCounted,
                    public TQelSessionSubscriber {
 public:
  // Binds the session and loads data (see Load); either failure is returned.
  static HRESULT Create(TQelSession* session, IBuffer* data, TQelAvTrack** out);

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  HRESULT get_Property(QelAvTrackProp id, VARIANT* out) override;
  HRESULT put_Property(QelAvTrackProp id, VARIANT value) override;

  // E_POINTER for null data; 1 (and nothing read) for empty data; 0 or 1 after a
  // document; E_UNEXPECTED for one that is not well formed.
  HRESULT Load(IBuffer* data);
  // Appends the document as UTF-8: E_POINTER; E_FAIL (nothing written) without a title
  // or with an image reference lacking a source, a height or a width.
  HRESULT Dump(IBuffer* buffer);

 private:
  TQelAvTrack() = default;
  ~TQelAvTrack() override;
  void ClearImages();
  HRESULT AppendImage(const VARIANT& element);

  std::u16string m_title;
  std::u16string m_uri;
  std::vector<IQelImageReference*> m_images;  // one reference each; null: an empty entry
};

}  // namespace QELOS

#endif  // CLIENT_PIXO_QEL_AVTRACK_H
