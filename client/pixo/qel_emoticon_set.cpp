/*
 * Builds an emoticon set from a zip archive and answers queries about it. Create reads
 * manifest.xml and runs TManifestReader over it, which fills the set's description, palette icon
 * name and list of emoticons. Images are not unpacked at that point: the set and its emoticons
 * keep the archive and entry names, and GetEmoticonData unpacks an entry when it is asked for.
 * References to the emoticons pass from the reader to the set, which releases them in its
 * destructor.
 */
#include "client/pixo/qel_emoticon_set.h"

#include <string.h>

#include <new>

#include "client/markup/qel_markup_text.h"
#include "client/pixo/qel_emoticon_archive.h"
#include "client/io/qel_stream_on_safe_array.h"
#include "interfaces/dwem_api.h"
#include "runtime/alloc_string.h"
#include "runtime/mem_stream.h"
#include "runtime/xml_parser.h"

namespace QELOS {
namespace {

std::u16string Utf16(const char* utf8) {
  return utf8 ? QelFromUtf8(utf8, strlen(utf8)) : std::u16string();
}

// Ignores case, so element names and the TYPE and LANG values match in either case. Attribute
// names do not go through this comparison.
bool Is(const char* name, const char* expected) { return strcasecmp(name, expected) == 0; }

// Empty input gives an array of no elements, not an error; the copy is then left out.
HRESULT ByteArray(const std::string& bytes, VARIANT* out) {
  SAFEARRAYBOUND bound = {static_cast<uint32_t>(bytes.size()), 0};
  SAFEARRAY* array = DwemSafeArrayCreate(VT_UI1, 1, &bound);
  if (!array) return E_OUTOFMEMORY;
  void* data = nullptr;
  if (!bytes.empty() && DwemSafeArrayAccessData(array, &data) >= 0) {
    memcpy(data, bytes.data(), bytes.size());
    DwemSafeArrayUnaccessData(array);
  }
  out->vt = VT_ARRAY | VT_UI1;
  out->parray = array;
  return S_OK;
}

}  // namespace

// Reads the manifest's events into the set; elements in places the format does not give
// them are skipped with all they contain.
class TQelEmoticonSet::TManifestReader : public QUIB::TXmlParser {
 public:
  TManifestReader(QUIB::TStream& stream, TQelEmoticonSet& set)
      : QUIB::TXmlParser(stream), m_set(set) {}
  // A record still open when parsing stops early never reached the set, so its reference is
  // dropped here.
  ~TManifestReader() override {
    if (m_emoticon) m_emoticon->Release();
  }

 protected:
  void OnStartElement(const char*, const char* name,
                      const QUIB::TXmlAttributes& attributes) override {
    // Counts nesting inside a skipped element. For <X><Y/></X> the depth goes 1, 2, 1, 0, so
    // reading resumes exactly after </X>. While it is above zero no name is looked at, so a KEY
    // inside a skipped element has no effect.
    if (m_skipDepth > 0) {
      ++m_skipDepth;
    } else if (m_emoticon) {
      if (Is(name, "KEY")) {
        const std::u16string key = Utf16(attributes.GetValue(nullptr, "TEXT"));
        if (!key.empty()) m_emoticon->AddKey(key);
      } else if (Is(name, "NAME")) {
        // The text is copied out, updated and stored back, as the emoticon offers it only as a
        // const reference. ApplyName needs the earlier value to decide whether to replace it.
        std::u16string description = m_emoticon->Description();
        ApplyName(attributes, description);
        m_emoticon->SetDescription(description);
      } else {
        m_skipDepth = 1;
      }
    } else if (m_inSet) {
      StartInSet(name, attributes);
    } else if (Is(name, "RESSET") && TypeIs(attributes, "SMILEYSET")) {
      m_inSet = true;
    } else if (!Is(name, "DOCUMENT")) {
      m_skipDepth = 1;
    }
  }

