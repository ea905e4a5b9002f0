// The test plug-in: one source built into a module per variant (TEST_PLUGIN_<VARIANT>,
// tests/client/CMakeLists.txt). Every step it takes is appended as a line to the file
// named by ZOLT_TEST_PLUGIN_LOG ("load", "create", "start", "shutdown", "destroy",
// "status", "exec", each with the module's UUID), so the tests see what ran and in
// which library.
//
// Variants: good (all nine entry points, commands 1 and 2, a preference hook giving
// "hello" for its keys ending ".greeting"; command 99 throws), second (another UUID),
// duplicate (the good UUID again), nouuid (no GetPluginUuid), noname (GetPluginName
// fails), lowercase (a lower-case UUID), throwing (CreateInstance throws), nullobject
// (CreateInstance succeeds without an object), startfails (Startup fails after taking
// the session).
//
// The module links only the runtime, like a plug-in built apart from the client
// library, so it carries its own copies of the interface ids it answers (the values of
// interfaces/unknown.h, qel_plugin.h and qel_prefs.h).
#include <stdio.h>
#include <stdlib.h>

#include <stdexcept>
#include <string>

#include "interfaces/qel_plugin.h"
#include "interfaces/qel_prefs.h"
#include "runtime/bstr.h"

namespace {

constexpr GUID kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr GUID kIidPlugin = {0x26A324D1, 0x53D9, 0x4249, {0x97, 0xE5, 0xF0, 0x1F, 0xA3, 0xBC, 0x9A, 0x5F}};
constexpr GUID kIidCommandTarget = {
    0xC4FC65C8, 0xBB34, 0x42D8, {0x80, 0x72, 0x75, 0x96, 0x42, 0xC5, 0x56, 0xA9}};
constexpr GUID kIidPreferencesHook = {
    0x8D4BD5F1, 0x2E39, 0x4C75, {0xB8, 0x9D, 0x4E, 0x63, 0x0A, 0xC4, 0xF5, 0xDE}};

#if defined(TEST_PLUGIN_SECOND)
const char16_t kUuid[] = u"{5D0E6B7A-2C41-4F3B-9E80-1A2B3C4D5E60}";
#elif defined(TEST_PLUGIN_LOWERCASE)
const char16_t kUuid[] = u"{7f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0}";
#elif defined(TEST_PLUGIN_NONAME)
const char16_t kUuid[] = u"{2B3C4D5E-6F70-4182-93A4-B5C6D7E8F901}";
#elif defined(TEST_PLUGIN_THROWING)
const char16_t kUuid[] = u"{3C4D5E6F-7081-4293-A4B5-C6D7E8F90A12}";
#elif defined(TEST_PLUGIN_NULLOBJECT)
const char16_t kUuid[] = u"{4D5E6F70-8192-43A4-B5C6-D7E8F90A1B23}";
#elif defined(TEST_PLUGIN_NOUUID)
const char16_t kUuid[] = u"{6F708192-A3B4-45C6-97E8-F90A1B2C3D45}";  // logged only
#elif defined(TEST_PLUGIN_STARTFAILS)
const char16_t kUuid[] = u"{5E6F7081-92A3-44B5-86D7-E8F90A1B2C34}";
#else  // good, duplicate
const char16_t kUuid[] = u"{0C1A2B3D-4E5F-4061-8273-9A0B1C2D3E4F}";
#endif

std::string Narrow(const char16_t* text) {
  std::string out;
  for (; text && *text; ++text) out.push_back(*text < 128 ? static_cast<char>(*text) : '?');
  return out;
}

void Log(const std::string& what) {
  const char* path = getenv("ZOLT_TEST_PLUGIN_LOG");
  if (!path) return;
  FILE* file = fopen(path, "a");
  if (!file) return;
  fprintf(file, "%s %s\n", what.c_str(), Narrow(kUuid).c_str());
  fclose(file);
}

__attribute__((constructor)) void OnLoad() { Log("load"); }

// An argument as text: "empty", "null", or the array's texts joined by '|'.
std::string Describe(const VARIANT& argument) {
  if (argument.vt == VT_EMPTY) return "empty";
  if (argument.vt == VT_NULL) return "null";
  if (argument.vt != (VT_ARRAY | VT_VARIANT) || !argument.parray) return "other";
  const SAFEARRAY* array = argument.parray;
  const VARIANT* items = static_cast<const VARIANT*>(array->pvData);
  std::string out;
  for (uint32_t i = 0; i < array->rgsabound[0].cElements; ++i) {
    if (i) out += "|";
    out += items[i].vt == VT_BSTR ? Narrow(items[i].bstrVal) : "?";
  }
  return "[" + out + "]";
}

class TTestPlugin final : public IQelPlugin, public IQelCommandTarget, public IQelPreferencesHook {
 public:
  ~TTestPlugin() {
    Log("destroy");
    Drop();
  }
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == kIidUnknown || iid == kIidPlugin) *out = static_cast<IQelPlugin*>(this);
    if (iid == kIidCommandTarget) *out = static_cast<IQelCommandTarget*>(this);
    if (iid == kIidPreferencesHook) *out = static_cast<IQelPreferencesHook*>(this);
    if (!*out) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override {
    uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

  HRESULT Startup(IQelSession* session, IQelPluginInfo* info) override {
    Log("start");
    m_session = session;
    m_session->AddRef();
#if defined(TEST_PLUGIN_STARTFAILS)
    (void)info;
    return E_FAIL;
#else
    m_info = info;
    m_info->AddRef();
    IQelCommand* command = nullptr;
    if (info->AddCommand(1, &command) == S_OK) command->Release();
    info->AddCommand(2, nullptr);
    return S_OK;
#endif
  }
  HRESULT Shutdown() override {
    Log("shutdown");
    Drop();
    return S_OK;
  }

  HRESULT QueryStatus(int32_t command, VARIANT argument, int16_t* status) override {
    Log("status " + std::to_string(command) + " " + Describe(argument));
    *status = command == 1 ? 1 : 0;
    return S_OK;
  }
  HRESULT Exec(int32_t command, VARIANT argument) override {
    Log("exec " + std::to_string(command) + " " + Describe(argument));
    if (command == 99) throw std::runtime_error("command 99");
    return S_OK;
  }

  HRESULT GetValue(const char16_t*, VARIANT*) override { return QEL_E_NOT_FOUND; }
  HRESULT GetDefaultValue(const char16_t* key, VARIANT* out) override {
    std::u16string text(key ? key : u"");
    const std::u16string suffix = u".greeting";
    if (text.size() < suffix.size() || text.compare(text.size() - suffix.size(), suffix.size(), suffix))
      return QEL_E_NOT_FOUND;
    QUIB::TBstr hello(u"hello");
    out->vt = VT_BSTR;
    out->bstrVal = hello.Detach();
    return out->bstrVal ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT SetValue(const char16_t*, VARIANT) override { return E_NOTIMPL; }
  HRESULT Reset(const char16_t*) override { return E_NOTIMPL; }
  HRESULT GetChildSpecifiers(const char16_t*, VARIANT*) override { return E_NOTIMPL; }

 private:
  void Drop() {
    if (m_session) m_session->Release();
    if (m_info) m_info->Release();
    m_session = nullptr;
    m_info = nullptr;
  }

  uint32_t m_refs = 1;
  IQelSession* m_session = nullptr;
  IQelPluginInfo* m_info = nullptr;
};

QelResult Put(QelPluginString* out, const char16_t* text) {
  if (!out->TryAssign(text)) return E_OUTOFMEMORY;
  return S_OK;
}

}  // namespace

extern "C" {

#if !defined(TEST_PLUGIN_NOUUID)
QelResult GetPluginUuid(QelPluginString* out) { return Put(out, kUuid); }
#endif

QelResult GetPluginName(QelPluginString* out) {
#if defined(TEST_PLUGIN_NONAME)
  (void)out;
  return E_FAIL;
#elif defined(TEST_PLUGIN_DUPLICATE)
  return Put(out, u"Duplicate Plug-in");
#else
  return Put(out, u"Test Plug-in");
#endif
}
QelResult GetPluginVersion(QelPluginString* out) { return Put(out, u"1.2.3"); }
QelResult GetPluginDesc(QelPluginString* out) { return Put(out, u"A plug-in for tests"); }
QelResult GetPluginUrl(QelPluginString* out) { return Put(out, u"http://plugin.invalid/"); }
QelResult GetPluginVendor(QelPluginString* out) { return Put(out, u"Test Vendor"); }
QelResult GetPluginVendorUrl(QelPluginString* out) { return Put(out, u"http://vendor.invalid/"); }
QelResult GetQelVersion(QelPluginString* out) { return Put(out, u"1.0"); }

QelResult CreateInstance(const GUID& iid, void** object) {
  Log("create");
  *object = nullptr;
#if defined(TEST_PLUGIN_THROWING)
  (void)iid;
  throw std::runtime_error("no instance");
#elif defined(TEST_PLUGIN_NULLOBJECT)
  (void)iid;
  return S_OK;
#else
  if (iid != kIidPlugin) return E_NOINTERFACE;
  *object = static_cast<IQelPlugin*>(new TTestPlugin());
  return S_OK;
#endif
}

}  // extern "C"
