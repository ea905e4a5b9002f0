// TQelDimEmbedsInfo: the objects embedded in one direct IM: one record {embed id, file
// name} per IMG tag of the IM's text, in text order, with the IM whose streams hold the
// objects' bytes. IQelDimConversation: what the embed stream servers need of the
// direct-IM conversation that owns them.
//
// File names come from peers: directory separators become '_', control characters
// and leading dots are dropped. An IM may carry at most kMaxEmbeds objects.
//
// Ownership: holds the IM with a reference; strings handed out are new BSTRs for the
// caller. Threads: the session's thread.
#ifndef CLIENT_CONVERSATIONS_QEL_DIM_EMBEDS_INFO_H
#define CLIENT_CONVERSATIONS_QEL_DIM_EMBEDS_INFO_H

#include <string>
#include <vector>

#include "client/conversations/qel_im.h"
#include "client/session/qel_object.h"

namespace QELOS {

// The direct-IM conversation as its embed servers see it (held raw by them).
class IQelDimConversation {
 public:
  // The conversation's host object, the second argument of the embed events (borrowed).
  virtual IDispatch* DimEventSource() = 0;
  // The server has ended: the conversation drops it (it may be released in this call,
  // so the server keeps a reference of its own while it calls). Failure: the server
  // was not held.
  virtual HRESULT UnregisterDimServer(IUnknown* server) = 0;

 protected:
  ~IQelDimConversation() = default;
};

class TQelDimEmbedsInfo final : public IUnknown, public TQelRefCounted {
 public:
  static constexpr int32_t kMaxEmbeds = 64;

  // E_POINTER for a null IM or out; E_FAIL for a text that cannot be read, an IMG
  // tag without '>' or ID, or more than kMaxEmbeds tags.
  static HRESULT Create(TQelIm* im, TQelDimEmbedsInfo** out);

  int32_t Count() const { return static_cast<int32_t>(m_records.size()); }
  // E_INVALIDARG for an index out of range (or an unknown id), E_POINTER for null out.
  HRESULT GetEmbedId(int32_t index, BSTR* out) const;
  HRESULT GetEmbedFileName(int32_t index, BSTR* out) const;
  HRESULT GetEmbedFileName(const char16_t* id, BSTR* out) const;
  HRESULT GetIndex(const char16_t* id, int32_t* out) const;
  // The length of the IM's stream under the id: E_FAIL when the IM has none.
  HRESULT GetEmbedLen(const char16_t* id, int64_t* out) const;
  HRESULT GetEmbedLen(int32_t index, int64_t* out) const;
  // The IM (borrowed).
  TQelIm* Im() const { return m_im.Get(); }
  // The id of a record (borrowed; valid while the object lives).
  const char16_t* IdAt(int32_t index) const {
    return m_records[static_cast<size_t>(index)].id.c_str();
  }

  // A peer's file name made safe for a local temporary file's display name.
  static std::u16string SafeFileName(const std::u16string& source);

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }

 private:
  struct SRecord {
    std::u16string id;
    std::u16string fileName;
  };
  TQelDimEmbedsInfo() = default;
  ~TQelDimEmbedsInfo() override = default;
  HRESULT Collect(const std::u16string& text);

  TQelPtr<TQelIm> m_im;
  std::vector<SRecord> m_records;
};

}  // namespace QELOS

#endif  // CLIENT_CONVERSATIONS_QEL_DIM_EMBEDS_INFO_H
