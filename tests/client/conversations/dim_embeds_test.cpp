// Direct-IM embedded data: the embeds of an IM's IMG tags, the input server reading
// framed data fed in pieces (down to one byte) and refusing bad peer data, the output
// server writing against a stream that takes a few bytes a call (checked by an
// independent framing parser), and a round trip from one to the other. A conversation
// double stands in for the direct-IM conversation.
#include <string>
#include <vector>

#include "client/conversations/qel_dim_embeds_info.h"
#include "client/conversations/qel_dim_html_utils.h"
#include "client/conversations/qel_dim_input_stream_server.h"
#include "client/conversations/qel_dim_output_stream_server.h"
#include "client/conversations/qel_im.h"
#include "client/io/qel_stream_on_memory.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_im.h"
#include "tests/support/core_stream_doubles.h"
#include "tests/support/dim_framing_parser.h"
#include "tests/support/qel_fixture.h"

namespace {

using QELOS::TQelDimEmbedsInfo;
using QELOS::TQelDimInputStreamServer;
using QELOS::TQelDimOutputStreamServer;
using QELOS::TQelIm;

// The conversation: its event object is the session; it drops the server it is told of.
class TConversationDouble : public QELOS::IQelDimConversation {
 public:
  // The source is borrowed without a reference, so the session has to outlive the double.
  explicit TConversationDouble(IDispatch* source) : m_source(source) {}
  IDispatch* DimEventSource() override { return m_source; }
  HRESULT UnregisterDimServer(IUnknown* server) override {
    // Counts refused calls too, so a test that expects 1 also rules out a second attempt.
    ++unregistered;
    // Plain pointer comparison. A server with several interfaces can have a different address for
    // each, so held has to be set through the same interface the server passes here.
    if (held != server || !held) return E_INVALIDARG;
    // This may be the last reference. A test that looks at the server after it has finished must
    // hold one of its own.
    held->Release();
    held = nullptr;
    return S_OK;
  }
  int unregistered = 0;
  IUnknown* held = nullptr;  // the conversation's reference to its server

