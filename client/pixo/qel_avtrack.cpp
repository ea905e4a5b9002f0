/*
 * Holds a title, a URI and a list of image references, and converts them between an item's buffer,
 * the avtrack document and host variants. Load reads the buffer, has it parsed and makes one
 * reference object per image; Dump goes the other way, reading each image back through its
 * interface. The property methods give the host the same three fields. m_images owns one reference
 * per non-null entry, and a null entry is allowed: it keeps its place in the list but is left out
 * of what Dump writes and get_Property returns.
 */
#include "client/pixo/qel_avtrack.h"

#include <new>

#include "client/pixo/qel_avtrack_document.h"
#include "client/pixo/qel_variant_values.h"
#include "interfaces/dwem_api.h"

namespace QELOS {

namespace {

// The variant is cleared on success and failure alike, since QelVariantToText puts its result in
// out and the value read from the reference is no longer needed.
HRESULT TextProperty(IQelImageReference* reference, QelImageReferenceProp id,
                     std::u16string& out) {
  VARIANT value;
  DwemVarInit(&value);
  HRESULT hr = reference->get_Property(id, &value);
  if (hr >= 0) hr = QelVariantToText(value, out);
  DwemVarClear(&value);
  return hr;
}

HRESULT NumberProperty(IQelImageReference* reference, QelImageReferenceProp id, uint32_t& out) {
  VARIANT value;
  DwemVarInit(&value);
  HRESULT hr = reference->get_Property(id, &value);
  if (hr >= 0) hr = QelVariantToUInt(value, out);
  DwemVarClear(&value);
  return hr;
}

// The parts of one reference, read through its interface (a host may implement it);
// E_FAIL for one without a source, a height or a width.
HRESULT ReadImage(IQelImageReference* reference, SQelAvTrackImage& image) {
  HRESULT hr = TextProperty(reference, QelImageReferenceProp_Source, image.source);
  if (hr >= 0) hr = NumberProperty(reference, QelImageReferenceProp_Height, image.height);
  if (hr >= 0) hr = NumberProperty(reference, QelImageReferenceProp_Width, image.width);
  if (hr < 0) return hr;
  if (image.source.empty() || image.height == 0 || image.width == 0) return E_FAIL;
  VARIANT labels;
  DwemVarInit(&labels);
  hr = reference->get_Property(QelImageReferenceProp_Labels, &labels);
  if (hr >= 0) {
    // Labels are copied out as text, so image keeps nothing that points into the variant cleared
    // below. The lambda returns the conversion result to report a label that is not text.
    hr = QelForEachVariant(labels, [&image](const VARIANT& element) {
      std::u16string label;
      const HRESULT converted = QelVariantToText(element, label);
      if (converted >= 0) image.labels.push_back(std::move(label));
      return converted;
    });
  }
  DwemVarClear(&labels);
  return hr;
}

}  // namespace

TQelAvTrack::~TQelAvTrack() { ClearImages(); }

void TQelAvTrack::ClearImages() {
  for (IQelImageReference* image : m_images) {
    if (image) image->Release();
  }
  // The entries are raw pointers, so the list must be emptied once they are released; otherwise
  // the destructor would release them again.
  m_images.clear();
}

HRESULT TQelAvTrack::Create(TQelSession* session, IBuffer* data, TQelAvTrack** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto track = TQelPtr<TQelAvTrack>::Adopt(new TQelAvTrack());
  if (!track) return E_OUTOFMEMORY;
  HRESULT hr = track->Init(session);
  if (hr >= 0) hr = track->Load(data);
  if (hr < 0) return hr;
  *out = track.Detach();
  return hr;
}

HRESULT TQelAvTrack::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // This id yields the class pointer itself, not an interface pointer. The caller must receive it
  // as TQelAvTrack*, because the base subobjects can lie at other addresses.
  if (iid == IID_TQelAvTrack) {
    AddRef();
    *out = this;
    return S_OK;
  }
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelAvTrack) return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IQelAvTrack*>(this);
  return S_OK;
}

