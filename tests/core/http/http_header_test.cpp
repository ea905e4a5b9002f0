// The HTTP header: URL parts, query parameters, fields and tokens, the keep-alive rule,
// Load of received heads and Dump of heads to send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/core/http/http_test_util.h"

using HttpTest::BufferBytes;
using HttpTest::BufferOf;
using HttpTest::NewHeader;
using HttpTest::Take;

namespace {

class HttpHeaderTest : public ZoltTest::TCoreFixture {
 protected:
  void SetUp() override {
    TCoreFixture::SetUp();
    m_header = NewHeader();
    ASSERT_TRUE(m_header);
  }
  void TearDown() override {
    m_header.Release();
    TCoreFixture::TearDown();
  }

  // Takes the getter as a member pointer, so one helper serves all string getters of this
  // signature. It uses EXPECT because gtest's ASSERT macros cannot be used in a function that
  // returns a value; a failing getter is reported and the test goes on.
  std::u16string Text(HRESULT (IHttpHeader::*get)(char16_t**)) {
    char16_t* out = nullptr;
    EXPECT_EQ((m_header.Get()->*get)(&out), S_OK);
    return Take(out);
  }
  // The index picks one value of a repeated field, 0 being the first.
  std::u16string Field(const char16_t* name, int index = 0) {
    char16_t* out = nullptr;
    EXPECT_EQ(m_header->GetField(name, &out, index), S_OK) << "field index " << index;
    return Take(out);
  }
  // Starts at -1 so an untouched result cannot pass for 0, which is a real answer for a URL
  // without a host.
  int32_t Port() {
    int32_t port = -1;
    EXPECT_EQ(m_header->GetUrlPort(&port), S_OK);
    return port;
  }
  // Returns the bytes even when Dump is expected to fail, so a test can also check that nothing
  // was written. As used below, kind 1 writes a request with the path alone, 2 a request with the
  // full URL, 3 a response, and 0 picks a response once a status code is set.
  std::string Dumped(int32_t kind, HRESULT expected = S_OK) {
    KVET::CComPtr<IBuffer> buffer = BufferOf("");
    KVET::CComPtr<IBufferable> bufferable;
    m_header->QueryInterface(IID_IBufferable, reinterpret_cast<void**>(&bufferable));
    EXPECT_EQ(bufferable->Dump(buffer, kind), expected);
    return BufferBytes(buffer);
  }
  // Hands the result back unchecked, since many heads below are meant to fail.
  HRESULT LoadText(const std::string& head, int32_t kind = 0) {
    KVET::CComPtr<IBuffer> buffer = BufferOf(head);
    KVET::CComPtr<IBufferable> bufferable;
    m_header->QueryInterface(IID_IBufferable, reinterpret_cast<void**>(&bufferable));
    return bufferable->Load(buffer, kind);
  }

