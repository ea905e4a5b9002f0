// ZOLT::TImSegmentor (CLSID_ImSegmentor): stand-in for the messaging subsystem's IM
// segmentor until that subsystem lands. It keeps the bytes of the form it was loaded
// from and writes them back, so user-information blocks carrying TLV 0x0021 load and
// the user record can hold and compare a segmentor; it does not count segments.
// Answers IImSegmentor and IBufferable. Used on one thread.
#ifndef CORE_SESSION_IM_SEGMENTOR_H
#define CORE_SESSION_IM_SEGMENTOR_H

#include "core/component/class_factory.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_segmentor.h"
#include "interfaces/net_buffer.h"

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
  ~TImSegmentor();
  TImSegmentor(const TImSegmentor&) = delete;
  TImSegmentor& operator=(const TImSegmentor&) = delete;

  // 0x80000001: the limits are not interpreted here.
  HRESULT CountSegments(const char16_t* text, int32_t* segments, int32_t* remaining) override;
  // A new segmentor sharing the same bytes.
  HRESULT Clone(IImSegmentor** out) override;

  // Takes every byte from the cursor to the end (0x80000008 for a null buffer).
  HRESULT Load(IBuffer* buffer, int32_t kind) override;
  // Writes the bytes loaded (nothing before a load); 0x80000008 when the write fails.
  HRESULT Dump(IBuffer* buffer, int32_t kind) override;

 private:
  IBuffer* m_form = nullptr;
};

}  // namespace ZOLT

#endif  // CORE_SESSION_IM_SEGMENTOR_H
