// ZOLT::TZukClientInfo (CLSID_ZukClientInfo): the client-identification record of the
// login-host session, a fixed 116-byte big-endian record read and written in place, and
// an optional "01" block of further TLVs. The contract is in
// interfaces/signon_client_info.h. Used on the owner's thread.
#ifndef CORE_SIGNON_ZUK_CLIENT_INFO_H
#define CORE_SIGNON_ZUK_CLIENT_INFO_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/signon_client_info.h"

namespace ZOLT {

class TZukClientInfo : public IZukClientInfo,
                       public IBufferable,
                       public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                       public KVET::CComCoClass<TZukClientInfo, &CLSID_ZukClientInfo> {
 public:
  KVET_BEGIN_COM_MAP(TZukClientInfo)
  KVET_COM_INTERFACE_ENTRY(IZukClientInfo)
  KVET_COM_INTERFACE_ENTRY(IBufferable)
  KVET_END_COM_MAP()

  HRESULT FinalConstruct();

  HRESULT GetServiceType(int32_t* out) override;
  HRESULT SetServiceType(int32_t value) override;
  HRESULT GetVersionNumber(int32_t* major, int32_t* minor) override;
  HRESULT SetVersionNumber(int32_t major, int32_t minor) override;
  HRESULT GetDistributionChannel(int32_t* out) override;
  HRESULT SetDistributionChannel(int32_t value) override;
  HRESULT GetBuildOs(int32_t* out) override;
  HRESULT SetBuildOs(int32_t value) override;
  HRESULT GetBuildOsVersion(int32_t* out) override;
  HRESULT SetBuildOsVersion(int32_t value) override;
  HRESULT GetBuildCpu(int32_t* out) override;
  HRESULT SetBuildCpu(int32_t value) override;
  HRESULT GetLanguage(char16_t** tag) override;
  HRESULT SetLanguage(const char16_t* tag) override;
  HRESULT GetLanguageOptions(IBuffer** options) override;
  HRESULT SetLanguageOptions(IBuffer* options) override;
  HRESULT GetCountry(char16_t** country) override;
  HRESULT SetCountry(const char16_t* country) override;
  HRESULT GetSessionFlags(uint32_t* out) override;
  HRESULT SetSessionFlags(uint32_t flags) override;
  HRESULT Set01InitPacket(ITlvBlock* block) override;
  HRESULT Get01InitPacket(ITlvBlock** block) override;

  HRESULT Load(IBuffer* buffer, int32_t kind) override;
  HRESULT Dump(IBuffer* buffer, int32_t kind) override;

 private:
  HRESULT Init00PacketWithDefaultValue();
  // Bit 0x400 of the session flags set exactly when the language byte is not 0.
  HRESULT RegulateLanguageToolBit();
  HRESULT GetU16Field(int32_t offset, int32_t* out);
  HRESULT SetU16Field(int32_t offset, int32_t value);
  HRESULT DumpYut(IBuffer* buffer);

  KVET::CComPtr<IBuffer> m_record;
  KVET::CComPtr<IBuffer> m_block01;
};

}  // namespace ZOLT

#endif  // CORE_SIGNON_ZUK_CLIENT_INFO_H
