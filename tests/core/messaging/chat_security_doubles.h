// Scripted security services for the secure-room and gateway tests, registered over
// CLSID_SecurityServices, CLSID_SymmetricKey and CLSID_X509Certificate between
// Register and Unregister. The forms are simple and checkable byte by byte:
// - a certificate is one id byte and its holder's screen name (its "DER" form);
// - a signed message is 'S', the signer's id, the content ('X' in place of 'S' when the
//   signature is made bad on purpose: it still carries content and signer);
// - a symmetric key is one byte; wrapped for a certificate it is the certificate's id
//   and the key byte, and only ids in privateKeys can be unwrapped;
// - a message encrypted with a key is 'E', the key byte, the content.
// Threads: the test's.
#ifndef TESTS_CORE_MESSAGING_CHAT_SECURITY_DOUBLES_H
#define TESTS_CORE_MESSAGING_CHAT_SECURITY_DOUBLES_H

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/net/kemo.h"
#include "interfaces/dwem_api.h"
#include "interfaces/security_cms.h"
#include "tests/core/messaging/chat_bytes.h"
#include "tests/support/component_doubles.h"

namespace ChatTest {

// Declared ahead because the doubles below keep a pointer to it while it needs their full types.
// Methods that look inside it are declared inline in their classes and defined after it.
class TScriptedSecurity;

// The count starts at zero, so a new object belongs to nobody until a CComPtr takes it or AddRef
// is called, and the Release that brings it back to zero deletes it. The count is a plain integer,
// which is enough on the test's single thread. The macro also declares the counter itself.
#define CHAT_TEST_REFCOUNT                                               \
  uint32_t AddRef() override { return static_cast<uint32_t>(++m_refs); } \
  uint32_t Release() override {                                          \
    const int32_t left = --m_refs;                                       \
    if (left == 0) delete this;                                          \
    return static_cast<uint32_t>(left);                                  \
  }                                                                      \
  int32_t m_refs = 0;

// Reads by absolute position, so the whole buffer is returned wherever its current position
// stands. A null buffer gives no bytes.
inline Bytes BytesOf(IBuffer* buffer) {
  Bytes out;
  int32_t total = 0;
  if (!buffer) return out;
  buffer->GetTotalBytes(&total);
  for (int32_t i = 0; i < total; ++i) {
    uint8_t byte = 0;
    buffer->GetU08AtPosition(i, &byte);
    out.push_back(byte);
  }
  return out;
}

inline HRESULT NewBuffer(const Bytes& bytes, IBuffer** out) {
  HRESULT hr = CreateBuffer(static_cast<int32_t>(bytes.size()), bytes.data(), out);
  // Rewound so that whoever receives the buffer reads from its first byte.
  if (SUCCEEDED(hr)) (*out)->SetPosition(0);
  return hr;
}

class TScriptedCert : public IX509Certificate, public IBufferable {
 public:
  explicit TScriptedCert(TScriptedSecurity* hub) : hub(hub) {}
  virtual ~TScriptedCert() = default;
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = nullptr;
    // The class inherits IUnknown twice, through both interfaces. Asking for IUnknown gives the
    // IX509Certificate side each time, because COM identity requires the same pointer for every
    // such request.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IX509Certificate)) {
      *out = static_cast<IX509Certificate*>(this);
    } else if (IsEqualGUID(iid, IID_IBufferable)) {
      *out = static_cast<IBufferable*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  CHAT_TEST_REFCOUNT
  HRESULT GetName(char16_t**) override { return E_NOTIMPL; }
  HRESULT GetSerialNumber(char16_t**) override { return E_NOTIMPL; }
  HRESULT GetIssuerName(char16_t**) override { return E_NOTIMPL; }
  HRESULT GetIssuerInfo(CertificateNamePart, char16_t**) override { return E_NOTIMPL; }
  HRESULT GetSubjectName(char16_t**) override { return E_NOTIMPL; }
  // The name is the subject's screen name, or only its common name (the screen name
  // then not kept, as by the NSS certificate).
  HRESULT GetSubjectInfo(CertificateNamePart part, char16_t** text) override {
    const CertificateNamePart held =
        commonNameOnly ? CertificateNamePart_CommonName : CertificateNamePart_ScreenName;
    // Must stand before the general check, which would answer E_FAIL. A certificate class that
    // does not keep screen names says E_NOTIMPL, and CommonNameStandsForAMissingScreenName relies
    // on that answer.
    if (commonNameOnly && part == CertificateNamePart_ScreenName) return E_NOTIMPL;
    if (part != held) return E_FAIL;
    *text = QuibAllocString(name.c_str());
    // The string is newly allocated and belongs to the caller.
    return S_OK;
  }
  HRESULT GetSubjectPublicKeyInfo(IBuffer**) override { return E_NOTIMPL; }
  HRESULT GetValidityTimes(int32_t*, int32_t*) override { return E_NOTIMPL; }
  HRESULT GetUsage(uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetOcspAiaUrl(char16_t**) override { return E_NOTIMPL; }
  HRESULT GetChain(bool, IObjectList**) override { return E_NOTIMPL; }
  HRESULT Verify(CertificateUsage usage) override {
    // The scripted result counts for the signer usage alone. A check for another usage fails even
    // on a good certificate.
    return usage == CertificateUsage_EmailSigner ? verify : E_FAIL;
  }
  HRESULT VerifySubjectName(const char16_t*) override { return E_NOTIMPL; }
  inline HRESULT Cache() override;
  // Compares objects and not contents, so two certificates loaded from the same bytes are not
  // equal.
  HRESULT IsEqual(IX509Certificate* other) override { return other == this ? S_OK : S_FALSE; }
  inline HRESULT Load(IBuffer* buffer, int32_t kind) override;
  HRESULT Dump(IBuffer*, int32_t) override { return E_NOTIMPL; }

  // A plain pointer without a reference: the scripted security must outlive the certificates, keys
  // and services made for it.
  TScriptedSecurity* hub;
  uint8_t id = 0;
  std::u16string name;
  bool commonNameOnly = false;
  HRESULT verify = S_OK;
};

// The whole key is the one byte in value. It is 0 until CreateSymmetricKey sets it or
// UnwrapAndLoad reads it from a wrapped form.
class TScriptedKey : public ISymmetricKey {
 public:
  explicit TScriptedKey(TScriptedSecurity* hub) : hub(hub) {}
  virtual ~TScriptedKey() = default;
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_ISymmetricKey)) {
      return E_NOINTERFACE;
    }
    *out = static_cast<ISymmetricKey*>(this);
    AddRef();
    return S_OK;
  }
  CHAT_TEST_REFCOUNT
  inline HRESULT UnwrapAndLoad(IBuffer* wrapped) override;
  inline HRESULT WrapAndDump(IBuffer* out, IX509Certificate* recipient) override;

  TScriptedSecurity* hub;
  uint8_t value = 0;
};