 private:
  IDispatch* m_source;
};

// The direct-IM input stream: takes the test's bytes and tells its owner while it
// keeps reading them.
class TDimInput : public ZoltTest::TFakeInputStream {
 public:
  void Feed(const std::string& bytes) {
    TFakeInputStream::Feed(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    // Goes on only while there is an owner, something is left to read and the previous pass took
    // at least one byte. A server that waits for more data or has let go therefore ends the loop.
    // SIZE_MAX lets the first pass through.
    for (size_t before = SIZE_MAX; owner && Unread() != 0 && Unread() != before;) {
      before = Unread();
      Notify();
      // Messages the server posted run here and may end its work, which is why the owner is
      // checked again before the next pass.
      QuibDispatchMessages(-1);
    }
  }
};

// The direct-IM output stream: tells its owner until it stops writing.
class TDimOutput : public ZoltTest::TFakeOutputStream {
 public:
  void Drain() {
    // Progress is measured by the bytes written: the first pass that adds nothing ends the loop,
    // whether the server is finished or stuck.
    for (size_t before = SIZE_MAX; owner && bytes.size() != before;) {
      before = bytes.size();
      Ready();
      QuibDispatchMessages(-1);
    }
  }
  std::string Text() const { return std::string(bytes.begin(), bytes.end()); }
};

// Reads on from the stream's current position until a read fails or gives nothing.
std::string ReadAll(IStream* stream) {
  std::string data;
  char chunk[256];
  uint32_t read = 0;
  while (SUCCEEDED(stream->Read(chunk, sizeof(chunk), &read)) && read != 0)
    data.append(chunk, read);
  return data;
}

class DimEmbedsTest : public QelTest::TQelFixture {
 protected:
  void SetUp() override {
    TQelFixture::SetUp();
    m_session = NewSession();
    ASSERT_NE(m_session, nullptr);
    m_cookie = QelTest::Connect(m_session, &m_sink);
    ASSERT_NE(m_cookie, 0u);
  }
  // The IMs go before the session they were made with. Messages still queued are run after that,
  // and the recorded events are dropped last, before the base fixture is taken down.
  void TearDown() override {
    for (TQelIm* im : m_ims) im->Release();
    m_ims.clear();
    QelTest::Disconnect(m_session, m_cookie);
    m_session->Release();
    QuibDispatchMessages(-1);
    m_sink.Clear();
    TQelFixture::TearDown();
  }
  // Wraps a core IM with the given text. The result belongs to m_ims and is released in TearDown,
  // so callers only borrow it.
  TQelIm* MakeIm(const char16_t* text) {
    IIm* core = nullptr;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_Im, IID_IIm, reinterpret_cast<void**>(&core)), S_OK);
    if (!core) return nullptr;
    core->SetText(text);
    core->SetType(kTextZukRtfMimeType);
    TQelIm* im = nullptr;
    EXPECT_EQ(TQelIm::Create(m_session, core, &im), S_OK);
    core->Release();
    if (im) m_ims.push_back(im);
    return im;
  }
  // The bytes of the IM's stream under id ("<none>" when it has none).
  static std::string StreamText(TQelIm* im, const char16_t* id) {
    IQelStream* stream = nullptr;
    // The marker keeps a missing stream apart from an empty one, which reads as "".
    if (FAILED(im->GetStream(id, &stream))) return "<none>";
    IStream* bytes = nullptr;
    stream->QueryInterface(IID_IStream, reinterpret_cast<void**>(&bytes));
    std::string data = ReadAll(bytes);
    bytes->Release();
    stream->Release();
    return data;
  }
  int Count(DISPID id) const {
    int n = 0;
    for (const QelTest::SEvent& event : m_sink.events) n += event.id == id;
    return n;
  }
  // A started input server over input for an IM of text; the conversation holds it.
  TQelDimInputStreamServer* StartInput(TDimInput& input, const std::string& data, TQelIm* im,
                                       TConversationDouble& conversation) {
    TQelDimInputStreamServer* server = nullptr;
    // Only the length of data is used here, as the total the sender announced. The bytes
    // themselves are fed by the test afterwards and may fall short of it.
    EXPECT_EQ(TQelDimInputStreamServer::Create(m_session, &conversation, &input,
                                               static_cast<int64_t>(data.size()), &server),
              S_OK);
    if (!server) return nullptr;
    // The reference from Create passes to the conversation, so the returned pointer is borrowed.
    // It goes through IInputStream so that the address matches the one the server unregisters
    // with.
    conversation.held = static_cast<IInputStream*>(server);
    // The IM is set before the start because its IMG tags say which object ids may arrive.
    EXPECT_EQ(server->SetIm(im), S_OK);
    EXPECT_EQ(server->Start(), S_OK);
    return server;
  }

  QelTest::TRecordingSink m_sink;
  uint32_t m_cookie = 0;
  QELOS::TQelSession* m_session = nullptr;
  std::vector<TQelIm*> m_ims;
};

// One embed with the id 1, the id most of the framed data below refers to.
const char16_t kOneImage[] = u"<HTML><IMG SRC=\"pic.gif\" ID=\"1\" WIDTH=\"5\">hi</HTML>";

TEST(DimHtmlUtils, TagAttributes) {
  struct SCase {
    std::u16string tag;
    QELOS::TQelTagAttributes attributes;
  };
  // Attribute names keep their case, and only quoted values count. A value whose quote never
  // closes gives no attribute, and in the last row SRC is dropped while the ID before it is kept.
  // None of this is an error: the call answers S_OK each time.
  const SCase cases[] = {
      {u"<DATA ID=\"7\" SIZE=\"12\">", {{u"ID", u"7"}, {u"SIZE", u"12"}}},
      {u"<IMG SRC=\"a b.gif\" ID=\"x\">", {{u"SRC", u"a b.gif"}, {u"ID", u"x"}}},
      {u"<IMG id=\"lower\">", {{u"id", u"lower"}}},
      {u"<IMG ID=\"open>", {}},
      {u"<IMG>", {}},
      {u"<BINARY>", {}},
      {u"<IMG ID=\"1\" SRC=x.gif>", {{u"ID", u"1"}}},
  };
  for (const SCase& c : cases) {
    QELOS::TQelTagAttributes found;
    EXPECT_EQ(QELOS::TQelDimHtmlUtils::GetTagAttributes(c.tag, found), S_OK);
    EXPECT_EQ(found, c.attributes);
  }
  EXPECT_EQ(QELOS::TQelDimHtmlUtils::GetTagName(u"<DATA ID=\"1\">"), u"DATA");
  // The slash stays part of the name, which lets a reader tell a closing tag from an opening one.
  EXPECT_EQ(QELOS::TQelDimHtmlUtils::GetTagName(u"</BINARY>"), u"/BINARY");
}

