// libFuzzer target: reads arbitrary bytes as the enterprise configuration service's reply
// into the agent's route record, as the agent does, and makes the proxy descriptor of
// every route. Any read outside a buffer, leak or crash is a finding, and so is a route
// whose proxy is asked for by a protocol nothing maps yet given a descriptor.
#include <stdlib.h>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/signon/enterprise_config_agent.h"
#include "core/signon/open_replies.h"
#include "interfaces/class_ids.h"

namespace {

using TResponse = ZOLT::TEnterpriseConfigAgent::SZeqResponse;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x10000) return 0;
  KVET::CComPtr<IBuffer> reply;
  DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&reply));
  if (!reply) abort();
  if (size > 0) reply->PutBlock(static_cast<int32_t>(size), data);
  reply->SetPosition(0);
  TResponse routes;
  if (!ZOLT::ReadOpenReply(reply, routes)) return 0;
  for (int i = 0; i < routes.data.Count(); ++i) {
    const TResponse::SZeqData& route = routes.data[i];
    KVET::CComPtr<IProxyDescriptor> proxy;
    const HRESULT hr = route.GetProxyDescriptor(&proxy);
    if (hr == S_OK && !proxy) abort();
    if (hr != S_OK && proxy) abort();
    if (route.useProxy.CompareNoCase(u"true") != 0 && proxy) abort();
  }
  return 0;
}