class TScriptedCms : public ICmsServices {
 public:
  explicit TScriptedCms(TScriptedSecurity* hub) : hub(hub) {}
  virtual ~TScriptedCms() = default;
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_ICmsServices)) {
      return E_NOINTERFACE;
    }
    *out = static_cast<ICmsServices*>(this);
    AddRef();
    return S_OK;
  }
  CHAT_TEST_REFCOUNT
  HRESULT EncryptMessage(IBuffer*, int32_t, IX509Certificate**, IBuffer**) override {
    return E_NOTIMPL;
  }
  HRESULT DecryptMessage(IBuffer*, IBuffer**) override { return E_NOTIMPL; }
  HRESULT SymEncryptMessage(IBuffer* content, ISymmetricKey* key, IBuffer** out) override {
    // The cast is unchecked, so the key must be one of these doubles. With key 0x40 the content
    // \"hi\" becomes 'E', 0x40, 'h', 'i'.
    const uint8_t value = static_cast<TScriptedKey*>(key)->value;
    return NewBuffer(Cat({Bytes{'E', value}, BytesOf(content)}), out);
  }
  HRESULT SymDecryptMessage(IBuffer* message, ISymmetricKey* key, IBuffer** out) override {
    const Bytes bytes = BytesOf(message);
    // The length is tested first, so the two header bytes are read when they exist. Exactly two
    // bytes is a valid message with empty content.
    if (bytes.size() < 2 || bytes[0] != 'E' || bytes[1] != static_cast<TScriptedKey*>(key)->value) {
      return E_FAIL;
    }
    return NewBuffer(Bytes(bytes.begin() + 2, bytes.end()), out);
  }
  inline HRESULT SignMessage(IBuffer* content, IX509Certificate* signer, IBuffer** out) override;
  inline HRESULT VerifyMessage(IBuffer* message, IBuffer** content,
                               IX509Certificate** signer) override;
  HRESULT CreateSignature(IBuffer*, IX509Certificate*, IBuffer**) override { return E_NOTIMPL; }
  HRESULT VerifySignature(IBuffer*, IBuffer*, IX509Certificate**) override { return E_NOTIMPL; }
  inline HRESULT CreateSymmetricKey(ISymmetricKey** out) override;

  TScriptedSecurity* hub;
};

