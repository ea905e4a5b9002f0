// libFuzzer target: reads arbitrary bytes as the TLVs of a login reply and makes an
// upgrade notice of every type from them (each into a fresh notice and all into one
// reused notice, as the authorizer offers them), then reads every field. Any read
// outside a buffer, leak or crash is a finding, and so is a notice that answers "not
// found" but still hands out a field.
#include <stdlib.h>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/session_values.h"
#include "runtime/alloc_string.h"

namespace {

using KVET::CComPtr;

template <class T>
CComPtr<T> Make(const CLSID& clsid, const IID& iid) {
  CComPtr<T> object;
  DwemCreateSimpleInstance(clsid, iid, reinterpret_cast<void**>(&object));
  if (!object) abort();
  return object;
}

// Reads a text field; true when it was there.
bool ReadText(HRESULT (IUpgradeInfo::*get)(char16_t**), IUpgradeInfo* notice) {
  char16_t* text = nullptr;
  const HRESULT hr = (notice->*get)(&text);
  if (hr == S_OK && !text) abort();
  if (hr != S_OK && text) abort();
  if (text) QuibFreeString(text);
  return hr == S_OK;
}

void Check(IUpgradeInfo* notice, HRESULT made) {
  int32_t build = -1;
  if (notice->GetBuildNumber(&build) != S_OK) abort();
  bool any = build != 0;
  any |= ReadText(&IUpgradeInfo::GetVersionString, notice);
  any |= ReadText(&IUpgradeInfo::GetInfoUrl, notice);
  any |= ReadText(&IUpgradeInfo::GetDownloadUrl, notice);
  any |= ReadText(&IUpgradeInfo::GetSerialNumber, notice);
  if (made != S_OK && any) abort();  // "no notice" with something in it
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x10000) return 0;
  auto reply = Make<IBuffer>(CLSID_Buffer, IID_IBuffer);
  if (size > 0) reply->PutBlock(static_cast<int32_t>(size), data);
  reply->SetPosition(0);
  CComPtr<ITlvBlock> block;
  if (reply->GetTlvBlock(&block) != S_OK || !block) return 0;
  auto reused = Make<IUpgradeInfo>(CLSID_UpgradeInfo, IID_IUpgradeInfo);
  const int32_t types[] = {UpgradeType_None, UpgradeType_Recommended, UpgradeType_Required, 0};
  for (int32_t type : types) {
    auto fresh = Make<IUpgradeInfo>(CLSID_UpgradeInfo, IID_IUpgradeInfo);
    const UpgradeType kind = static_cast<UpgradeType>(type);
    Check(fresh, fresh->Init(block, kind));
    Check(reused, reused->Init(block, kind));
  }
  return 0;
}