TEST_F(DimEmbedsTest, EmbedsOfTheImgTagsWithSafeFileNames) {
  TQelIm* im = MakeIm(
      u"<IMG SRC=\"../up/pic.gif\" ID=\"a\"> <IMG ID=\"b\"> <IMG SRC=\"x\x01y.png\" ID=\"c\">"
      u"<IMG SRC=\"..\\..\\.hidden\" ID=\"d\">");
  ASSERT_NE(im, nullptr);
  QELOS::TQelPtr<TQelDimEmbedsInfo> info;
  ASSERT_EQ(TQelDimEmbedsInfo::Create(im, info.Out()), S_OK);
  ASSERT_EQ(info->Count(), 4);
  const std::u16string ids[] = {u"a", u"b", u"c", u"d"};
  // Slashes of both kinds become underscores, leading dots go and control characters are dropped.
  // So ../up/pic.gif turns into .._up_pic.gif and then _up_pic.gif. An image without SRC has an
  // empty name.
  const std::u16string names[] = {u"_up_pic.gif", u"", u"xy.png", u"_.._.hidden"};
  for (int32_t i = 0; i < 4; ++i) {
    BSTR id = nullptr, name = nullptr;
    ASSERT_EQ(info->GetEmbedId(i, &id), S_OK);
    ASSERT_EQ(info->GetEmbedFileName(i, &name), S_OK);
    EXPECT_EQ(std::u16string(id), ids[i]);
    EXPECT_EQ(std::u16string(name), names[i]);
    QuibFreeString(id);
    QuibFreeString(name);
  }
  int32_t index = -1;
  EXPECT_EQ(info->GetIndex(u"c", &index), S_OK);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(info->GetIndex(u"C", &index), E_INVALIDARG) << "ids are compared exactly";
  BSTR out = nullptr;
  // Four embeds have the indexes 0 to 3, so 4 is the first one refused.
  EXPECT_EQ(info->GetEmbedId(4, &out), E_INVALIDARG);
  EXPECT_EQ(info->GetEmbedId(0, nullptr), E_POINTER);
  int64_t length = 0;
  EXPECT_EQ(info->GetEmbedLen(u"a", &length), E_FAIL) << "the IM has no stream for it";
}

TEST_F(DimEmbedsTest, ImsWhoseEmbedsCannotBeCollected) {
  std::u16string many;
  // Gives every tag an id of its own from two letters: number 27 becomes "Bb". That leaves the
  // number of embeds as the only thing that separates the accepted text from the refused one.
  for (int i = 0; i < TQelDimEmbedsInfo::kMaxEmbeds; ++i)
    many += u"<IMG ID=\"" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
            std::u16string(1, static_cast<char16_t>(u'a' + i / 26)) + u"\">";
  struct SCase {
    std::u16string text;
    HRESULT result;
  };
  // An IMG tag that never closes or has no ID makes the whole collection fail; it is not skipped.
  // Exactly kMaxEmbeds tags are still accepted.
  const SCase cases[] =
      {
          {u"<IMG SRC=\"a.gif\" ID=\"1\"", E_FAIL},
          {u"<IMG SRC=\"a.gif\">", E_FAIL},
          {many, S_OK},
          {many + u"<IMG ID=\"one too many\">", E_FAIL},
          {u"<img id=\"1\">", S_OK},  // not an embed: tags are case-sensitive
      };
  for (const SCase& c : cases) {
    TQelIm* im = MakeIm(c.text.c_str());
    ASSERT_NE(im, nullptr);
    QELOS::TQelPtr<TQelDimEmbedsInfo> info;
    EXPECT_EQ(TQelDimEmbedsInfo::Create(im, info.Out()), c.result);
  }
  QELOS::TQelPtr<TQelDimEmbedsInfo> info;
  EXPECT_EQ(TQelDimEmbedsInfo::Create(nullptr, info.Out()), E_POINTER);
}