  KVET::CComPtr<IHttpHeader> m_header;
};

// One URL with the parts SetUrl should take from it. The composed text may differ from the input:
// GetUrl leaves out user info, the fragment and a port that is the scheme's default.
struct SUrlCase {
  const char16_t* url;
  HRESULT result;
  const char16_t* scheme;
  const char16_t* userInfo;
  const char16_t* host;
  int32_t port;
  const char16_t* path;
  const char16_t* query;
  const char16_t* fragment;
  const char16_t* composed;
};

TEST_F(HttpHeaderTest, SetUrlSplitsAndGetUrlComposes) {
  const SUrlCase cases[] = {
      {u"https://u@h:8443/a/b?x=1#f", S_OK, u"https", u"u", u"h", 8443, u"/a/b", u"?x=1", u"f",
       u"https://h:8443/a/b?x=1"},
      {u"https://h", S_OK, u"https", u"", u"h", 443, u"/", u"", u"", u"https://h/"},
      {u"http://h:80/", S_OK, u"http", u"", u"h", 80, u"/", u"", u"", u"http://h/"},
      {u"http://h:8080/p#", S_OK, u"http", u"", u"h", 8080, u"/p", u"", u"", u"http://h:8080/p"},
      {u"ftp://h:21/f", S_OK, u"ftp", u"", u"h", 21, u"/f", u"", u"", u"ftp://h/f"},
      {u"http://@h/", S_OK, u"http", u"", u"@h", 80, u"/", u"", u"", u"http://@h/"},
      {u"http://h?q#a#b", S_OK, u"http", u"", u"h", 80, u"/", u"?q", u"a#b", u"http://h/?q"},
      {u"/p?q", S_OK, u"http", u"", u"", 0, u"/p", u"?q", u"", u"http://:0/p?q"},
      {u"", S_OK, u"http", u"", u"", 0, u"/", u"", u"", u"http://:0/"},
  };
  for (const SUrlCase& c : cases) {
    // The trace needs narrow text; narrowing unit by unit is enough as the URLs are ASCII.
    SCOPED_TRACE(std::string(c.url, c.url + std::u16string(c.url).size()));
    ASSERT_EQ(m_header->SetUrl(c.url), c.result);
    EXPECT_EQ(Text(&IHttpHeader::GetUrlScheme), c.scheme);
    EXPECT_EQ(Text(&IHttpHeader::GetUrlUserInfo), c.userInfo);
    EXPECT_EQ(Text(&IHttpHeader::GetUrlHost), c.host);
    EXPECT_EQ(Port(), c.port);
    EXPECT_EQ(Text(&IHttpHeader::GetUrlPath), c.path);
    EXPECT_EQ(Text(&IHttpHeader::GetUrlFragment), c.fragment);
    EXPECT_EQ(Text(&IHttpHeader::GetUrl), c.composed);
  }
}

TEST_F(HttpHeaderTest, SchemeWithoutSlashesFailsAndKeepsTheOtherParts) {
  ASSERT_EQ(m_header->SetUrl(u"http://old:81/keep"), S_OK);
  // A failed SetUrl is not undone: the scheme is stored before the missing slashes are noticed, so
  // it reads "mail" while host, port and path stay those of the earlier URL.
  EXPECT_EQ(m_header->SetUrl(u"mail:/h"), E_FAIL);
  EXPECT_EQ(Text(&IHttpHeader::GetUrlScheme), u"mail");
  EXPECT_EQ(Text(&IHttpHeader::GetUrlHost), u"old");
  EXPECT_EQ(Port(), 81);
  EXPECT_EQ(Text(&IHttpHeader::GetUrlPath), u"/keep");
}

TEST_F(HttpHeaderTest, QueryParametersAreEncodedAndDecoded) {
  ASSERT_EQ(m_header->SetUrl(u"http://h/p"), S_OK);
  char16_t* out = nullptr;
  EXPECT_EQ(m_header->GetUrlQueryParam(u"a", &out), E_FAIL);  // empty query
  EXPECT_EQ(m_header->AddUrlQueryParam(u"a", u"x y&z"), S_OK);
  EXPECT_EQ(m_header->AddUrlIntegerQueryParam(u"b", -3), S_OK);
  // The first parameter opens the query with ?, the next joins with &. In the value a space turns
  // into + and & into %26, so it cannot be taken for a separator.
  EXPECT_EQ(Text(&IHttpHeader::GetUrl), u"http://h/p?a=x+y%26z&b=-3");
  ASSERT_EQ(m_header->GetUrlQueryParam(u"a", &out), S_OK);
  EXPECT_EQ(Take(out), u"x y&z");
  int32_t b = 0;
  EXPECT_EQ(m_header->GetUrlIntegerQueryParam(u"b", &b), S_OK);
  EXPECT_EQ(b, -3);
  EXPECT_EQ(m_header->GetUrlQueryParam(u"c", &out), E_FAIL);
  // The pointer still held the address from the earlier successful call, so null here shows that a
  // failing getter clears it.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(m_header->GetUrlQueryParam(u"A", &out), E_FAIL);  // names are case-sensitive
  EXPECT_EQ(m_header->GetUrlIntegerQueryParam(u"c", &b), E_FAIL);
  // The new URL replaces the whole query. %4 lacks its second hex digit, so the parameter is found
  // but cannot be decoded, and that counts as a failure too.
  ASSERT_EQ(m_header->SetUrl(u"/p?bad=%4"), S_OK);
  EXPECT_EQ(m_header->GetUrlQueryParam(u"bad", &out), E_FAIL);
  EXPECT_EQ(m_header->GetUrlQueryParam(u"a", nullptr), E_POINTER);
}

TEST_F(HttpHeaderTest, FieldsKeepFirstSpellingAndValuesInOrder) {
  EXPECT_EQ(m_header->SetField(u"Accept", u"a", true), S_OK);
  // With true the value is appended, even when it equals one already there; with false it replaces
  // all values of the field.
  EXPECT_EQ(m_header->SetField(u"accept", u"a", true), S_OK);
  EXPECT_EQ(m_header->SetField(u"X-Two", u"2", false), S_OK);
  int32_t count = 0;
  // Field names match without regard to case or spaces, and the count is that of the values, not
  // of the fields.
  EXPECT_EQ(m_header->ContainsField(u"ACC EPT", &count), S_OK);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(m_header->SetMethod(u"GET"), S_OK);
  EXPECT_EQ(m_header->SetUrl(u"http://h/"), S_OK);
  // Each value gets its own line, under the spelling the field was first given.
  EXPECT_EQ(Dumped(1), "GET / HTTP/1.1\r\nAccept: a\r\nAccept: a\r\nX-Two: 2\r\n\r\n");

  // Replacing the values keeps the field's place and its first spelling, although this call writes
  // the name differently.
  EXPECT_EQ(m_header->SetField(u"accept", u"b", false), S_OK);
  EXPECT_EQ(m_header->ContainsField(u"Accept", &count), S_OK);
  EXPECT_EQ(count, 1);
  char16_t* name = nullptr;
  ASSERT_EQ(m_header->GetFieldName(0, &name), S_OK);
  EXPECT_EQ(Take(name), u"Accept");
  // Two fields exist, Accept and X-Two, so the valid indexes are 0 and 1.
  EXPECT_EQ(m_header->GetFieldName(2, &name), E_INVALIDARG);
  EXPECT_EQ(m_header->GetFieldName(-1, &name), E_INVALIDARG);
  EXPECT_EQ(Field(u"Accept"), u"b");

  // A bogus non-null start value makes the null afterwards proof that the getter wrote it.
  char16_t* value = reinterpret_cast<char16_t*>(1);
  EXPECT_EQ(m_header->GetField(u"Missing", &value, 0), E_FAIL);
  EXPECT_EQ(value, nullptr);
  // A known field with an index past its last value is a bad argument, whereas an unknown field is
  // a plain failure.
  EXPECT_EQ(m_header->GetField(u"Accept", &value, 1), E_INVALIDARG);
  EXPECT_EQ(m_header->ContainsField(u"Missing", nullptr), S_FALSE);
}

TEST_F(HttpHeaderTest, RemoveFieldTakesOneValueOrTheWholeField) {
  m_header->SetField(u"A", u"1", true);
  m_header->SetField(u"A", u"2", true);
  m_header->SetField(u"B", u"x", false);
  // The field has values at 0 and 1. Only -1 means the whole field; 2 and -2 match nothing and
  // change nothing.
  EXPECT_EQ(m_header->RemoveField(u"A", 2), S_FALSE);
  EXPECT_EQ(m_header->RemoveField(u"A", -2), S_FALSE);
  EXPECT_EQ(m_header->RemoveField(u"C", -1), S_FALSE);
  // Removing the first value moves the second down to index 0, so the same call two lines on
  // removes that one; with its last value gone, the field itself disappears.
  EXPECT_EQ(m_header->RemoveField(u"A", 0), S_OK);
  EXPECT_EQ(Field(u"A"), u"2");
  EXPECT_EQ(m_header->RemoveField(u"A", 0), S_OK);
  EXPECT_EQ(m_header->ContainsField(u"A", nullptr), S_FALSE);
  EXPECT_EQ(m_header->RemoveField(u"B", -1), S_OK);
  int32_t fields = -1;
  EXPECT_EQ(m_header->GetNumFields(&fields), S_OK);
  EXPECT_EQ(fields, 0);
}

TEST_F(HttpHeaderTest, IntegerAndNamedFields) {
  EXPECT_EQ(m_header->SetContentLength(1234), S_OK);
  int32_t length = 0;
  EXPECT_EQ(m_header->GetContentLength(&length), S_OK);
  EXPECT_EQ(length, 1234);
  EXPECT_EQ(Field(u"content-length"), u"1234");
  // Text that is no number reads as 0 with success; only a missing field makes the integer getters
  // fail.
  m_header->SetField(u"Content-Length", u"abc", false);
  EXPECT_EQ(m_header->GetContentLength(&length), S_OK);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(m_header->GetIntegerField(u"Nope", &length, 0), E_FAIL);
  EXPECT_EQ(m_header->SetContentType(u"text/xml"), S_OK);
  EXPECT_EQ(Text(&IHttpHeader::GetContentType), u"text/xml");
  EXPECT_EQ(m_header->SetUserAgent(u"agent/1"), S_OK);
  EXPECT_EQ(Text(&IHttpHeader::GetUserAgent), u"agent/1");
}

TEST_F(HttpHeaderTest, TokensMatchWithoutCaseOrSpaces) {
  m_header->SetField(u"Connection", u"Keep-Alive, TE", false);
  EXPECT_EQ(m_header->FieldContainsToken(u"Connection", u"keep-alive", 0), S_OK);
  EXPECT_EQ(m_header->FieldContainsToken(u"Connection", u"close", 0), S_FALSE);
  EXPECT_EQ(m_header->FieldContainsToken(u"Connection", u"", 0), S_FALSE);
  // The last argument picks the value to search, not the token. Connection holds a single value
  // with two tokens, so index 1 is out of range.
  EXPECT_EQ(m_header->FieldContainsToken(u"Connection", u"te", 1), E_INVALIDARG);
  EXPECT_EQ(m_header->FieldContainsToken(u"Upgrade", u"te", 0), E_FAIL);

  // TE is already in the list in capitals, so nothing is added and S_FALSE says so. A new token is
  // joined with a comma and a space, and a missing field is created with the token as its value.
  EXPECT_EQ(m_header->AddTokenToField(u"Connection", u"te"), S_FALSE);
  EXPECT_EQ(m_header->AddTokenToField(u"Connection", u"Upgrade"), S_OK);
  EXPECT_EQ(Field(u"Connection"), u"Keep-Alive, TE, Upgrade");
  EXPECT_EQ(m_header->AddTokenToField(u"Vary", u"Accept"), S_OK);
  EXPECT_EQ(Field(u"Vary"), u"Accept");
}

TEST_F(HttpHeaderTest, KeepAliveFollowsTheVersionAndConnectionFields) {
  struct SCase {
    const char* head;
    // HTTP/1.1 keeps the connection unless told to close, HTTP/1.0 closes unless told to keep it;
    // either Connection or Proxy-Connection can reverse the default.
    HRESULT keepAlive;
  } const cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\n", S_FALSE},
      {"HTTP/1.1 200 OK\r\n\r\n", S_OK},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n", S_OK},
      {"HTTP/1.0 200 OK\r\nProxy-Connection: Keep-Alive\r\n\r\n", S_OK},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", S_FALSE},
      {"HTTP/1.1 200 OK\r\nProxy-Connection: CLOSE\r\n\r\n", S_FALSE},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.head);
    ASSERT_EQ(LoadText(c.head), S_OK);
    EXPECT_EQ(m_header->KeepAliveRequested(), c.keepAlive);
  }
}