class TScriptedSecurity {
 public:
  TScriptedSecurity() = default;
  // Copying is ruled out because the class objects, and the objects they make, keep the address of
  // this one.
  TScriptedSecurity(const TScriptedSecurity&) = delete;
  TScriptedSecurity& operator=(const TScriptedSecurity&) = delete;
  ~TScriptedSecurity() { Unregister(); }
  HRESULT Register() {
    for (TFactory& factory : m_factories) {
      HRESULT hr = DwemRegisterClassObject(*factory.clsid, &factory);
      if (FAILED(hr)) return hr;
    }
    registered = true;
    return S_OK;
  }
  // Can be called twice: TearDown calls it and the destructor does so again, where the registered
  // flag turns the second call into nothing. Certificates held elsewhere stay alive when the map
  // is cleared.
  void Unregister() {
    if (!registered) return;
    for (TFactory& factory : m_factories) DwemUnregisterClassObject(*factory.clsid);
    registered = false;
    certificates.clear();
  }
  // A certificate kept by id, as a verified signature reports its signer.
  KVET::CComPtr<IX509Certificate> Certificate(uint8_t id, const std::u16string& name,
                                              HRESULT verify = S_OK, bool commonNameOnly = false) {
    KVET::CComPtr<TScriptedCert> cert(new TScriptedCert(this));
    cert->id = id;
    cert->name = name;
    cert->verify = verify;
    cert->commonNameOnly = commonNameOnly;
    // A second certificate with the same id takes the place of the first, and signatures with that
    // id are then reported as its own.
    certificates[id] = cert;
    return KVET::CComPtr<IX509Certificate>(cert.Get());
  }

  std::map<uint8_t, KVET::CComPtr<TScriptedCert>> certificates;
  // Ids whose wrapped keys UnwrapAndLoad accepts. The set is shared by all accounts in a test, so
  // it does not tell who is unwrapping.
  std::set<uint8_t> privateKeys;
  bool badSignatures = false;
  // Makes the creation of CLSID_SecurityServices fail. Keys and certificates can still be created.
  bool failServices = false;
  // Counts up with each key created: the first is 0x40, the next 0x41, so two rooms with keys of
  // their own cannot read each other's messages.
  uint8_t nextKey = 0x40;
  int cached = 0;
  bool registered = false;

 private:
  // The class object of one of the three classes.
  struct TFactory : public ZoltTest::TStackUnknown<IClassFactory, &IID_IClassFactory> {
    TFactory(TScriptedSecurity* hub, const GUID* clsid) : hub(hub), clsid(clsid) {}
    HRESULT LockServer(int) override { return S_OK; }
    HRESULT CreateInstance(IUnknown*, const GUID& iid, void** out) override {
      // Holds a reference while QueryInterface takes the caller's own. If the interface is
      // refused, leaving the function drops the count to zero and the new object is deleted.
      KVET::CComPtr<IUnknown> made;
      if (IsEqualGUID(*clsid, CLSID_SecurityServices)) {
        if (hub->failServices) return E_FAIL;
        made = static_cast<ICmsServices*>(new TScriptedCms(hub));
      } else if (IsEqualGUID(*clsid, CLSID_SymmetricKey)) {
        made = static_cast<ISymmetricKey*>(new TScriptedKey(hub));
      } else {
        // The cast picks one of the two IUnknown bases. Without it the conversion would be
        // ambiguous and would not compile.
        made = static_cast<IX509Certificate*>(new TScriptedCert(hub));
      }
      return made->QueryInterface(iid, out);
    }
    TScriptedSecurity* hub;
    const GUID* clsid;
  };
  TFactory m_factories[3] = {{this, &CLSID_SecurityServices},
                             {this, &CLSID_SymmetricKey},
                             {this, &CLSID_X509Certificate}};
};

