// TQelImageReference: one image of an avtrack document (IQelImageReference): source,
// height, width and text labels. Hosts also make empty ones with QelCreateObject.
// Ownership: outputs belong to the caller. Threads: the creating thread.
#ifndef CLIENT_PIXO_QEL_IMAGE_REFERENCE_H
#define CLIENT_PIXO_QEL_IMAGE_REFERENCE_H

#include <string>
#include <vector>

#include "client/session/qel_object.h"
#include "interfaces/qel_pixo.h"
#include "interfaces/qel_session.h"

namespace QELOS {

class TQelImageReference : public TQelNoDispatch<IQelImageReference>, public TQelRefCounted {
 public:
  static HRESULT Create(TQelImageReference** out);
  // QelCreateObject's form: a new empty reference asked for iid.
  static HRESULT Create(const GUID& iid, void** out);

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  HRESULT get_Property(QelImageReferenceProp id, VARIANT* out) override;
  HRESULT put_Property(QelImageReferenceProp id, VARIANT value) override;

  // A non-empty source and non-zero height and width.
  bool IsValid() const { return !m_source.empty() && m_height != 0 && m_width != 0; }
  void Set(std::u16string source, uint32_t height, uint32_t width,
           std::vector<std::u16string> labels);

 private:
  TQelImageReference() = default;

  uint32_t m_height = 0;
  uint32_t m_width = 0;
  std::u16string m_source;
  std::vector<std::u16string> m_labels;
};

}  // namespace QELOS

#endif  // CLIENT_PIXO_QEL_IMAGE_REFERENCE_H