// One head with what Load should make of it. The fields list names only the values worth checking,
// while fieldCount covers every field, repeated names counting once.
struct SHeadCase {
  const char* head;
  HRESULT result;
  int32_t status;  // -2: GetStatusCode fails
  const char16_t* statusText;
  const char16_t* method;
  const char16_t* host;
  int32_t port;
  std::vector<std::pair<std::u16string, std::u16string>> fields;  // name, first value
  int32_t fieldCount;
};

TEST_F(HttpHeaderTest, LoadParsesHeads) {
  const SHeadCase cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", S_OK, 407,
       u"Proxy Authentication Required", u"", u"", 80, {}, 0},
      {"GET /x HTTP/1.1\r\nHost: example:8080\r\n\r\n", S_OK, -2, u"", u"GET", u"example", 8080,
       {{u"Host", u"example:8080"}}, 1},
      {"POST  http://a/b  HTTP/1.0\r\nhost: other\r\n\r\n", S_OK, -2, u"", u"POST", u"other", 80,
       {}, 1},
      {"HTTP/1.1 200 OK\r\nSet-Cookie: a\r\nSet-Cookie:   b  \r\nEmpty\r\n:v\r\n\r\nbody", S_OK,
       200, u"OK", u"", u"", 80, {{u"set-cookie", u"a"}, {u"Empty", u""}, {u"", u"v"}}, 3},
      {"HTTP/1.1 204\r\n\r\n", S_OK, 204, u"", u"", u"", 80, {}, 0},
      {"HTTP/1.1 200 OK\r\nNo-End: x", S_OK, 200, u"OK", u"", u"", 80, {}, 0},
      {"HTTP/1.1 000 Bad\r\n\r\n", E_FAIL, -2, u"", u"", u"", 80, {}, 0},
      {"HTTP/1.1 2x0 Bad\r\n\r\n", E_FAIL, -2, u"", u"", u"", 80, {}, 0},
      {"HTTP/x.1 200 OK\r\n\r\n", E_FAIL, -2, u"", u"", u"", 80, {}, 0},
      {"HTTP/1.1 200 OK", E_FAIL, -2, u"", u"", u"", 80, {}, 0},
      {"HTTP/1.1 200 OK\n\n", E_FAIL, -2, u"", u"", u"", 80, {}, 0},
      {"GET\r\n\r\n", E_FAIL, -2, u"", u"GET", u"", 80, {}, 0},
      {"HTTP/1.1 200 OK\r\n:::\r\n\r\n", E_FAIL, 200, u"OK", u"", u"", 80, {}, 0},
  };
  for (const SHeadCase& c : cases) {
    SCOPED_TRACE(c.head);
    // A failed Load can leave values behind, as the ":::" row shows by keeping status 200, so each
    // row starts from a new header.
    m_header = NewHeader();
    ASSERT_EQ(LoadText(c.head), c.result);
    int32_t status = 0;
    if (c.status == -2) {
      EXPECT_EQ(m_header->GetStatusCode(&status), E_FAIL);
    } else {
      EXPECT_EQ(m_header->GetStatusCode(&status), S_OK);
      EXPECT_EQ(status, c.status);
    }
    // After a failed Load only the status is compared.
    if (c.result != S_OK) continue;
    EXPECT_EQ(Text(&IHttpHeader::GetStatusText), c.statusText);
    EXPECT_EQ(Text(&IHttpHeader::GetMethod), c.method);
    // Rows with an empty host skip the host and port comparison.
    if (*c.host) {
      EXPECT_EQ(Text(&IHttpHeader::GetUrlHost), c.host);
      EXPECT_EQ(Port(), c.port);
    }
    int32_t count = -1;
    m_header->GetNumFields(&count);
    EXPECT_EQ(count, c.fieldCount);
    for (const auto& [name, value] : c.fields) EXPECT_EQ(Field(name.c_str()), value);
  }
}

