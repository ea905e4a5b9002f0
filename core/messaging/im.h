// ZOLT::TIm (CLSID_Im): the core library's instant message: text with its MIME type,
// language and subject, flags, cookie, time stamp, buddy-art items, subscriptions,
// fragment capabilities, a peer's buddy-icon descriptor and an optional segmentor.
// Answers IIm, IImInternal and IBufferable (forms 0 fragments, 1 TLVs, 2 MIME; the
// contract is in interfaces/messaging_im.h).
//
// Reading never trusts a peer's lengths: a fragment or header that claims more bytes
// than remain, or too few for its own fields, fails with E_FAIL.
//
// Threads: the thread that holds the message; no locks.
#ifndef CORE_MESSAGING_IM_H
#define CORE_MESSAGING_IM_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "core/net/pixo_list_wrapper.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_im.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TIm : public IImInternal,
            public IBufferable,
            public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
            public KVET::CComCoClass<TIm, &CLSID_Im> {
 public:
  KVET_BEGIN_COM_MAP(TIm)
  KVET_COM_INTERFACE_ENTRY2(IIm, IImInternal)
  KVET_COM_INTERFACE_ENTRY(IImInternal)
  KVET_COM_INTERFACE_ENTRY(IBufferable)
  KVET_END_COM_MAP()

  // The forms of IBufferable.
  static constexpr int32_t kFormFragments = 0;
  static constexpr int32_t kFormTlvs = 1;
  static constexpr int32_t kFormMime = 2;
  // Form 2 headers must end within this many bytes.
  static constexpr int32_t kMaxMimeHeaderBytes = 511;

  TIm();
  TIm(const TIm&) = delete;
  TIm& operator=(const TIm&) = delete;

  // IIm.
  HRESULT GetType(char16_t** out) override;
  HRESULT SetType(const char16_t* type) override;
  HRESULT GetText(char16_t** out) override;
  HRESULT SetText(const char16_t* text) override;
  HRESULT GetLanguage(char16_t** out) override;
  HRESULT SetLanguage(const char16_t* language) override;
  HRESULT GetFlags(ImFlags* out) override;
  HRESULT SetFlags(ImFlags flags) override;
  HRESULT GetBuddyIconDescription(BuddyIconDescription* out) override;
  HRESULT GetPixoItem(PixoItemType type, IPixoItem** out) override;
  HRESULT SetPixoItem(PixoItemType type, IPixoItem* item) override;
  HRESULT GetSubscriptions(uint32_t* out) override;
  HRESULT SetSubscriptions(uint32_t subscriptions) override;
  HRESULT GetQuilletCapabilities(IBuffer** out) override;
  HRESULT IsQuilletCapabilityPresent(int32_t capability) override;
  HRESULT SetQuilletCapabilities(IBuffer* capabilities) override;
  HRESULT GetTolvCookie(tagKemoCookie* out) override;
  HRESULT SetTolvCookie(const tagKemoCookie& cookie) override;
  HRESULT GetTimestamp(int32_t* out) override;
  HRESULT SetSegmentor(IImSegmentor* segmentor) override;
  HRESULT Clone(IIm** out) override;
  HRESULT GetSubject(char16_t** out) override;
  HRESULT SetSubject(const char16_t* subject) override;

  // IImInternal.
  HRESULT Init(const char16_t* text, const char16_t* language, ImFlags flags) override;
  HRESULT GetTypeCode(int32_t* out) override;
  HRESULT SetTypeCode(int32_t code) override;
  HRESULT SetBuddyIconDescription(const BuddyIconDescription* descriptor) override;
  HRESULT LoadTolvTlvs(ITlvBlock* block) override;
  HRESULT DumpTolvTlvs(IBuffer* buffer) override;
  HRESULT AdjustTimestamp(int32_t hostTime) override;

  // IBufferable: forms 0, 1 and 2; 1 for a null buffer, E_FAIL for another form.
  HRESULT Load(IBuffer* buffer, int32_t form) override;
  HRESULT Dump(IBuffer* buffer, int32_t form) override;

  // The wrapped buddy-art list with a reference (may be null).
  HRESULT GetAllPixoItems(IObjectList** out);

  // The content-type code of a type: 0 for empty or "text/x-zukrtf", 1 for
  // "application/pkcs7-mime" (case ignored), -1 for others.
  static int32_t TypeCodeOf(const char16_t* type);
  // Whether a type's first four characters are "text" (case ignored).
  static bool IsTextType(const QUIB::TBstr& type);

 private:
  HRESULT LoadQuillet(IBuffer* buffer);
  HRESULT LoadQuilletFragment(IBuffer* buffer, uint8_t id, int32_t length, int32_t* language);
  HRESULT LoadMimeChannel(IBuffer* buffer);
  HRESULT LoadMime(IBuffer* buffer);
  HRESULT DumpQuillet(IBuffer* buffer);
  HRESULT DumpMimeChannel(IBuffer* buffer);
  HRESULT DumpMime(IBuffer* buffer);
  // The body: the text in charset, or the bytes of the Base64 text for other types.
  HRESULT DumpMessageData(IBuffer* buffer, const char16_t* charset);
  // Appends n bytes of body read in charset (or kept as Base64) to the text.
  HRESULT LoadMessageData(IBuffer* buffer, int32_t n, const QUIB::TBstr& charset,
                          const QUIB::TBstr& transferEncoding);
  // The narrowest charset for the text, with "utf-8" as "unicode-2-0" when wire is set.
  QUIB::TBstr BestCharset(bool wire) const;
  void SetTimestampNow();
  void CopyFrom(const TIm& other);

  tagKemoCookie m_cookie{};
  KVET::CComPtr<IBuffer> m_capabilities;
  QUIB::TBstr m_type;
  QUIB::TBstr m_language;
  QUIB::TBstr m_text;
  QUIB::TBstr m_subject;
  ImFlags m_flags = 0;
  uint16_t m_iconSize = 0;
  uint16_t m_iconChecksum = 0;
  uint32_t m_iconTimestamp = 0;
  TPixoListWrapper m_pixo;
  uint32_t m_subscriptions = 0;
  int32_t m_timestamp = 0;
  bool m_timestampGiven = false;
  KVET::CComPtr<IImSegmentor> m_segmentor;
};

// The current time in whole seconds since 1970.
int32_t ImNowSeconds();

}  // namespace ZOLT

#endif  // CORE_MESSAGING_IM_H
