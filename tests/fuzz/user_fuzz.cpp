// libFuzzer target: loads arbitrary bytes as user-information blocks (into a fresh
// record and into one that holds the previous input, so that online and offline
// transitions are crossed), then reads, dumps, clones, merges and compares the
// records. Any read outside a buffer, leak, overflow or crash is a finding.
#include <stdlib.h>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/session_user.h"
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

void Load(IUser* user, const uint8_t* data, size_t size) {
  auto input = Make<IBuffer>(CLSID_Buffer, IID_IBuffer);
  input->PutBlock(static_cast<int32_t>(size), data);
  input->SetPosition(0);
  CComPtr<IBufferable> bufferable;
  user->QueryInterface(IID_IBufferable, reinterpret_cast<void**>(&bufferable));
  bufferable->Load(input, 0);
}

void Read(IUser* user) {
  char16_t* text = nullptr;
  int32_t value = 0;
  if (SUCCEEDED(user->GetScreenName(&text))) QuibFreeString(text);
  text = nullptr;
  if (SUCCEEDED(user->GetRealIpAddress(&text, &value))) QuibFreeString(text);
  user->GetOnlineTime(&value);
  user->GetIdleTime(&value);
  user->IsOnline();
  user->IsIdle();
  user->IsAway();
  const LocateInfoType types[] = {LocateInfoType_Profile, LocateInfoType_AwayMessage,
                                  LocateInfoType_Capabilities, LocateInfoType_Certificate,
                                  LocateInfoType_Places, LocateInfoType_Text1024};
  for (LocateInfoType type : types) {
    CComPtr<IUnknown> info;
    user->GetLocateInfo(type, &info);
    user->GetLocateTime(type, &value);
  }
  CComPtr<IObjectList> items;
  user->GetAllPixoItems(&items);
  auto out = Make<IBuffer>(CLSID_Buffer, IID_IBuffer);
  CComPtr<IBufferable> bufferable;
  user->QueryInterface(IID_IBufferable, reinterpret_cast<void**>(&bufferable));
  bufferable->Dump(out, 0);
}

CComPtr<IUser> g_previous;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x10000) return 0;
  auto fresh = Make<IUser>(CLSID_User, IID_IUser);
  Load(fresh, data, size);
  Read(fresh);
  if (!g_previous) g_previous.Attach(Make<IUser>(CLSID_User, IID_IUser).Detach());
  Load(g_previous, data, size);
  Read(g_previous);

  CComPtr<IUser> clone;
  fresh->Clone(&clone);
  UserChangeMask mask;
  fresh->Compare(clone, &mask);
  fresh->Compare(g_previous, &mask);
  clone->Merge(g_previous);
  Read(clone);
  // Keep the shared record from growing without bound across inputs.
  if (size % 7 == 0) g_previous.Release();
  return 0;
}