HRESULT TScriptedCert::Cache() {
  ++hub->cached;
  return S_OK;
}

HRESULT TScriptedCert::Load(IBuffer* buffer, int32_t kind) {
  uint8_t first = 0;
  // Kind 0 is the one form that can be loaded. Reading starts at the buffer's current position,
  // and an empty buffer fails before id or name is touched.
  if (kind != 0 || FAILED(buffer->GetU08(&first))) return E_FAIL;
  id = first;
  name.clear();
  // The rest of the buffer is the name, one byte to one character, which suits the plain ASCII
  // names of the tests. The byte 5 followed by \"gateway\" gives id 5 and that name. The loaded
  // certificate is not added to the map of known signers.
  uint8_t byte = 0;
  while (buffer->AtEndOfBuffer() != S_OK && SUCCEEDED(buffer->GetU08(&byte))) name.push_back(byte);
  return S_OK;
}

HRESULT TScriptedKey::UnwrapAndLoad(IBuffer* wrapped) {
  const Bytes bytes = BytesOf(wrapped);
  // Exactly two bytes, the first an id in privateKeys: 2 and 0x40 load the key 0x40 when id 2 is
  // in the set, while 1 and 0x40 fail if id 1 is not. After a failure the old value stays.
  if (bytes.size() != 2 || !hub->privateKeys.count(bytes[0])) return E_FAIL;
  value = bytes[1];
  return S_OK;
}

HRESULT TScriptedKey::WrapAndDump(IBuffer* out, IX509Certificate* recipient) {
  // The recipient must be a scripted certificate, since the cast is unchecked. The two bytes are
  // written at the buffer's current position, so the caller can put a length or an identity in
  // front of them.
  const uint8_t id = static_cast<TScriptedCert*>(recipient)->id;
  if (FAILED(out->PutU08(id)) || FAILED(out->PutU08(value))) return E_FAIL;
  return S_OK;
}

HRESULT TScriptedCms::SignMessage(IBuffer* content, IX509Certificate* signer, IBuffer** out) {
  const uint8_t id = static_cast<TScriptedCert*>(signer)->id;
  return NewBuffer(Cat({Bytes{static_cast<uint8_t>(hub->badSignatures ? 'X' : 'S'), id},
                        BytesOf(content)}),
                   out);
}

HRESULT TScriptedCms::VerifyMessage(IBuffer* message, IBuffer** content,
                                    IX509Certificate** signer) {
  const Bytes bytes = BytesOf(message);
  if (bytes.size() < 2 || (bytes[0] != 'S' && bytes[0] != 'X')) return E_FAIL;
  auto found = hub->certificates.find(bytes[1]);
  // A signer nobody registered is a plain failure, and this comes before the outputs are written,
  // so neither content nor signer is set.
  if (found == hub->certificates.end()) return E_FAIL;
  if (FAILED(NewBuffer(Bytes(bytes.begin() + 2, bytes.end()), content))) return E_FAIL;
  *signer = found->second;
  (*signer)->AddRef();
  // CERT_E_INVALID is a failure code, yet content and signer have been filled in by now. A caller
  // has to tell it apart from E_FAIL, and must still release both objects.
  return bytes[0] == 'S' ? S_OK : CERT_E_INVALID;
}

HRESULT TScriptedCms::CreateSymmetricKey(ISymmetricKey** out) {
  auto* key = new TScriptedKey(hub);
  key->value = hub->nextKey++;
  *out = key;
  // The new key starts with a count of zero. This reference is the one the caller receives and has
  // to release.
  key->AddRef();
  return S_OK;
}

#undef CHAT_TEST_REFCOUNT

}  // namespace ChatTest

#endif  // TESTS_CORE_MESSAGING_CHAT_SECURITY_DOUBLES_H