  void OnEndElement(const char*, const char* name) override {
    if (m_skipDepth > 0) {
      --m_skipDepth;
    } else if (m_emoticon && Is(name, "RESREC")) {
      // The pointer is cleared only after push_back, so if the list cannot grow the reader still
      // owns the reference.
      m_set.m_emoticons.push_back(m_emoticon);  // the reference moves to the set
      m_emoticon = nullptr;
    } else if (m_inSet && !m_emoticon && Is(name, "RESSET")) {
      m_inSet = false;
    }
  }

 private:
  // Handles the direct content of the set. A RESREC is accepted only with type SMILEY and a
  // non-empty FILE; otherwise it is skipped along with its keys and names.
  void StartInSet(const char* name, const QUIB::TXmlAttributes& attributes) {
    const char* file = attributes.GetValue(nullptr, "FILE");
    if (Is(name, "RESREC") && TypeIs(attributes, "SMILEY") && file && *file) {
      TQelEmoticon* emoticon = nullptr;
      if (TQelEmoticon::Create(m_set.m_name.c_str(), &emoticon) < 0) {
        // m_emoticon is still null here, so the destructor has nothing to release.
        Stop();
        return;
      }
      // Each emoticon gets its own hold on the archive and can therefore deliver its image after
      // the set is gone.
      emoticon->SetArchive(m_set.m_archive.Get());
      emoticon->SetFileName(file);
      m_emoticon = emoticon;
    } else if (Is(name, "NAME")) {
      ApplyName(attributes, m_set.m_description);
    } else if (Is(name, "PALETTE_ICON")) {
      const char* icon = attributes.GetValue(nullptr, "FILE");
      // A later PALETTE_ICON replaces an earlier one, and one without FILE clears the name.
      m_set.m_paletteIcon = icon ? icon : "";
    } else {
      m_skipDepth = 1;
    }
  }

  // A missing TYPE counts as a mismatch.
  static bool TypeIs(const QUIB::TXmlAttributes& attributes, const char* type) {
    const char* value = attributes.GetValue(nullptr, "TYPE");
    return value && Is(value, type);
  }

  // An English name wins; otherwise the first one counts.
  static void ApplyName(const QUIB::TXmlAttributes& attributes, std::u16string& description) {
    // With names FR "Rire", EN "Laugh" and DE "Lachen" in that order, the description becomes
    // "Rire", then "Laugh", and stays so. An empty TEXT changes nothing, even when marked EN.
    const std::u16string text = Utf16(attributes.GetValue(nullptr, "TEXT"));
    const char* lang = attributes.GetValue(nullptr, "LANG");
    if (text.empty()) return;
    if (description.empty() || (lang && Is(lang, "EN"))) description = text;
  }

  TQelEmoticonSet& m_set;
  int m_skipDepth = 0;
  bool m_inSet = false;
  TQelEmoticon* m_emoticon = nullptr;  // the record being read, one reference
};

// Gives up only the set's own references; an emoticon a caller still holds lives on.
TQelEmoticonSet::~TQelEmoticonSet() {
  for (TQelEmoticon* emoticon : m_emoticons) emoticon->Release();
}

HRESULT TQelEmoticonSet::Create(const char16_t* setId, IBuffer* archive, TQelEmoticonSet** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!setId || !archive) return E_POINTER;
  // The smart pointer owns the set until Detach, so each early return below destroys the
  // half-built set while *out stays null.
  auto set = TQelPtr<TQelEmoticonSet>::Adopt(new TQelEmoticonSet());
  if (!set) return E_OUTOFMEMORY;
  try {
    // The name and archive must be in place before the manifest is parsed, because StartInSet
    // hands both to every emoticon it creates.
    set->m_name = setId;
    set->m_archive.Assign(archive);
    std::string manifest;
    const HRESULT hr = QelReadArchiveFile(archive, "manifest.xml", kQelMaxManifestBytes, manifest);
    if (hr < 0) return hr;
    QUIB::TMemStream stream(manifest.data(), static_cast<int>(manifest.size()));
    TManifestReader(stream, *set.Get()).Go();  // a parse error keeps what was read before it
  } catch (const std::bad_alloc&) {
    // Keeps a failed allocation from leaving as an exception; callers get an HRESULT instead.
    return E_OUTOFMEMORY;
  }
  *out = set.Detach();
  return S_OK;
}

