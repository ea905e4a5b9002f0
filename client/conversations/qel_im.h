// TQelIm: the host's view of one instant message (IQelIm) over one core message (IIm).
// It adds the text's conversions between the markups, properties by number, content
// flags, the segment count for a peer with segment limits, the disposition a host sets
// while the IM is sent or received, named byte streams for embedded objects and a
// serialised string form. Conversations make one per IM they send or deliver; hosts
// make theirs with IQelSession::CreateIm.
//
// A received IM's text is the peer's raw markup; GetConvertedText gives the checked
// forms. Threads: the session's thread; no locks. Ownership as in interfaces/qel_im.h;
// the object holds its core message and its streams until it goes.
#ifndef CLIENT_CONVERSATIONS_QEL_IM_H
#define CLIENT_CONVERSATIONS_QEL_IM_H

#include <list>
#include <string>

#include "client/session/qel_object.h"
#include "client/session/qel_session_subscriber.h"
#include "interfaces/messaging_im.h"
#include "interfaces/qel_im.h"
#include "runtime/bstr.h"

namespace QELOS {

class TQelUser;
class TQelStream;

extern const char16_t kTextPlainMimeType[];
extern const char16_t kTextHtmlMimeType[];
extern const char16_t kAppXhtmlMimeType[];
extern const char16_t kAppXhtmlDivMimeType[];
extern const char16_t kAppOctetStreamMimeType[];
// kTextZukRtfMimeType and kAppPkcs7MimeType come from interfaces/messaging_im.h.

// The XHTML document of a plain text: escaped, line ends as <br/>.
HRESULT PlainToXhtml(const char16_t* text, QUIB::TBstr* out);

// Expands the away-message macros of an IM (see ExpandAutoresponseMacros of
// client/session/qel_helpers.h) in its XHTML form; when one was replaced the IM becomes
// that XHTML. 0 replaced, 1 none (IM unchanged), E_POINTER for null, conversion failures.
HRESULT ExpandAutoresponseMacros(IQelIm* im, const QUIB::TBstr& name);

class TQelIm : public TQelNoDispatch<IQelIm>,
               public IQelStreamListener,
               public TQelSessionSubscriber,
               public TQelRefCounted {
 public:
  // A new IM of the session over coreIm (required; E_POINTER when null); the older
  // rich-text type name is rewritten.
  static HRESULT Create(TQelSession* session, IIm* coreIm, TQelIm** out);
  // The IM object behind an interface of this library, with a reference; E_NOINTERFACE
  // for another implementation, E_POINTER for null.
  static HRESULT FromUnknown(IUnknown* object, TQelIm** out);

  // The core message with a reference: E_POINTER, E_FAIL without one.
  HRESULT get_Im(IIm** out);
  IIm* CoreIm() const { return m_im.Get(); }
  // Predicates: 0 yes, 1 no. IsEmpty and IsSegmented may also fail.
  HRESULT IsEmpty();
  HRESULT IsText();
  HRESULT IsSegmented();
  HRESULT Disposition() const { return m_disposition; }
  void SetVerified(bool verified) { m_verified = verified; }
  bool DoNotSend() const { return m_doNotSend; }
  void LockText() { m_textLocked = true; }
  void UnlockText() { m_textLocked = false; }
  HRESULT GetFlags(unsigned* out);
  HRESULT SetFlags(unsigned flags);
  HRESULT GetContentFlags(unsigned* out);
  // Segments for peer (null: no segment limits); see the property 4 and 5 values.
  HRESULT Segment(TQelUser* peer);
  // 1 for null, else the first difference of flags, type and text; 0 when equal.
  int32_t Compare(TQelIm* other);
  HRESULT Clone(TQelIm** out);
  HRESULT Dump(BSTR* out);
  HRESULT Load(const char16_t* text);
  // The stored stream itself / its size: E_POINTER; E_FAIL for an unknown id.
  HRESULT GetStreamNoCopy(const char16_t* id, IQelStream** out);
  HRESULT GetStreamLen(const char16_t* id, int64_t* out);
  // A temporary-file stream under id; E_FAIL when id is taken.
  HRESULT CreateStream(const char16_t* id, int64_t length, const char16_t* name);
  // Couples a host stream with the stream stored under id and listens to it; data
  // flows from the stored stream into target / from source into the stored stream.
  HRESULT AttachWriteStream(const char16_t* id, TQelStream* target);
  HRESULT AttachReadStream(const char16_t* id, TQelStream* source);

  // IUnknown
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }
  // IQelIm
  HRESULT get_Text(BSTR* out) override;
  HRESULT put_Text(const char16_t* text) override;
  HRESULT get_Property(QelImProp id, VARIANT* out) override;
  HRESULT put_Property(QelImProp id, VARIANT value) override;
  HRESULT GetConvertedText(const char16_t* mimeType, BSTR* out) override;
  HRESULT ConvertToMimeType(const char16_t* mimeType) override;
  HRESULT GetStream(const char16_t* id, IQelStream** out) override;
  HRESULT SetStream(const char16_t* id, IQelStream* stream) override;
  // IQelStreamListener
  HRESULT OnDataAvailable(IQelStream* stream) override;
  HRESULT OnReadyForData(IQelStream* stream) override;
  HRESULT OnClosed(IQelStream* stream, int32_t result) override;

 private:
  struct SStreamEntry {
    std::u16string id;
    TQelPtr<IStream> stream;
  };
  struct SAttachment {
    TQelPtr<IQelStream> host;
    TQelPtr<IStream> stored;
  };

  TQelIm() = default;
  ~TQelIm() override = default;
  // Host streams keep their listener raw: the IM stops listening before it goes.
  void FinalRelease() override;
  QUIB::TBstr MimeType() const;
  QUIB::TBstr Text() const;
  QUIB::TBstr CookieHex() const;
  HRESULT Convert(const QUIB::TBstr& from, const QUIB::TBstr& text, const char16_t* target,
                  QUIB::TBstr* out);
  HRESULT GetCoreFlags(ImFlags* out);
  SStreamEntry* FindStream(const char16_t* id);
  IStream* FindAttached(IQelStream* host);
  HRESULT Attach(const char16_t* id, TQelStream* host);
  HRESULT PutConverted(QelImProp id, const VARIANT& value);
  // The IM's buddy-art item of a type as an item object (VT_DISPATCH); the core's
  // failure (E_FAIL when the IM has none).
  HRESULT GetPixoProperty(int32_t type, VARIANT* out);

  TQelPtr<IIm> m_im;
  bool m_doNotSend = false;
  bool m_textLocked = false;
  bool m_verified = false;
  int32_t m_segmentCount = -1;
  int32_t m_bytesLeft = -1;
  uint32_t m_allowedContent = QelImContent_Images;
  HRESULT m_disposition = S_OK;
  std::list<SStreamEntry> m_streams;
  std::list<SAttachment> m_attachments;
};

}  // namespace QELOS

#endif  // CLIENT_CONVERSATIONS_QEL_IM_H
