// ZOLT::THttpHeader (CLSID_HttpHeader): the head of one HTTP/1.x message, request or
// response. Keeps the method, the request URL as its parts, the version, the status and
// an ordered list of fields, each with one or more values; parses a received head
// (Load) and writes one (Dump). A value object: no thread of its own, no I/O.
#ifndef CORE_HTTP_HTTP_HEADER_H
#define CORE_HTTP_HTTP_HEADER_H

#include "core/component/class_factory.h"
#include "interfaces/class_ids.h"
#include "interfaces/http.h"
#include "runtime/bstr.h"
#include "runtime/typed_containers.h"

namespace ZOLT {

// Two interfaces each bring a Load and a Dump. Those of IHttpHeader take no kind, those of
// IBufferable take a value of HttpHeaderKind, and the argument list keeps them apart. The COM map
// has to list both interfaces, or a query for the omitted one fails.
class THttpHeader : public IHttpHeader,
                    public IBufferable,
                    public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                    public KVET::CComCoClass<THttpHeader, &CLSID_HttpHeader> {
 public:
  KVET_BEGIN_COM_MAP(THttpHeader)
  KVET_COM_INTERFACE_ENTRY(IHttpHeader)
  KVET_COM_INTERFACE_ENTRY(IBufferable)
  KVET_END_COM_MAP()

  // One field: the spelling of its first setter and its values in the order added.
  struct SField : public QUIB::TQuibAllocated {
    QUIB::TBstr name;
    QUIB::TBstrArrayT<> values;
  };

  THttpHeader() = default;
  // Copying is deleted because the object is reference counted and holds its fields through owning
  // pointers; a member-wise copy would give each SField two owners.
  THttpHeader(const THttpHeader&) = delete;
  THttpHeader& operator=(const THttpHeader&) = delete;
  void FinalRelease();

  HRESULT Clear() override;
  HRESULT SetMethod(const char16_t* method) override;
  HRESULT GetMethod(char16_t** out) override;
  HRESULT SetUrl(const char16_t* url) override;
  HRESULT GetUrl(char16_t** out) override;
  HRESULT SetHttpVersion(int32_t major, int32_t minor) override;
  HRESULT GetHttpVersion(int32_t* major, int32_t* minor) override;
  HRESULT SetUrlScheme(const char16_t* scheme) override;
  HRESULT GetUrlScheme(char16_t** out) override;
  HRESULT SetUrlUserInfo(const char16_t* userInfo) override;
  HRESULT GetUrlUserInfo(char16_t** out) override;
  HRESULT SetUrlHost(const char16_t* host) override;
  HRESULT GetUrlHost(char16_t** out) override;
  HRESULT SetUrlPort(int32_t port) override;
  HRESULT GetUrlPort(int32_t* out) override;
  HRESULT SetUrlPath(const char16_t* path) override;
  HRESULT GetUrlPath(char16_t** out) override;
  HRESULT AddUrlQueryParam(const char16_t* name, const char16_t* value) override;
  HRESULT AddUrlIntegerQueryParam(const char16_t* name, int32_t value) override;
  HRESULT GetUrlQueryParam(const char16_t* name, char16_t** out) override;
  HRESULT GetUrlIntegerQueryParam(const char16_t* name, int32_t* out) override;
  HRESULT SetUrlFragment(const char16_t* fragment) override;
  HRESULT GetUrlFragment(char16_t** out) override;
  HRESULT SetStatusCode(int32_t code) override;
  // Status 0 has a meaning to THttpReceiver: it takes the head for a request, whose body is empty
  // unless Content-Length is present, while any other status without that field gives a body of
  // unannounced length.
  HRESULT GetStatusCode(int32_t* out) override;
  HRESULT SetStatusText(const char16_t* text) override;
  HRESULT GetStatusText(char16_t** out) override;
  // The count pointer may be null, as in the Content-Length check of THttpReceiver. That caller
  // compares the result with S_OK, so absence must come back as some other code, not as S_OK with
  // a count of 0.
  HRESULT ContainsField(const char16_t* name, int32_t* count) override;
  HRESULT GetNumFields(int32_t* out) override;
  HRESULT GetFieldName(int32_t index, char16_t** out) override;
  HRESULT SetField(const char16_t* name, const char16_t* value, bool append) override;
  // THttpReceiver passes index 0 for Transfer-Encoding, the first value of the field, and takes
  // the text into a TBstr through its BSTR pointer, so the string must be one that TBstr can free.
  HRESULT GetField(const char16_t* name, char16_t** out, int32_t index) override;
  HRESULT SetIntegerField(const char16_t* name, int32_t value) override;
  HRESULT GetIntegerField(const char16_t* name, int32_t* out, int32_t index) override;
  HRESULT FieldContainsToken(const char16_t* name, const char16_t* token,
                             int32_t index) override;
  HRESULT AddTokenToField(const char16_t* name, const char16_t* token) override;
  HRESULT RemoveField(const char16_t* name, int32_t index) override;
  HRESULT SetContentLength(int32_t length) override;
  HRESULT GetContentLength(int32_t* out) override;
  HRESULT SetContentType(const char16_t* type) override;
  HRESULT GetContentType(char16_t** out) override;
  HRESULT SetUserAgent(const char16_t* agent) override;
  HRESULT GetUserAgent(char16_t** out) override;
  HRESULT KeepAliveRequested() override;
  HRESULT Load(IBuffer* buffer) override;
  // Differs from the IBufferable overload only in its second parameter, bool against int32_t: true
  // picks this one, an integer such as 1 the other. Changing either type can silently redirect
  // callers.
  HRESULT Dump(IBuffer* buffer, bool absolute) override;

  // IBufferable, kinds of HttpHeaderKind.
  HRESULT Load(IBuffer* buffer, int32_t kind) override;
  HRESULT Dump(IBuffer* buffer, int32_t kind) override;

 private:
  int FindField(const char16_t* name) const;
  HRESULT ParseRequestLine(const char* line, int length);
  HRESULT ParseResponseLine(const char* line, int length);
  HRESULT ParseFieldLines(const char* text, int length, int position);
  void TakeHostField();
  HRESULT ComposeFirstLine(int32_t kind, QUIB::TBstr& out);

  QUIB::TBstr m_method;
  QUIB::TBstr m_scheme{u"http"};
  QUIB::TBstr m_userInfo;
  QUIB::TBstr m_host;
  // Belongs with the initial scheme: 80 is the default port of http, so changing one initial value
  // calls for changing the other.
  int32_t m_port = 80;
  QUIB::TBstr m_path;
  QUIB::TBstr m_query;
  QUIB::TBstr m_fragment;
  int32_t m_major = 1;
  int32_t m_minor = 1;
  int32_t m_statusCode = 0;
  QUIB::TBstr m_statusText;
  QUIB::TOwnedPtrArray<SField> m_fields;
};

}  // namespace ZOLT

#endif  // CORE_HTTP_HTTP_HEADER_H
