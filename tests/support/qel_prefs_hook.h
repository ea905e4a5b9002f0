// An in-memory host preference store for the client library's tests: IQelPreferencesHook,
// and IQelPreferencesHook2 when made secure (the password keys then live in a separate
// secure store). Keys are kept lower-cased; values as text. Lives on the test's stack.
#ifndef TESTS_SUPPORT_QEL_PREFS_HOOK_H
#define TESTS_SUPPORT_QEL_PREFS_HOOK_H

#include <map>
#include <set>
#include <string>
#include <vector>

#include "interfaces/dwem_api.h"
#include "interfaces/qel_prefs.h"
#include "runtime/alloc_string.h"

namespace QelTest {

// Serves preference calls from three in-memory maps, with GetValue, GetDefaultValue and
// GetSecureValue each reading a map of its own. Public methods pick the map and pass it to Read,
// Write or Erase, so plain and secure keys follow the same rules. Those helpers fold the key's
// case, but the maps are public: a test that seeds or inspects them directly must use lower-case
// keys, or lookups will miss. The secure flag changes only what QueryInterface answers.
inline std::u16string LowerKey(const char16_t* key) {
  std::u16string text(key ? key : u"");
  // Only A to Z are folded; other letters keep their case, so keys that differ in the case of an
  // accented letter stay distinct.
  for (char16_t& ch : text)
    if (ch >= u'A' && ch <= u'Z') ch = static_cast<char16_t>(ch + 32);
  return text;
}

// The text of a BSTR VARIANT ("" for others).
inline std::u16string VariantText(const VARIANT& value) {
  // A BSTR may be null, and std::u16string must not be built from a null pointer, hence the second
  // test.
  return value.vt == VT_BSTR && value.bstrVal ? std::u16string(value.bstrVal) : std::u16string();
}

class TMemoryPrefsHook : public IQelPreferencesHook2 {
 public:
  explicit TMemoryPrefsHook(bool secure) : m_secure(secure) {}

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IQelPreferencesHook &&
        !(m_secure && iid == IID_IQelPreferencesHook2))
      return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IQelPreferencesHook2*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return static_cast<uint32_t>(++refs); }
  uint32_t Release() override { return static_cast<uint32_t>(--refs); }

  HRESULT GetValue(const char16_t* key, VARIANT* out) override { return Read(values, key, out); }
  HRESULT GetDefaultValue(const char16_t* key, VARIANT* out) override {
    return Read(defaults, key, out);
  }
  HRESULT SetValue(const char16_t* key, VARIANT value) override { return Write(values, key, value); }
  HRESULT Reset(const char16_t* key) override { return Erase(values, key); }
  // The stored keys one level below the key, in key order.
  HRESULT GetChildSpecifiers(const char16_t* key, VARIANT* out) override {
    if (!key || !out) return E_POINTER;
    // The trailing dot keeps siblings out: key "A.B" gives prefix "a.b.", which matches "a.b.c"
    // but not "a.bc". "a.b.c.d" is dropped because another dot follows the prefix. Whole keys are
    // returned, not just their last part.
    const std::u16string prefix = LowerKey(key) + u".";
    std::vector<std::u16string> children;
    for (const auto& entry : values)
      if (entry.first.compare(0, prefix.size(), prefix) == 0 &&
          entry.first.find(u'.', prefix.size()) == std::u16string::npos)
        children.push_back(entry.first);
    // The lower bound is 0, matching the loop's index; with no children the array is still
    // created, with zero elements.
    SAFEARRAYBOUND bound = {static_cast<uint32_t>(children.size()), 0};
    out->vt = VT_ARRAY | VT_VARIANT;
    out->parray = DwemSafeArrayCreate(VT_VARIANT, 1, &bound);
    if (!out->parray) return E_OUTOFMEMORY;
    for (int32_t i = 0; i < static_cast<int32_t>(children.size()); ++i) {
      VARIANT child;
      child.vt = VT_BSTR;
      child.bstrVal = QuibAllocString(children[static_cast<size_t>(i)].c_str());
      DwemSafeArrayPutElement(out->parray, &i, &child);
      // Clearing the child each round relies on the array holding its own copy of the string.
      DwemVarClear(&child);
    }
    return S_OK;
  }
  HRESULT GetSecureValue(const char16_t* key, VARIANT* out) override {
    return Read(secureValues, key, out);
  }
  HRESULT SetSecureValue(const char16_t* key, VARIANT value) override {
    return Write(secureValues, key, value);
  }
  HRESULT ResetSecureValue(const char16_t* key) override { return Erase(secureValues, key); }

  int refs = 0;
  std::map<std::u16string, std::u16string> values;
  std::map<std::u16string, std::u16string> secureValues;
  std::map<std::u16string, std::u16string> defaults;
  std::set<std::u16string> refuseReset;  // resets of these answer QEL_E_REQUEST_DENIED
  std::vector<std::u16string> resets;    // every key asked to reset, in order

 private:
  static HRESULT Read(const std::map<std::u16string, std::u16string>& store, const char16_t* key,
                      VARIANT* out) {
    // A missing key returns before out is touched. On success the caller owns a new string.
    auto found = store.find(LowerKey(key));
    if (found == store.end()) return QEL_E_NOT_FOUND;
    out->bstrVal = QuibAllocString(found->second.c_str());
    if (!out->bstrVal) return E_OUTOFMEMORY;
    out->vt = VT_BSTR;
    return S_OK;
  }
  static HRESULT Write(std::map<std::u16string, std::u16string>& store, const char16_t* key,
                       const VARIANT& value) {
    VARIANT text;
    DwemVarInit(&text);
    // The conversion comes before the map is touched, so a value that can't become text leaves the
    // old entry in place.
    HRESULT hr = DwemVarChangeType(&text, &value, VT_BSTR);
    if (FAILED(hr)) return hr;
    store[LowerKey(key)] = VariantText(text);
    DwemVarClear(&text);
    return S_OK;
  }
  HRESULT Erase(std::map<std::u16string, std::u16string>& store, const char16_t* key) {
    // Recorded before the refusal check, so resets also lists refused and missing keys, plain and
    // secure alike. Entries in refuseReset must be lower-case to match.
    resets.push_back(LowerKey(key));
    if (refuseReset.count(LowerKey(key))) return QEL_E_REQUEST_DENIED;
    return store.erase(LowerKey(key)) ? S_OK : QEL_S_UNCHANGED;
  }

  bool m_secure;
};

}  // namespace QelTest

#endif  // TESTS_SUPPORT_QEL_PREFS_HOOK_H