HRESULT TQelEmoticonSet::GetEmoticonData(IBuffer* archive, const char16_t* fileName,
                                         VARIANT* out) {
  if (!fileName) return E_POINTER;
  return GetEmoticonData(archive, QelToUtf8(fileName), out);
}

// Clears out before reading, so a failed read leaves an empty VARIANT. Each call unpacks the entry
// anew, as nothing is cached.
HRESULT TQelEmoticonSet::GetEmoticonData(IBuffer* archive, const std::string& utf8Name,
                                         VARIANT* out) {
  if (!archive || !out) return E_POINTER;
  DwemVarClear(out);
  try {
    std::string bytes;
    const HRESULT hr = QelReadArchiveFile(archive, utf8Name, kQelMaxEmoticonImageBytes, bytes);
    return hr < 0 ? hr : ByteArray(bytes, out);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT TQelEmoticonSet::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IQelEmoticonSet) {
    return E_NOINTERFACE;
  }
  // The reference added here belongs to the caller, who must release it.
  AddRef();
  *out = static_cast<IQelEmoticonSet*>(this);
  return S_OK;
}

HRESULT TQelEmoticonSet::get_Property(QelEmoticonSetProp id, VARIANT* out) {
  if (!out) return E_POINTER;
  DwemVarClear(out);
  const std::u16string* text = nullptr;
  switch (id) {
    case QelEmoticonSetProp_Name:
      // An empty name is reported as not found, while an empty description is passed on as an
      // empty string.
      if (m_name.empty()) return QEL_E_NOT_FOUND;
      text = &m_name;
      break;
    case QelEmoticonSetProp_Description:
      text = &m_description;
      break;
    case QelEmoticonSetProp_PaletteIconData:
      return GetEmoticonData(m_archive.Get(), m_paletteIcon, out);
    case QelEmoticonSetProp_PaletteIconStream: {
      VARIANT data;
      DwemVarInit(&data);
      // The bytes go into a local VARIANT first, which is cleared below on success and failure
      // alike.
      HRESULT hr = GetEmoticonData(m_archive.Get(), m_paletteIcon, &data);
      if (hr >= 0) hr = TQelStreamOnSafeArray::CreateAndTransfer(data, out);
      DwemVarClear(&data);
      return hr;
    }
    default:
      return E_INVALIDARG;
  }
  // The name and description cases meet here; the type is set last, so a failed allocation leaves
  // out empty.
  out->bstrVal = QuibAllocStringLen(text->data(), static_cast<int32_t>(text->size()));
  if (!out->bstrVal) return E_OUTOFMEMORY;
  out->vt = VT_BSTR;
  return S_OK;
}

HRESULT TQelEmoticonSet::get_Count(int32_t* out) {
  if (!out) return E_POINTER;
  *out = static_cast<int32_t>(m_emoticons.size());
  return S_OK;
}

HRESULT TQelEmoticonSet::GetEmoticonByIndex(int32_t index, IQelEmoticon** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Valid indexes run from 0 to the count minus one, in manifest order; anything else gives
  // E_INVALIDARG and a null result.
  if (index < 0 || index >= static_cast<int32_t>(m_emoticons.size())) return E_INVALIDARG;
  *out = m_emoticons[static_cast<size_t>(index)];
  (*out)->AddRef();
  return S_OK;
}

HRESULT TQelEmoticonSet::GetEmoticonByText(const char16_t* text, IQelEmoticon** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!text) return E_POINTER;
  // Searches in manifest order, so when two emoticons share a key the earlier one is returned. The
  // match is exact, as HasKey compares it.
  for (TQelEmoticon* emoticon : m_emoticons) {
    if (emoticon->HasKey(text)) {
      *out = emoticon;
      emoticon->AddRef();
      return S_OK;
    }
  }
  return E_FAIL;
}

}  // namespace QELOS