// The example with white space between the tags, fed whole, cut in two at every byte,
// and one byte at a time.
TEST_F(DimEmbedsTest, FramedDataFedInPiecesIsReadIntoTheImStream) {
  const std::string data = " <BINARY>\r\n <DATA ID=\"1\" SIZE=\"5\">hello</DATA>\n</BINARY>";
  std::vector<std::vector<std::string>> scripts;
  scripts.push_back({data});
  // Cuts from 1 to one before the end, so neither piece is empty and every tag, attribute and data
  // byte is split once.
  for (size_t cut = 1; cut < data.size(); ++cut)
    scripts.push_back({data.substr(0, cut), data.substr(cut)});
  std::vector<std::string> bytes;
  for (char c : data) bytes.emplace_back(1, c);
  scripts.push_back(bytes);
  for (const std::vector<std::string>& script : scripts) {
    // Only the scripts with a cut have two pieces, so the number of pieces is enough to label
    // them.
    SCOPED_TRACE(script.size() == 2 ? "cut at " + std::to_string(script[0].size())
                                    : std::to_string(script.size()) + " pieces");
    m_sink.Clear();
    TQelIm* im = MakeIm(kOneImage);
    TDimInput input;
    TConversationDouble conversation(m_session->AsDispatch());
    TQelDimInputStreamServer* server = StartInput(input, data, im, conversation);
    ASSERT_NE(server, nullptr);
    // When the reading ends the conversation drops its reference, and the state is read after
    // that.
    server->AddRef();
    for (const std::string& piece : script) input.Feed(piece);
    QuibDispatchMessages(-1);
    EXPECT_EQ(server->State(), TQelDimInputStreamServer::kFinished);
    EXPECT_EQ(StreamText(im, u"1"), "hello");
    EXPECT_EQ(Count(QelEvent_OnImEmbedsReceiveComplete), 1);
    // How often progress is told depends on how the data was cut, so only a lower limit is
    // checked. Completion has to come exactly once.
    EXPECT_GE(Count(QelEvent_OnImEmbedReceiveProgress), 1);
    EXPECT_EQ(conversation.unregistered, 1);
    EXPECT_EQ(input.owner, nullptr) << "the server let the stream go";
    EXPECT_EQ(input.refs, 0);
    server->Release();
  }
}

TEST_F(DimEmbedsTest, EmptyObjectAndTwoObjects) {
  const std::string data =
      "<BINARY><DATA ID=\"1\" SIZE=\"0\"></DATA><DATA ID=\"2\" SIZE=\"3\">abc</DATA></BINARY>";
  TQelIm* im = MakeIm(u"<IMG ID=\"1\" SRC=\"e.gif\"><IMG ID=\"2\" SRC=\"f.gif\">");
  TDimInput input;
  TConversationDouble conversation(m_session->AsDispatch());
  ASSERT_NE(StartInput(input, data, im, conversation), nullptr);
  input.Feed(data);
  QuibDispatchMessages(-1);
  EXPECT_EQ(StreamText(im, u"1"), "");
  EXPECT_EQ(StreamText(im, u"2"), "abc");
  EXPECT_EQ(Count(QelEvent_OnImEmbedsReceiveComplete), 1);
}

