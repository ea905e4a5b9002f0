// ZOLT::TUpgradeInfo (CLSID_UpgradeInfo): a newer client offered by the login reply:
// build number, info URL, download URL, version string and serial number, read from
// the reply's TLVs by upgrade type. Answers IUpgradeInfo (interfaces/session_values.h).
// Used on one thread.
#ifndef CORE_SESSION_UPGRADE_INFO_H
#define CORE_SESSION_UPGRADE_INFO_H

#include "core/component/class_factory.h"
#include "interfaces/class_ids.h"
#include "interfaces/session_values.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TUpgradeInfo : public IUpgradeInfo,
                     public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                     public KVET::CComCoClass<TUpgradeInfo, &CLSID_UpgradeInfo> {
 public:
  KVET_BEGIN_COM_MAP(TUpgradeInfo)
  KVET_COM_INTERFACE_ENTRY(IUpgradeInfo)
  KVET_END_COM_MAP()

  HRESULT Init(ITlvBlock* block, UpgradeType type) override;
  HRESULT GetBuildNumber(int32_t* out) override;
  HRESULT GetVersionString(char16_t** out) override;
  HRESULT GetInfoUrl(char16_t** out) override;
  HRESULT GetDownloadUrl(char16_t** out) override;
  HRESULT GetSerialNumber(char16_t** out) override;

 private:
  void Clear();
  // Without the build-number tag: for type 3, a mandatory or advisory upgrade error
  // whose URL is the download URL.
  HRESULT ReadUpgradeError(ITlvBlock* block);

  int32_t m_buildNumber = 0;
  QUIB::TBstr m_infoUrl;
  QUIB::TBstr m_downloadUrl;
  QUIB::TBstr m_version;
  QUIB::TBstr m_serial;
};

}  // namespace ZOLT

#endif  // CORE_SESSION_UPGRADE_INFO_H
