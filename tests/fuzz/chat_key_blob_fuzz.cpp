// libFuzzer target: the key blob a secure room is opened with (inside its signature:
// the room's identity, a U16 length and the room key wrapped for this user). The
// signature and the key's own bytes are read by NSS and fuzzed by nss_input_fuzz; here
// a CMS double hands the input on as the signed content and a key double takes any
// wrapped bytes, so every input reaches the blob's own reader. Any read outside a
// buffer, leak or crash is a finding, and so is a room opened with another room's
// identity or with a wrapped key cut short.
#include <string.h>

#include "interfaces/class_ids.h"
#include "interfaces/messaging_chat.h"
#include "interfaces/security_cms.h"
#include "interfaces/security_services.h"
#include "runtime/message_queue.h"
#include "tests/fuzz/manager_fuzz_driver.h"
#include "tests/support/fake_object.h"

namespace {

// Takes any wrapped key, remembering its length.
class TKey : public ISymmetricKey {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_ISymmetricKey, static_cast<ISymmetricKey*>(this)})
 public:
  HRESULT UnwrapAndLoad(IBuffer* wrapped) override {
    if (!wrapped || FAILED(wrapped->GetTotalBytes(&unwrapped))) abort();
    return S_OK;
  }
  HRESULT WrapAndDump(IBuffer*, IX509Certificate*) override { return E_NOTIMPL; }
  int32_t unwrapped = -1;
};

// Verifies every message: the content is the message itself.
class TCms : public ICmsServices {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_ICmsServices, static_cast<ICmsServices*>(this)})
 public:
  HRESULT EncryptMessage(IBuffer*, int32_t, IX509Certificate**, IBuffer**) override { return E_NOTIMPL; }
  HRESULT DecryptMessage(IBuffer*, IBuffer**) override { return E_NOTIMPL; }
  HRESULT SymEncryptMessage(IBuffer*, ISymmetricKey*, IBuffer**) override { return E_NOTIMPL; }
  HRESULT SymDecryptMessage(IBuffer*, ISymmetricKey*, IBuffer**) override { return E_NOTIMPL; }
  HRESULT SignMessage(IBuffer*, IX509Certificate*, IBuffer**) override { return E_NOTIMPL; }
  HRESULT VerifyMessage(IBuffer* message, IBuffer** content, IX509Certificate** signer) override {
    *signer = nullptr;
    return message->Clone(content);
  }
  HRESULT CreateSignature(IBuffer*, IX509Certificate*, IBuffer**) override { return E_NOTIMPL; }
  HRESULT VerifySignature(IBuffer*, IBuffer*, IX509Certificate**) override { return E_NOTIMPL; }
  HRESULT CreateSymmetricKey(ISymmetricKey**) override { return E_NOTIMPL; }
};

// A class object handing out one object.
class TFactory : public IClassFactory {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IClassFactory, static_cast<IClassFactory*>(this)})
 public:
  explicit TFactory(IUnknown* object) : m_object(object) {}
  HRESULT CreateInstance(IUnknown*, const GUID& iid, void** out) override {
    return m_object->QueryInterface(iid, out);
  }
  HRESULT LockServer(int) override { return S_OK; }

 private:
  IUnknown* m_object;
};

TCms g_cms;
TKey g_key;
TFactory g_cmsFactory(&g_cms);
TFactory g_keyFactory(&g_key);

// The room the blobs are for: exchange 2 (secure), cookie "fuzz-room", instance 7.
SChatRoomId Room() {
  SChatRoomId id = {};
  id.exchange = 2;
  const char cookie[] = "fuzz-room";
  id.cookieLength = sizeof cookie - 1;
  for (int i = 0; i < id.cookieLength; ++i) id.cookie[i] = static_cast<uint8_t>(cookie[i]);
  id.instance = 7;
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return ZoltFuzz::StartRuntime(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x10000) return 0;
  if (DwemRegisterClassObject(CLSID_SecurityServices, &g_cmsFactory) != S_OK ||
      DwemRegisterClassObject(CLSID_SymmetricKey, &g_keyFactory) != S_OK)
    abort();
  {
    KVET::CComPtr<IChatRoom_Manager> room;
    KVET::CComPtr<IBuffer> blob;
    DwemCreateSimpleInstance(CLSID_ChatRoom, IID_IChatRoom_Manager, reinterpret_cast<void**>(&room));
    if (!room || FAILED(CreateBuffer(static_cast<int32_t>(size), data, &blob))) abort();
    const SChatRoomId id = Room();
    room->SetRoomId(id);
    g_key.unwrapped = -1;
    if (SUCCEEDED(room->SecureInit(blob))) {
      // Accepted: the blob began with this room's identity and held the whole key.
      const size_t idLength = 5u + id.cookieLength;
      if (size < idLength + 2 || data[1] != id.exchange || data[2] != id.cookieLength ||
          memcmp(data + 3, id.cookie, id.cookieLength) != 0 || data[idLength - 1] != id.instance)
        abort();
      const size_t length = static_cast<size_t>(data[idLength] << 8 | data[idLength + 1]);
      if (g_key.unwrapped != static_cast<int32_t>(length) || idLength + 2 + length > size) abort();
    }
  }
  DwemUnregisterClassObject(CLSID_SymmetricKey);
  DwemUnregisterClassObject(CLSID_SecurityServices);
  QuibDispatchMessages(-1);
  return 0;
}