TEST_F(HttpHeaderTest, LoadOfALongHeadAndRepeatedLines) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 40; ++i) head += "X-Line: value " + std::to_string(i) + "\r\n";
  head += "\r\n";
  ASSERT_EQ(LoadText(head), S_OK);
  int32_t count = 0;
  EXPECT_EQ(m_header->ContainsField(u"x-line", &count), S_OK);
  EXPECT_EQ(count, 40);
  // All 40 lines share one field, so the last value sits at index 39.
  EXPECT_EQ(Field(u"X-Line", 39), u"value 39");
  // The head itself is good; it is the kind, 4, that Load refuses.
  EXPECT_EQ(LoadText("HTTP/1.1 200 OK\r\n\r\n", 4), E_INVALIDARG);
}

TEST_F(HttpHeaderTest, DumpWritesEachKind) {
  EXPECT_EQ(Dumped(0, E_FAIL), "");  // a new header is a request without method or path
  m_header->SetMethod(u"GET");
  m_header->SetUrl(u"http://h/");
  // No Host line appears by itself; whoever builds the request must set that field.
  EXPECT_EQ(Dumped(1), "GET / HTTP/1.1\r\n\r\n");
  m_header->SetUrl(u"http://h:81/p?q=1");
  m_header->SetField(u"Host", u"h:81", false);
  EXPECT_EQ(Dumped(2), "GET http://h:81/p?q=1 HTTP/1.1\r\nHost: h:81\r\n\r\n");
  m_header->SetHttpVersion(1, 0);
  m_header->SetStatusCode(302);
  m_header->SetStatusText(u"Found");
  // Setting a status code is enough to turn kind 0 from a request into a response; the fields stay
  // as they were.
  EXPECT_EQ(Dumped(0), "HTTP/1.0 302 Found\r\nHost: h:81\r\n\r\n");
  EXPECT_EQ(Dumped(5, E_INVALIDARG), "");
  EXPECT_EQ(m_header->SetStatusCode(-1), E_INVALIDARG);
  int32_t status = 0;
  // The refused -1 left the earlier code in place.
  EXPECT_EQ(m_header->GetStatusCode(&status), S_OK);
  EXPECT_EQ(status, 302);

  KVET::CComPtr<IBuffer> buffer = BufferOf("");
  // The header's own Dump takes a flag in place of a kind. With true it writes a request with the
  // full URL, even though a status code is set by now.
  EXPECT_EQ(m_header->Dump(buffer, true), S_OK);
  EXPECT_EQ(BufferBytes(buffer), "GET http://h:81/p?q=1 HTTP/1.0\r\nHost: h:81\r\n\r\n");
}

