// ZOLT::TImSegmentor (CLSID_ImSegmentor): the segment limits of a peer whose messages
// are split into segments: a whole-message limit, a first-segment and a next-segment
// limit and a fourth limit (kept and written back, not used by the count), as byte
// counts in the segmentor's encoding (GSM 03.38 unless the loaded form names another).
// Loaded from TLV 0x21 of a user-information record. Answers IImSegmentor and
// IBufferable (interfaces/messaging_segmentor.h). Used on one thread.
#ifndef CORE_MESSAGING_IM_SEGMENTOR_H
#define CORE_MESSAGING_IM_SEGMENTOR_H

#include "core/component/class_factory.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_segmentor.h"
#include "interfaces/net_buffer.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TImSegmentor : public IImSegmentor,
                     public IBufferable,
                     public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                     public KVET::CComCoClass<TImSegmentor, &CLSID_ImSegmentor> {
 public:
  KVET_BEGIN_COM_MAP(TImSegmentor)
  KVET_COM_INTERFACE_ENTRY(IImSegmentor)
  KVET_COM_INTERFACE_ENTRY(IBufferable)
  KVET_END_COM_MAP()

  TImSegmentor() = default;
  TImSegmentor(const TImSegmentor&) = delete;
  TImSegmentor& operator=(const TImSegmentor&) = delete;

  // The segments the text needs and the bytes left in the last one; both optional.
  HRESULT CountSegments(const char16_t* text, int32_t* segments, int32_t* remaining) override;
  // A new segmentor with the same limits and encoding.
  HRESULT Clone(IImSegmentor** out) override;

  // Four U16 limits, then TLVs to the end: TLV 0 holds the charset code of the
  // encoding (absent: GSM 03.38). E_FAIL for a null or short buffer or an unknown
  // charset code. The kind is not used.
  HRESULT Load(IBuffer* buffer, int32_t kind) override;
  // The same form; TLV 0 only when the encoding is not GSM 03.38.
  HRESULT Dump(IBuffer* buffer, int32_t kind) override;

 private:
  void SetLimits(int32_t whole, int32_t first, int32_t next, int32_t fourth);
  // The bytes of n units of text in the encoding.
  int32_t EncodedLength(const char16_t* text, int32_t n) const;

  int32_t m_wholeLimit = 0;
  int32_t m_firstLimit = 0;
  int32_t m_nextLimit = 0;
  int32_t m_fourthLimit = 0;
  QUIB::TBstr m_encoding;
};

}  // namespace ZOLT

#endif  // CORE_MESSAGING_IM_SEGMENTOR_H