// Each refusal ends the reading with one completion event and the stream let go.
TEST_F(DimEmbedsTest, BadPeerDataEndsTheReadingOnce) {
  // The tag is well formed apart from 1100 spaces, so its length is the only ground for refusing
  // it.
  const std::string bigTag = "<BINARY><DATA ID=\"1\" SIZE=\"5\"" + std::string(1100, ' ') + ">";
  // The sizes show that only plain digits in range count: a sign, a trailing letter, a leading
  // space and a value beyond 32 bits are all refused. The size 30 is more than the 21 bytes that
  // follow its tag. The id 9 is well formed, but the IM has no such image.
  const std::string cases[] = {
      "x<BINARY>",
      "<BINARIES>",
      "<BINARY><DATUM ID=\"1\" SIZE=\"5\">",
      "<BINARY><DATA SIZE=\"5\">hello</DATA></BINARY>",
      "<BINARY><DATA ID=\"1\">hello</DATA></BINARY>",
      "<BINARY><DATA ID=\"1\" SIZE=\"-1\">hello</DATA></BINARY>",
      "<BINARY><DATA ID=\"1\" SIZE=\"5x\">hello</DATA></BINARY>",
      "<BINARY><DATA ID=\"1\" SIZE=\" 5\">hello</DATA></BINARY>",
      "<BINARY><DATA ID=\"1\" SIZE=\"99999999999\">hello</DATA></BINARY>",
      "<BINARY><DATA ID=\"1\" SIZE=\"30\">hello</DATA></BINARY>",
      "<BINARY><DATA ID=\"9\" SIZE=\"5\">hello</DATA></BINARY>",
      "<BINARY><DATA ID=\"1\" SIZE=\"5\">hello</DATUM></BINARY>",
      "<BINARY><DATA ID=\"1\" SIZE=\"5\">hello stray</DATA></BINARY>",
      bigTag,
  };
  for (const std::string& data : cases) {
    SCOPED_TRACE(data.substr(0, 60));
    m_sink.Clear();
    TQelIm* im = MakeIm(kOneImage);
    TDimInput input;
    TConversationDouble conversation(m_session->AsDispatch());
    TQelDimInputStreamServer* server = StartInput(input, data, im, conversation);
    ASSERT_NE(server, nullptr);
    server->AddRef();
    input.Feed(data);
    // Ends the rows in which the reader would otherwise wait for more bytes. For rows refused
    // earlier it must not bring a second completion event.
    input.Close();
    QuibDispatchMessages(-1);
    EXPECT_EQ(server->State(), TQelDimInputStreamServer::kFinished);
    EXPECT_EQ(Count(QelEvent_OnImEmbedsReceiveComplete), 1);
    EXPECT_EQ(conversation.unregistered, 1);
    EXPECT_EQ(input.refs, 0);
    server->Release();
  }
}

// The full length is announced, but the stream closes after three of the five data bytes.
TEST_F(DimEmbedsTest, EarlyCloseAndServerMisuse) {
  const std::string data = "<BINARY><DATA ID=\"1\" SIZE=\"5\">hel";
  TQelIm* im = MakeIm(kOneImage);
  TDimInput input;
  TConversationDouble conversation(m_session->AsDispatch());
  TQelDimInputStreamServer* server =
      StartInput(input, data + "lo</DATA></BINARY>", im, conversation);
  ASSERT_NE(server, nullptr);
  server->AddRef();
  EXPECT_EQ(server->SetIm(im), E_UNEXPECTED) << "the embeds are set already";
  input.Feed(data);
  input.Close();
  // The second close must change nothing: the completion event and the unregistering below are
  // still counted once.
  input.Close();
  QuibDispatchMessages(-1);
  EXPECT_EQ(server->State(), TQelDimInputStreamServer::kFinished);
  EXPECT_EQ(Count(QelEvent_OnImEmbedsReceiveComplete), 1);
  EXPECT_EQ(conversation.unregistered, 1);
  TQelIm* none = nullptr;
  EXPECT_EQ(server->GetIm(&none), E_UNEXPECTED) << "the embeds went with the clean-up";
  server->Release();
  TQelDimInputStreamServer* other = nullptr;
  EXPECT_EQ(TQelDimInputStreamServer::Create(m_session, &conversation, nullptr, 5, &other),
            E_POINTER);
}