TEST_F(HttpHeaderTest, DumpRefusesTextThatWouldAddLinesOrIsNotOneByte) {
  struct SCase {
    const char16_t* name;
    const char16_t* value;
  } const cases[] = {
      {u"Location", u"http://h/\r\nSet-Cookie: x"},
      {u"Location", u"a\nb"},
      {u"Bad\rName", u"v"},
      {u"Wide", u"\u0101"},
      {u"\u4e2d", u"v"},
  };
  for (const SCase& c : cases) {
    m_header = NewHeader();
    m_header->SetMethod(u"GET");
    m_header->SetUrl(u"http://h/");
    // U+00E9 still fits in one byte, unlike U+0101 and U+4E2D in the cases.
    m_header->SetField(u"Fine", u"\u00e9", false);
    m_header->SetField(c.name, c.value, false);
    // The text is checked when the head is written, and a refusal leaves the buffer empty instead
    // of holding a partial head.
    EXPECT_EQ(Dumped(1, E_FAIL), "");
  }
  m_header = NewHeader();
  m_header->SetMethod(u"GET");
  m_header->SetUrlPath(u"/a\r\nX: y");
  EXPECT_EQ(Dumped(1, E_FAIL), "");
  // The path is made valid again, so the next failure can only come from the status text.
  m_header->SetUrlPath(u"/");
  m_header->SetStatusCode(200);
  m_header->SetStatusText(u"OK\r\nX: y");
  EXPECT_EQ(Dumped(3, E_FAIL), "");
}

