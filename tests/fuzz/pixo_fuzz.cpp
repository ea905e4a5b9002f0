// libFuzzer target: buddy-art data from peers. An even first byte makes the rest an
// emoticon-set archive (the manifest is read, then every emoticon's and the palette's
// data, keys and link); an odd one makes it an avtrack document, which is read, written
// and read again: the second reading must give the same document (when the first is
// one that can be written).
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "client/pixo/qel_avtrack_document.h"
#include "client/pixo/qel_emoticon_set.h"
#include "client/markup/qel_markup_text.h"
#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "runtime/alloc_string.h"

namespace {

void Archive(const uint8_t* data, size_t size) {
  KVET::CComPtr<IBuffer> archive;
  DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&archive));
  if (!archive) abort();
  archive->PutBlock(static_cast<int32_t>(size), data);
  QELOS::TQelEmoticonSet* set = nullptr;
  if (QELOS::TQelEmoticonSet::Create(u"AQID", archive, &set) < 0) return;
  VARIANT value;
  DwemVarInit(&value);
  for (int id = 0; id < 4; ++id) {
    set->get_Property(static_cast<QelEmoticonSetProp>(id), &value);
    DwemVarClear(&value);
  }
  int32_t count = 0;
  set->get_Count(&count);
  for (int32_t i = 0; i < count; ++i) {
    IQelEmoticon* emoticon = nullptr;
    if (set->GetEmoticonByIndex(i, &emoticon) < 0) abort();
    for (int id = 0; id < 6; ++id) {
      emoticon->get_Property(static_cast<QelEmoticonProp>(id), &value);
      DwemVarClear(&value);
    }
    emoticon->Release();
  }
  set->Release();
}

bool Writable(const QELOS::SQelAvTrackDocument& document) {
  if (document.title.empty()) return false;
  for (const QELOS::SQelAvTrackImage& image : document.images) {
    if (image.source.empty() || image.height == 0 || image.width == 0) return false;
  }
  return true;
}

bool Same(const QELOS::SQelAvTrackDocument& a, const QELOS::SQelAvTrackDocument& b) {
  if (a.title != b.title || a.uri != b.uri || a.images.size() != b.images.size()) return false;
  for (size_t i = 0; i < a.images.size(); ++i) {
    const QELOS::SQelAvTrackImage& x = a.images[i];
    const QELOS::SQelAvTrackImage& y = b.images[i];
    if (x.source != y.source || x.height != y.height || x.width != y.width ||
        x.labels != y.labels) {
      return false;
    }
  }
  return true;
}

// Characters XML cannot carry, text the reader changes (line ends, blanks in attribute
// values, commas inside labels) and images without labels (an image element without
// text makes no image) make no round trip; such documents are only read.
bool RoundTrips(const QELOS::SQelAvTrackDocument& document) {
  const auto plain = [](const std::u16string& text) {
    for (char16_t c : text) {
      if (!QELOS::QelIsXmlChar(c) || c == u'\r') return false;
    }
    return true;
  };
  if (!plain(document.title) || !plain(document.uri)) return false;
  for (const QELOS::SQelAvTrackImage& image : document.images) {
    if (!plain(image.source) || image.labels.empty() ||
        image.source.find_first_of(u"\t\n") != std::u16string::npos) {
      return false;
    }
    for (const std::u16string& label : image.labels) {
      if (!plain(label) || label.find(u',') != std::u16string::npos) return false;
    }
  }
  return true;
}

void AvTrack(const uint8_t* data, size_t size) {
  QELOS::SQelAvTrackDocument first;
  if (QELOS::QelReadAvTrack(reinterpret_cast<const char*>(data), size, first) < 0) return;
  if (!Writable(first) || !RoundTrips(first)) return;
  const std::string written = QELOS::QelToUtf8(QELOS::QelWriteAvTrack(first));
  QELOS::SQelAvTrackDocument second;
  if (QELOS::QelReadAvTrack(written.data(), written.size(), second) < 0 || !Same(first, second)) {
    fprintf(stderr, "pixo_fuzz: the written avtrack document reads differently\n");
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 256 * 1024) return 0;
  if ((data[0] & 1) == 0) {
    Archive(data + 1, size - 1);
  } else {
    AvTrack(data + 1, size - 1);
  }
  return 0;
}