HRESULT TQelAvTrack::Load(IBuffer* data) {
  if (!data) return E_POINTER;
  int32_t total = 0;
  if (data->GetTotalBytes(&total) < 0) return E_UNEXPECTED;
  // S_FALSE is a success code, so Create still returns the object: an item without data becomes an
  // empty track.
  if (total == 0) return S_FALSE;
  try {
    std::string bytes(static_cast<size_t>(total), '\0');
    // Rewinds first, so the whole document is read wherever an earlier reader left the position.
    if (data->SetPosition(0) < 0 ||
        data->GetBlock(total, reinterpret_cast<uint8_t*>(bytes.data())) < 0) {
      return E_UNEXPECTED;
    }
    SQelAvTrackDocument document;
    const HRESULT hr = QelReadAvTrack(bytes.data(), bytes.size(), document);
    if (hr < 0) return hr;
    // Load adds to the current contents: with title "A" already held, a document titled "B" gives
    // "AB", and its images follow those present. On the new object in Create this equals the
    // document itself.
    m_title += document.title;
    m_uri += document.uri;
    for (SQelAvTrackImage& part : document.images) {
      TQelImageReference* image = nullptr;
      const HRESULT made = TQelImageReference::Create(&image);
      if (made < 0) return made;
      image->Set(std::move(part.source), part.height, part.width, std::move(part.labels));
      // The list takes over the reference from Create; ClearImages gives it back.
      m_images.push_back(image);
    }
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT TQelAvTrack::Dump(IBuffer* buffer) {
  if (!buffer) return E_POINTER;
  if (m_title.empty()) return E_FAIL;
  try {
    SQelAvTrackDocument document{m_title, m_uri, {}};
    for (IQelImageReference* image : m_images) {
      if (!image) continue;
      document.images.emplace_back();
      const HRESULT hr = ReadImage(image, document.images.back());
      if (hr < 0) return hr;
    }
    int32_t written = 0;
    // The buffer is first touched here, after every image has been read, so an incomplete image
    // leaves it unchanged.
    return buffer->PutUtf8StringData(QelWriteAvTrack(document).c_str(), &written) < 0
               ? E_OUTOFMEMORY
               : S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT TQelAvTrack::get_Property(QelAvTrackProp id, VARIANT* out) {
  if (!out) return E_POINTER;
  // Overwrites the variant without freeing it, so a caller reusing one that still owns a value
  // must clear it first.
  DwemVarInit(out);
  switch (id) {
    case QelAvTrackProp_Title:
      return QelTextToVariant(m_title, out);
    case QelAvTrackProp_Uri:
      return QelTextToVariant(m_uri, out);
    case QelAvTrackProp_Images: {
      // Null entries are dropped before the array is sized: a list of image, null, image gives two
      // elements at indexes 0 and 1. With no images the result is an empty array, not VT_EMPTY.
      std::vector<IQelImageReference*> present;
      for (IQelImageReference* image : m_images) {
        if (image) present.push_back(image);
      }
      SAFEARRAYBOUND bound = {static_cast<uint32_t>(present.size()), 0};
      SAFEARRAY* array = DwemSafeArrayCreate(VT_VARIANT, 1, &bound);
      if (!array) return E_OUTOFMEMORY;
      for (int32_t i = 0; i < static_cast<int32_t>(present.size()); ++i) {
        // Borrows the pointer from m_images and is therefore never cleared; clearing it would
        // release a reference the list still owns.
        VARIANT element;
        element.vt = VT_DISPATCH;
        element.pdispVal = present[static_cast<size_t>(i)];
        const HRESULT hr = DwemSafeArrayPutElement(array, &i, &element);  // copies a reference
        if (hr < 0) {
          DwemSafeArrayDestroy(array);
          return hr;
        }
      }
      out->vt = VT_ARRAY | VT_VARIANT;
      out->parray = array;
      return S_OK;
    }
  }
  return E_INVALIDARG;
}

HRESULT TQelAvTrack::put_Property(QelAvTrackProp id, VARIANT value) {
  switch (id) {
    case QelAvTrackProp_Title:
    case QelAvTrackProp_Uri: {
      std::u16string& field = id == QelAvTrackProp_Title ? m_title : m_uri;
      // The old text goes before the conversion, so a value that cannot be read as text leaves the
      // field empty. For the title, Dump then returns E_FAIL.
      field.clear();
      std::u16string text;
      const HRESULT hr = QelVariantToText(value, text);
      if (hr >= 0) field = std::move(text);
      return hr;
    }
    case QelAvTrackProp_Images:
      // The old list is released before the new elements are checked, and a refused element does
      // not bring it back. Images the host read earlier and now passes in again survive, because
      // its array holds its own references.
      ClearImages();
      return QelForEachVariant(value, [this](const VARIANT& element) { return AppendImage(element); });
  }
  return E_INVALIDARG;
}

// An element of a new image list: an image reference, or an empty entry for a null
// object, VT_EMPTY or the number 0.
HRESULT TQelAvTrack::AppendImage(const VARIANT& element) {
  IQelImageReference* image = nullptr;
  if (element.vt == VT_DISPATCH || element.vt == VT_UNKNOWN) {
    IUnknown* object = element.vt == VT_DISPATCH ? element.pdispVal : element.punkVal;
    if (object) {
      const HRESULT hr = object->QueryInterface(IID_IQelImageReference,
                                                reinterpret_cast<void**>(&image));
      if (hr < 0) return hr;
    }
  } else if (element.vt != VT_EMPTY) {
    uint32_t number = 1;
    // Only a value that converts to 0 passes, leaving image null for an empty entry; one that
    // converts to 5 gives E_INVALIDARG.
    if (QelVariantToUInt(element, number) < 0 || number != 0) return E_INVALIDARG;
  }
  try {
    m_images.push_back(image);
  } catch (const std::bad_alloc&) {
    // The reference from QueryInterface has no owner until push_back succeeds, so it is given back
    // here.
    if (image) image->Release();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace QELOS
