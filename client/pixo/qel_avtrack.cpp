#include "client/pixo/qel_avtrack.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "client/markup/qel_markup_text.h"
#include "client/pixo/qel_variant_values.h"
#include "interfaces/dwem_api.h"
#include "runtime/mem_stream.h"
#include "runtime/xml_parser.h"

namespace QELOS {

const char16_t kQelAvTrackNamespace[] = u"http://www.zuk.example/avtrack";

namespace {

uint32_t Number(const char* text) {
  if (!text) return 0;
  const unsigned long long value = strtoull(text, nullptr, 10);
  return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// The labels of an image's text: split at ',', trimmed, empty ones dropped.
std::vector<std::u16string> Labels(const std::u16string& text) {
  std::vector<std::u16string> labels;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(u',', start);
    if (end == std::u16string::npos) end = text.size();
    size_t first = start;
    size_t last = end;
    while (first < last && IsBlank(text[first])) ++first;
    while (last > first && IsBlank(text[last - 1])) --last;
    if (last > first) labels.push_back(text.substr(first, last - first));
    start = end + 1;
  }
  return labels;
}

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

void AppendNumber(std::u16string& out, uint32_t value) {
  const std::string digits = std::to_string(value);
  out.append(digits.begin(), digits.end());
}

// One image element, or E_FAIL for a reference that is not valid.
HRESULT WriteImage(IQelImageReference* reference, std::u16string& out) {
  std::u16string source;
  uint32_t height = 0;
  uint32_t width = 0;
  HRESULT hr = TextProperty(reference, QelImageReferenceProp_Source, source);
  if (hr >= 0) hr = NumberProperty(reference, QelImageReferenceProp_Height, height);
  if (hr >= 0) hr = NumberProperty(reference, QelImageReferenceProp_Width, width);
  if (hr < 0) return hr;
  if (source.empty() || height == 0 || width == 0) return E_FAIL;
  VARIANT labels;
  DwemVarInit(&labels);
  hr = reference->get_Property(QelImageReferenceProp_Labels, &labels);
  if (hr < 0) return hr;
  out += u"<img src=\"";
  QelAppendEscaped(out, source);
  out += u"\" width=\"";
  AppendNumber(out, width);
  out += u"\" height=\"";
  AppendNumber(out, height);
  out += u"\">";
  bool first = true;
  hr = QelForEachVariant(labels, [&](const VARIANT& element) {
    std::u16string label;
    const HRESULT converted = QelVariantToText(element, label);
    if (converted < 0) return converted;
    if (!first) out += u", ";
    first = false;
    QelAppendEscaped(out, label);
    return S_OK;
  });
  DwemVarClear(&labels);
  out += u"</img>";
  return hr;
}

}  // namespace

// The document's events; character data is gathered between tags (the parser may hand
// one text over in pieces) and then belongs to the state of the last start tag.
class TQelAvTrack::TReader : public QUIB::TXmlParser {
 public:
  TReader(QUIB::TStream& stream, TQelAvTrack& track) : QUIB::TXmlParser(stream), m_track(track) {}
  HRESULT Result() const { return m_result; }
  void Finish() { Flush(); }

 protected:
  void OnStartElement(const char*, const char* name,
                      const QUIB::TXmlAttributes& attributes) override {
    Flush();
    if (strcmp(name, "avtrack") == 0) {
      m_state = 1;
    } else if (strcmp(name, "title") == 0) {
      m_state = 3;
    } else if (strcmp(name, "uri") == 0) {
      m_state = 4;
    } else if (strcmp(name, "img") == 0) {
      m_state = 2;
      m_height = Number(attributes.GetValue(nullptr, "height"));
      m_width = Number(attributes.GetValue(nullptr, "width"));
      const char* source = attributes.GetValue(nullptr, "src");
      m_source = source ? QelFromUtf8(source, strlen(source)) : std::u16string();
    } else {
      m_state = 0;
    }
  }
  void OnEndElement(const char*, const char*) override { Flush(); }
  void OnCharacterData(const char* data, int len) override {
    m_text += QelFromUtf8(data, static_cast<size_t>(len));
  }

