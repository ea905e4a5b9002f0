// TQelEmoticon: one emoticon of a set: its key texts, description and image file in
// the set's archive (IQelEmoticon).
// Ownership: the emoticon holds the archive strongly; outputs belong to the caller.
// Threads: the session's thread.
#ifndef CLIENT_PIXO_QEL_EMOTICON_H
#define CLIENT_PIXO_QEL_EMOTICON_H

#include <string>
#include <vector>

#include "client/session/qel_object.h"
#include "interfaces/net_buffer.h"
#include "interfaces/qel_pixo.h"

namespace QELOS {

class TQelEmoticon : public TQelNoDispatch<IQelEmoticon>, public TQelRefCounted {
 public:
  static HRESULT Create(const char16_t* setId, TQelEmoticon** out);
  // The buddy-art link of the emoticon with keyText in the set setId (a Base64 id).
  static std::u16string GetPixoUrl(const char16_t* setId, const char16_t* keyText);

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  HRESULT get_Data(VARIANT* out) override;
  HRESULT get_Text(BSTR* out) override;
  HRESULT get_Property(QelEmoticonProp id, VARIANT* out) override;

  HRESULT get_Description(BSTR* out);
  bool HasKey(const char16_t* text) const;

  void SetArchive(IBuffer* archive) { m_archive.Assign(archive); }
  void SetFileName(std::string utf8) { m_fileName = std::move(utf8); }
  void AddKey(std::u16string key) { m_keys.push_back(std::move(key)); }
  void SetDescription(std::u16string text) { m_description = std::move(text); }
  const std::u16string& Description() const { return m_description; }

 private:
  TQelEmoticon() = default;

  TQelPtr<IBuffer> m_archive;
  std::vector<std::u16string> m_keys;
  std::u16string m_description;
  std::string m_fileName;  // the image's entry in the archive, UTF-8
  std::u16string m_setId;
};

}  // namespace QELOS

#endif  // CLIENT_PIXO_QEL_EMOTICON_H