TEST_F(DimEmbedsTest, TotalLengthOfTheExampleAndItsRefusals) {
  TQelIm* im = MakeIm(kOneImage);
  TConversationDouble conversation(m_session->AsDispatch());
  QELOS::TQelPtr<TQelDimOutputStreamServer> server;
  ASSERT_EQ(TQelDimOutputStreamServer::Create(m_session, &conversation, im, server.Out()), S_OK);
  int64_t total = 0;
  EXPECT_EQ(server->GetTotalLen(&total), E_FAIL) << "no stream for id 1";
  ASSERT_EQ(im->CreateStream(u"1", 100, u"pic"), S_OK);
  EXPECT_EQ(server->GetTotalLen(&total), S_OK);
  // The sum is 8 for <BINARY>, 24 for the DATA tag with ID="1" and SIZE="100", 100 data bytes, 7
  // for </DATA> and 9 for </BINARY>, which makes 148.
  EXPECT_EQ(total, 148);
  // An object of 2 GiB cannot be framed.
  TQelIm* huge = MakeIm(kOneImage);
  // One more than the largest signed 32-bit number. The IM accepts a stream of that length, and
  // the refusal comes only when the total is worked out.
  ASSERT_EQ(huge->CreateStream(u"1", int64_t(1) << 31, u"big"), S_OK);
  QELOS::TQelPtr<TQelDimOutputStreamServer> hugeServer;
  ASSERT_EQ(TQelDimOutputStreamServer::Create(m_session, &conversation, huge, hugeServer.Out()),
            S_OK);
  EXPECT_EQ(hugeServer->GetTotalLen(&total), E_FAIL);
  TQelIm* plain = MakeIm(u"no images");
  QELOS::TQelPtr<TQelDimOutputStreamServer> plainServer;
  ASSERT_EQ(TQelDimOutputStreamServer::Create(m_session, &conversation, plain, plainServer.Out()),
            S_OK);
  EXPECT_EQ(plainServer->GetTotalLen(&total), S_OK);
  // Without images there is nothing to send, not even an empty pair of BINARY tags. The variable
  // still held an earlier total, so the zero comes from this call.
  EXPECT_EQ(total, 0);
  EXPECT_EQ(TQelDimOutputStreamServer::Create(m_session, &conversation, nullptr, server.Out()),
            E_POINTER);
}