 private:
  void Flush() {
    if (m_text.empty()) return;
    if (m_state == 3) {
      m_track.m_title += m_text;
    } else if (m_state == 4) {
      m_track.m_uri += m_text;
    } else if (m_state == 2) {
      TQelImageReference* reference = nullptr;
      m_result = TQelImageReference::Create(&reference);
      if (reference) {
        reference->Set(m_source, m_height, m_width, Labels(m_text));
        m_track.m_images.push_back(reference);
      }
      if (m_result < 0) Stop();
    } else {
      m_result = S_FALSE;
    }
    m_text.clear();
  }

  TQelAvTrack& m_track;
  HRESULT m_result = S_FALSE;
  int m_state = 0;
  uint32_t m_height = 0;
  uint32_t m_width = 0;
  std::u16string m_source;
  std::u16string m_text;
};

TQelAvTrack::~TQelAvTrack() { ClearImages(); }

void TQelAvTrack::ClearImages() {
  for (IQelImageReference* image : m_images) {
    if (image) image->Release();
  }
  m_images.clear();
}

HRESULT TQelAvTrack::Create(TQelSession* session, IBuffer* data, TQelAvTrack** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TQelPtr<TQelAvTrack> track(new TQelAvTrack());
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
  if (total == 0) return S_FALSE;
  try {
    std::string bytes(static_cast<size_t>(total), '\0');
    if (data->SetPosition(0) < 0 ||
        data->GetBlock(total, reinterpret_cast<uint8_t*>(bytes.data())) < 0) {
      return E_UNEXPECTED;
    }
    QUIB::TMemStream stream(bytes.data(), total);
    TReader reader(stream, *this);
    if (!reader.Go()) return E_UNEXPECTED;
    reader.Finish();
    return reader.Result() < 0 ? E_UNEXPECTED : reader.Result();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT TQelAvTrack::Dump(IBuffer* buffer) {
  if (!buffer) return E_POINTER;
  if (m_title.empty()) return E_FAIL;
  try {
    std::u16string document = u"<?xml version=\"1.0\"?><avtrack xmlns='";
    document += kQelAvTrackNamespace;
    document += u"'><title>";
    QelAppendEscaped(document, m_title);
    document += u"</title>";
    if (!m_uri.empty()) {
      document += u"<uri>";
      QelAppendEscaped(document, m_uri);
      document += u"</uri>";
    }
    for (IQelImageReference* image : m_images) {
      if (!image) continue;
      const HRESULT hr = WriteImage(image, document);
      if (hr < 0) return hr;
    }
    document += u"</avtrack>";
    int32_t written = 0;
    return buffer->PutUtf8StringData(document.c_str(), &written) < 0 ? E_OUTOFMEMORY : S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT TQelAvTrack::get_Property(QelAvTrackProp id, VARIANT* out) {
  if (!out) return E_POINTER;
  DwemVarInit(out);
  switch (id) {
    case QelAvTrackProp_Title:
      return QelTextToVariant(m_title, out);
    case QelAvTrackProp_Uri:
      return QelTextToVariant(m_uri, out);
    case QelAvTrackProp_Images: {
      std::vector<IQelImageReference*> present;
      for (IQelImageReference* image : m_images) {
        if (image) present.push_back(image);
      }
      SAFEARRAYBOUND bound = {static_cast<uint32_t>(present.size()), 0};
      SAFEARRAY* array = DwemSafeArrayCreate(VT_VARIANT, 1, &bound);
      if (!array) return E_OUTOFMEMORY;
      for (int32_t i = 0; i < static_cast<int32_t>(present.size()); ++i) {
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
      field.clear();
      std::u16string text;
      const HRESULT hr = QelVariantToText(value, text);
      if (hr >= 0) field = std::move(text);
      return hr;
    }
    case QelAvTrackProp_Images:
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
    if (QelVariantToUInt(element, number) < 0 || number != 0) return E_INVALIDARG;
  }
  try {
    m_images.push_back(image);
  } catch (const std::bad_alloc&) {
    if (image) image->Release();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace QELOS