TEST_F(HttpHeaderTest, DumpedHeadLoadsBack) {
  m_header->SetStatusCode(200);
  m_header->SetStatusText(u"OK");
  m_header->SetField(u"Content-Type", u"text/html", false);
  m_header->SetField(u"Set-Cookie", u"a=1", true);
  m_header->SetField(u"Set-Cookie", u"b=2", true);
  const std::string bytes = Dumped(0);
  // A new header makes sure that everything compared below came out of the dumped bytes.
  m_header = NewHeader();
  ASSERT_EQ(LoadText(bytes), S_OK);
  EXPECT_EQ(Field(u"set-cookie", 1), u"b=2");
  // Kind 0 wrote a response because a status was set, so naming the response kind outright must
  // give the same bytes, including the order of the two cookies.
  EXPECT_EQ(Dumped(3), bytes);
}

TEST_F(HttpHeaderTest, GettersCheckTheirPointers) {
  EXPECT_EQ(m_header->GetMethod(nullptr), E_POINTER);
  EXPECT_EQ(m_header->GetUrl(nullptr), E_POINTER);
  EXPECT_EQ(m_header->GetUrlPort(nullptr), E_POINTER);
  EXPECT_EQ(m_header->GetStatusCode(nullptr), E_POINTER);
  EXPECT_EQ(m_header->GetNumFields(nullptr), E_POINTER);
  EXPECT_EQ(m_header->GetField(u"a", nullptr, 0), E_POINTER);
  // Both version pointers are optional, unlike the results of the getters above.
  EXPECT_EQ(m_header->GetHttpVersion(nullptr, nullptr), S_OK);
}

}  // namespace
