// ZOLT::TImSummary (CLSID_ImSummary): the summary of a message stored on the server:
// its id, the sender's name and a time stamp. Answers IImSummary
// (interfaces/messaging_im.h); summaries are only read. Used on one thread.
#ifndef CORE_MESSAGING_IM_SUMMARY_H
#define CORE_MESSAGING_IM_SUMMARY_H

#include "core/component/class_factory.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_im.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TImSummary : public IImSummary,
                   public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                   public KVET::CComCoClass<TImSummary, &CLSID_ImSummary> {
 public:
  KVET_BEGIN_COM_MAP(TImSummary)
  KVET_COM_INTERFACE_ENTRY(IImSummary)
  KVET_END_COM_MAP()

  TImSummary() = default;
  TImSummary(const TImSummary&) = delete;
  TImSummary& operator=(const TImSummary&) = delete;

  HRESULT GetId(uint32_t* out) override;
  HRESULT GetSender(char16_t** out) override;
  HRESULT GetTimestamp(int32_t* out) override;
  // U32 id, the sender as a U8-length UTF-8 name, U32 time stamp; E_FAIL when
  // short (the fields stay as they were).
  HRESULT Load(IBuffer* buffer) override;
  // E_NOTIMPL.
  HRESULT Dump(IBuffer* buffer) override;

 private:
  uint32_t m_id = 0;
  QUIB::TBstr m_sender;
  int32_t m_timestamp = 0;
};

}  // namespace ZOLT

#endif  // CORE_MESSAGING_IM_SUMMARY_H
