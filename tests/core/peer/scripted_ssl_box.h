// A scripted TLS box registered over CLSID_SslBox for tests of its users: each box made
// is kept in a list the test reads (mode, certificate, control, the streams attached,
// the handshake's peer name); its clear-text side is a pair of stream doubles; the
// test ends the handshake or the session through the recorded owner.
// Test's thread only; boxes live until the registration object goes.
#ifndef TESTS_CORE_PEER_SCRIPTED_SSL_BOX_H
#define TESTS_CORE_PEER_SCRIPTED_SSL_BOX_H

#include <memory>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "interfaces/dwem_api.h"
#include "interfaces/class_ids.h"
#include "interfaces/security_ssl.h"
#include "tests/support/core_stream_doubles.h"

namespace PeerTest {

class TScriptedSslBox : public ISslBox {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_ISslBox))
      *out = static_cast<ISslBox*>(this);
    else if (IsEqualGUID(iid, IID_IInputStream))
      *out = static_cast<IInputStream*>(&clearInput);
    else if (IsEqualGUID(iid, IID_IOutputStream))
      *out = static_cast<IOutputStream*>(&clearOutput);
    else
      return E_NOINTERFACE;
    static_cast<IUnknown*>(*out)->AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return static_cast<uint32_t>(++refs); }
  uint32_t Release() override { return static_cast<uint32_t>(--refs); }
  HRESULT Init(SslBoxMode m, IX509Certificate* c, uint32_t, ISslControl* k) override {
    mode = m;
    certificate = c;
    control = k;
    return S_OK;
  }
  HRESULT SetOwner(ISslBoxOwner* o) override {
    owner = o;
    return S_OK;
  }
  HRESULT GetMode(SslBoxMode* out) override {
    *out = mode;
    return S_OK;
  }
  HRESULT AttachStreams(IInputStream* in, IOutputStream* out) override {
    lowerInput = in;
    lowerOutput = out;
    return S_OK;
  }
  HRESULT StartHandshake(const char16_t* peer, const char16_t*, const char16_t*) override {
    if (mode != SslBoxMode_Client) return E_UNEXPECTED;
    handshakePeer = peer ? peer : u"";
    return S_OK;
  }
  HRESULT Close() override {
    closed = true;
    return S_OK;
  }

  int32_t refs = 0;
  SslBoxMode mode = SslBoxMode_Client;
  IX509Certificate* certificate = nullptr;
  ISslControl* control = nullptr;
  ISslBoxOwner* owner = nullptr;
  KVET::CComPtr<IInputStream> lowerInput;
  KVET::CComPtr<IOutputStream> lowerOutput;
  std::u16string handshakePeer;
  bool closed = false;
  ZoltTest::TFakeInputStream clearInput;
  ZoltTest::TFakeOutputStream clearOutput;
};

// Registers the scripted boxes for its lifetime.
class TScriptedSslBoxes : public IClassFactory {
 public:
  TScriptedSslBoxes() { registered = DwemRegisterClassObject(CLSID_SslBox, this); }
  ~TScriptedSslBoxes() { DwemUnregisterClassObject(CLSID_SslBox); }
  TScriptedSslBoxes(const TScriptedSslBoxes&) = delete;
  TScriptedSslBoxes& operator=(const TScriptedSslBoxes&) = delete;

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IClassFactory))
      return E_NOINTERFACE;
    *out = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    boxes.push_back(std::make_unique<TScriptedSslBox>());
    return boxes.back()->QueryInterface(iid, out);
  }
  HRESULT LockServer(int) override { return S_OK; }

  // The box whose mode is m, or null.
  TScriptedSslBox* Box(SslBoxMode m) const {
    for (const auto& box : boxes)
      if (box->mode == m && (box->control || box->owner)) return box.get();
    return nullptr;
  }

  HRESULT registered = E_FAIL;
  std::vector<std::unique_ptr<TScriptedSslBox>> boxes;
};

}  // namespace PeerTest

#endif  // TESTS_CORE_PEER_SCRIPTED_SSL_BOX_H