// The writer against streams that take 1, 3 and 7 bytes a call, then what it wrote
// read back by the input server into another IM.
TEST_F(DimEmbedsTest, WriterFramesEveryObjectAndTheReaderTakesItBack) {
  // Covers an id of several letters and an image without SRC; its object below is also empty.
  const char16_t text[] =
      u"<IMG ID=\"1\" SRC=\"a.gif\"> and <IMG ID=\"two\" SRC=\"b.gif\"> <IMG ID=\"z\">";
  const std::string first(100, 'x');
  const std::string second = "0123456789abcdefghij";
  // The small sizes split tags as well as data between calls, and 4096 is more than the whole
  // message.
  for (int32_t perCall : {1, 3, 7, 4096}) {
    SCOPED_TRACE(perCall);
    m_sink.Clear();
    TQelIm* im = MakeIm(text);
    QELOS::TQelStream* made = nullptr;
    ASSERT_EQ(QELOS::TQelStreamOnMemory::Create(first.data(), first.size(), u"a", 0, &made), S_OK);
    EXPECT_EQ(im->SetStream(u"1", made->AsQelStream()), S_OK);
    // The IM keeps the stream it was given, so the test's own reference can go at once.
    made->Release();
    ASSERT_EQ(QELOS::TQelStreamOnMemory::Create(second.data(), second.size(), u"b", 0, &made),
              S_OK);
    EXPECT_EQ(im->SetStream(u"two", made->AsQelStream()), S_OK);
    made->Release();
    ASSERT_EQ(QELOS::TQelStreamOnMemory::Create("", 0, u"c", 0, &made), S_OK);
    EXPECT_EQ(im->SetStream(u"z", made->AsQelStream()), S_OK);
    made->Release();

    TConversationDouble conversation(m_session->AsDispatch());
    TQelDimOutputStreamServer* server = nullptr;
    ASSERT_EQ(TQelDimOutputStreamServer::Create(m_session, &conversation, im, &server), S_OK);
    // Set through IOutputStream, the interface the output server unregisters with.
    conversation.held = static_cast<IOutputStream*>(server);
    server->AddRef();
    int64_t total = 0;
    ASSERT_EQ(server->GetTotalLen(&total), S_OK);
    TDimOutput output;
    output.perCall = static_cast<size_t>(perCall);
    ASSERT_EQ(server->Start(&output), S_OK);
    output.Drain();
    QuibDispatchMessages(-1);
    EXPECT_EQ(server->State(), TQelDimOutputStreamServer::kFinished);
    const std::string sent = output.Text();
    // The total told beforehand must match what is sent: 8 for the opening tag, 131, 52 and 29 for
    // the three objects and 9 for the closing tag, 229 bytes in all.
    EXPECT_EQ(static_cast<int64_t>(sent.size()), total);
    QelTest::TDimObjects objects;
    ASSERT_TRUE(QelTest::ParseDimFraming(sent, objects)) << sent.substr(0, 80);
    const QelTest::TDimObjects expected = {{"1", first}, {"two", second}, {"z", ""}};
    EXPECT_EQ(objects, expected);
    EXPECT_EQ(Count(QelEvent_OnImEmbedsSendComplete), 1);
    EXPECT_GE(Count(QelEvent_OnImEmbedSendProgress), 3);
    EXPECT_EQ(conversation.unregistered, 1);
    EXPECT_EQ(output.owner, nullptr);
    EXPECT_EQ(output.refs, 0);
    server->Release();

    // The second IM has the same tags but no streams, so whatever it holds afterwards came through
    // the framed data.
    TQelIm* received = MakeIm(text);
    TDimInput input;
    TConversationDouble receiver(m_session->AsDispatch());
    ASSERT_NE(StartInput(input, sent, received, receiver), nullptr);
    input.Feed(sent);
    QuibDispatchMessages(-1);
    EXPECT_EQ(StreamText(received, u"1"), first);
    EXPECT_EQ(StreamText(received, u"two"), second);
    EXPECT_EQ(StreamText(received, u"z"), "");
    EXPECT_EQ(receiver.unregistered, 1);
  }
}

// Closes the output before Drain has run and checks that the clean-up is done once, even when the
// close is reported twice.
TEST_F(DimEmbedsTest, OutputClosedEarlyCleansUpOnce) {
  TQelIm* im = MakeIm(kOneImage);
  const std::string payload(50, 'q');
  QELOS::TQelStream* made = nullptr;
  ASSERT_EQ(QELOS::TQelStreamOnMemory::Create(payload.data(), payload.size(), u"a", 0, &made),
            S_OK);
  EXPECT_EQ(im->SetStream(u"1", made->AsQelStream()), S_OK);
  made->Release();
  TConversationDouble conversation(m_session->AsDispatch());
  TQelDimOutputStreamServer* server = nullptr;
  ASSERT_EQ(TQelDimOutputStreamServer::Create(m_session, &conversation, im, &server), S_OK);
  conversation.held = static_cast<IOutputStream*>(server);
  server->AddRef();
  TDimOutput output;
  // Four bytes a call against a payload of 50, so one call cannot carry the whole object.
  output.perCall = 4;
  ASSERT_EQ(server->Start(&output), S_OK);
  output.owner->OnReadyForData(&output, nullptr);
  // Kept aside because the first close makes the server let go of the stream, which clears
  // output.owner. The second close still has to reach the server, and the extra reference taken
  // above keeps it alive for that.
  IOutputStreamOwner* owner = output.owner;
  owner->OnClosed(&output, nullptr);
  owner->OnClosed(&output, nullptr);
  QuibDispatchMessages(-1);
  EXPECT_EQ(server->State(), TQelDimOutputStreamServer::kFinished);
  EXPECT_EQ(Count(QelEvent_OnImEmbedsSendComplete), 1);
  EXPECT_EQ(conversation.unregistered, 1);
  EXPECT_EQ(output.refs, 0);
  // A missing stream is refused with E_POINTER even on a server that has already finished.
  EXPECT_EQ(server->Start(nullptr), E_POINTER);
  server->Release();
}

}  // namespace
