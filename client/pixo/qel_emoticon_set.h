// TQelEmoticonSet: the emoticon set a type-1024 buddy-art item carries (IQelEmoticonSet):
// a zip archive whose "manifest.xml" names the set and lists its emoticons.
// Ownership: the set holds the archive and its emoticons strongly; outputs belong to the
// caller. Threads: the session's thread.
#ifndef CLIENT_PIXO_QEL_EMOTICON_SET_H
#define CLIENT_PIXO_QEL_EMOTICON_SET_H

#include <string>
#include <vector>

#include "client/pixo/qel_emoticon.h"

namespace QELOS {

class TQelEmoticonSet : public TQelNoDispatch<IQelEmoticonSet>, public TQelRefCounted {
 public:
  // Reads the manifest of archive: E_POINTER for null arguments, E_FAIL for an archive
  // that cannot be read or has no manifest (or one above 64 KiB). A malformed manifest
  // gives a set with what was read before the error.
  static HRESULT Create(const char16_t* setId, IBuffer* archive, TQelEmoticonSet** out);
  // The bytes of one archive file as VT_ARRAY|VT_UI1 (images above 1 MiB are refused):
  // E_POINTER, E_FAIL (and an empty VARIANT) when it cannot be read.
  static HRESULT GetEmoticonData(IBuffer* archive, const char16_t* fileName, VARIANT* out);
  static HRESULT GetEmoticonData(IBuffer* archive, const std::string& utf8Name, VARIANT* out);

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  HRESULT get_Property(QelEmoticonSetProp id, VARIANT* out) override;
  HRESULT get_Count(int32_t* out) override;
  HRESULT GetEmoticonByIndex(int32_t index, IQelEmoticon** out) override;
  HRESULT GetEmoticonByText(const char16_t* text, IQelEmoticon** out) override;

 private:
  class TManifestReader;
  TQelEmoticonSet() = default;
  ~TQelEmoticonSet() override;

  std::u16string m_name;
  std::u16string m_description;
  std::string m_paletteIcon;  // UTF-8 entry name
  TQelPtr<IBuffer> m_archive;
  std::vector<TQelEmoticon*> m_emoticons;  // one reference each
};

}  // namespace QELOS

#endif  // CLIENT_PIXO_QEL_EMOTICON_SET_H
