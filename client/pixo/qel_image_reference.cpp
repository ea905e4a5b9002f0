/*
 * Holds the source, size and labels of one image and exposes them as VARIANT properties. Values
 * come in either all at once through Set or one by one through put_Property, and get_Property
 * converts them back. Neither way in checks that the image is complete; IsValid answers that
 * separately.
 */
#include "client/pixo/qel_image_reference.h"

#include "client/pixo/qel_variant_values.h"
#include "interfaces/dwem_api.h"

namespace QELOS {

HRESULT TQelImageReference::Create(TQelImageReference** out) {
  if (!out) return E_POINTER;
  *out = new TQelImageReference();
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT TQelImageReference::Create(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TQelImageReference* reference = nullptr;
  const HRESULT hr = Create(&reference);
  if (hr < 0) return hr;
  // On success the caller's reference comes from this call and the Release below drops the one
  // from Create. On failure that Release drops the only reference, so the object goes away and
  // *out is null.
  const HRESULT qi = reference->QueryInterface(iid, out);
  reference->Release();
  return qi;
}

HRESULT TQelImageReference::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelImageReference) {
    return E_NOINTERFACE;
  }
  AddRef();
  *out = static_cast<IQelImageReference*>(this);
  return S_OK;
}

void TQelImageReference::Set(std::u16string source, uint32_t height, uint32_t width,
                             std::vector<std::u16string> labels) {
  m_source = std::move(source);
  m_height = height;
  m_width = width;
  m_labels = std::move(labels);
}

HRESULT TQelImageReference::get_Property(QelImageReferenceProp id, VARIANT* out) {
  if (!out) return E_POINTER;
  // Cleared before the switch, so an unknown id returns E_INVALIDARG with an empty VARIANT. The
  // caller must pass an initialised one.
  DwemVarClear(out);
  switch (id) {
    case QelImageReferenceProp_Source:
      return QelTextToVariant(m_source, out);
    case QelImageReferenceProp_Height:
    case QelImageReferenceProp_Width:
      out->vt = VT_UI4;
      out->ulVal = id == QelImageReferenceProp_Height ? m_height : m_width;
      return S_OK;
    case QelImageReferenceProp_Labels:
      return QelTextsToVariant(m_labels, out);
  }
  return E_INVALIDARG;
}

HRESULT TQelImageReference::put_Property(QelImageReferenceProp id, VARIANT value) {
  switch (id) {
    case QelImageReferenceProp_Source: {
      // The old source goes before the conversion, so a value that cannot be converted leaves the
      // source empty, not unchanged.
      m_source.clear();
      std::u16string text;
      const HRESULT hr = QelVariantToText(value, text);
      if (hr >= 0) m_source = std::move(text);
      return hr;
    }
    case QelImageReferenceProp_Height:
      return QelVariantToUInt(value, m_height);
    case QelImageReferenceProp_Width:
      return QelVariantToUInt(value, m_width);
    case QelImageReferenceProp_Labels:
      // Clearing first makes the new labels replace the old ones. A failing element is not added,
      // and its error is handed to QelForEachVariant; labels added before it stay.
      m_labels.clear();
      return QelForEachVariant(value, [this](const VARIANT& element) {
        std::u16string label;
        const HRESULT hr = QelVariantToText(element, label);
        if (hr >= 0) m_labels.push_back(std::move(label));
        return hr;
      });
  }
  return E_INVALIDARG;
}

}  // namespace QELOS
