// Buddy-art items, the utilities, the client buddy-art manager and the icon cache over a
// session with an identity (real core managers, offline: the core buddy-art cache lives
// under the test's home).
#include <gtest/gtest.h>

#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "client/conversations/qel_buddy_icon_cache.h"
#include "client/conversations/qel_pixo_item.h"
#include "client/conversations/qel_pixo_manager.h"
#include "client/conversations/qel_pixo_utils.h"
#include "client/io/qel_stream_on_safe_array.h"
#include "client/session/qel_session.h"
#include "interfaces/class_ids.h"
#include "interfaces/qel_location.h"
#include "interfaces/qel_session.h"
#include "tests/support/counting_unknown.h"
#include "tests/support/qel_fixture.h"
#include "tests/support/zip_builder.h"

namespace {

using QELOS::TQelBuddyIconCache;
using QELOS::TQelPixoItem;
using QELOS::TQelPixoUtils;
// An owning pointer that can be returned from helpers.
template <class I>
class TQelPtr {
 public:
  TQelPtr() = default;
  // The source is left null, so the one reference is released once. Declaring the moves also
  // removes the implicit copies, which would have released the same reference twice.
  TQelPtr(TQelPtr&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
  TQelPtr& operator=(TQelPtr&& other) noexcept {
    // The old object is released first. The swap then takes over the other pointer and leaves null
    // behind.
    Reset();
    std::swap(m_p, other.m_p);
    return *this;
  }
  ~TQelPtr() { Reset(); }
  void Reset() {
    if (m_p) m_p->Release();
    m_p = nullptr;
  }
  // Drops what is held before handing out the address, so a pointer can be filled several times
  // without a leak. The call that fills it is expected to store a reference that this object will
  // own.
  I** Out() {
    Reset();
    return &m_p;
  }
  void** OutVoid() { return reinterpret_cast<void**>(Out()); }
  I* Get() const { return m_p; }
  I* operator->() const { return m_p; }

 private:
  I* m_p = nullptr;
};

// Its normal form is "pixoowner", which a later test uses to sign on as the same identity again.
constexpr char16_t kOwner[] = u"Pixo Owner";

// Widens one char to one unit without decoding UTF-8, so it is meant for ASCII such as ids, paths
// and the XML of the tests.
std::u16string U16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Keeps the low byte of each unit, which is exact for ASCII only. A null text gives an empty
// string.
std::string PixoItemNarrow(const char16_t* text) {
  std::string out;
  for (; text && *text; ++text) out += static_cast<char>(*text);
  return out;
}

TQelPtr<IBuffer> Buffer(const std::string& bytes) {
  TQelPtr<IBuffer> buffer;
  EXPECT_EQ(DwemCreateSimpleInstance(CLSID_Buffer, IID_IBuffer, buffer.OutVoid()), S_OK);
  if (!bytes.empty())
    buffer->PutBlock(static_cast<int32_t>(bytes.size()),
                     reinterpret_cast<const uint8_t*>(bytes.data()));
  // Goes back to the start, so that whoever gets the buffer reads from its first byte and not from
  // where writing ended.
  buffer->SetPosition(0);
  return buffer;
}

VARIANT Bytes(const std::string& bytes) {
  // For empty input the array exists with zero elements, which differs from the null array that
  // CreatePixoItem refuses with E_POINTER. The caller clears the variant.
  SAFEARRAYBOUND bound = {static_cast<uint32_t>(bytes.size()), 0};
  VARIANT value;
  DwemVarInit(&value);
  value.vt = VT_ARRAY | VT_UI1;
  value.parray = DwemSafeArrayCreate(VT_UI1, 1, &bound);
  void* data = nullptr;
  if (!bytes.empty() && DwemSafeArrayAccessData(value.parray, &data) >= 0) {
    memcpy(data, bytes.data(), bytes.size());
    DwemSafeArrayUnaccessData(value.parray);
  }
  return value;
}

VARIANT PixoItemText(const char16_t* text) {
  VARIANT value;
  DwemVarInit(&value);
  value.vt = VT_BSTR;
  value.bstrVal = QuibAllocString(text);
  return value;
}

// Anything but a byte array comes back as "<not bytes>", so a comparison fails with a readable
// text. The length is taken from the first bound, as the arrays have one dimension.
std::string ArrayBytes(const VARIANT& value) {
  if (value.vt != (VT_ARRAY | VT_UI1) || !value.parray) return "<not bytes>";
  void* data = nullptr;
  std::string out;
  if (DwemSafeArrayAccessData(value.parray, &data) >= 0) {
    out.assign(static_cast<const char*>(data), value.parray->rgsabound[0].cElements);
    DwemSafeArrayUnaccessData(value.parray);
  }
  return out;
}

std::string Id(IPixoItem* item) {
  char16_t* id = nullptr;
  if (FAILED(item->GetId(&id))) return "<none>";
  std::string out = PixoItemNarrow(id);
  QuibFreeString(id);
  return out;
}

uint32_t Flags(IPixoItem* item) {
  uint32_t flags = 0;
  item->GetFlags(&flags);
  return flags;
}

// A location naming "Home" (TLV 22), an avtrack titled "Home", an emoticon set.
const std::string kHomeTlv("\x00\x16\x00\x04Home", 8);
const std::string kAvTrack = "<avtrack><title>Home</title></avtrack>";
const std::string kEmoticons = QelTest::BuildZip(
    {{"manifest.xml", "<DOCUMENT><RESSET TYPE=\"smileyset\"></RESSET></DOCUMENT>"}});

// The text a data object names: a location's name, an avtrack's title, an emoticon
// set's name (its id).
std::string DocumentText(PixoItemType type, IDispatch* object) {
  VARIANT value;
  DwemVarInit(&value);
  HRESULT hr = E_FAIL;
  if (type == 10 || type == 11) {
    TQelPtr<IQelLocation> location;
    if (SUCCEEDED(object->QueryInterface(IID_IQelLocation, location.OutVoid())))
      hr = location->get_Property(QelLocationProp_Name, &value);
  } else if (type == 15) {
    TQelPtr<IQelAvTrack> track;
    if (SUCCEEDED(object->QueryInterface(IID_IQelAvTrack, track.OutVoid())))
      hr = track->get_Property(QelAvTrackProp_Title, &value);
  } else {
    TQelPtr<IQelEmoticonSet> set;
    if (SUCCEEDED(object->QueryInterface(IID_IQelEmoticonSet, set.OutVoid())))
      hr = set->get_Property(QelEmoticonSetProp_Name, &value);
  }
  std::string text = SUCCEEDED(hr) && value.vt == VT_BSTR ? PixoItemNarrow(value.bstrVal) : "<none>";
  DwemVarClear(&value);
  return text;
}

class PixoItemTest : public QelTest::TQelFixture {
 protected:
  void SetUp() override {
    TQelFixture::SetUp();
    m_session = NewSession();
    ASSERT_NE(m_session, nullptr);
    // The identity is set before the manager is asked for. The test that replaces the session
    // keeps to the same order.
    ASSERT_EQ(m_session->put_Identity(kOwner), S_OK);
    ASSERT_EQ(m_session->GetPixoManager(m_manager.Out()), S_OK);
    m_cookie = QelTest::Connect(m_session, &m_sink);
  }
  void TearDown() override {
    // The manager came from the session and is released before it. The sink is disconnected while
    // the session is still there to take the cookie.
    m_manager.Reset();
    if (m_session) {
      QelTest::Disconnect(m_session, m_cookie);
      m_session->Release();
    }
    m_sink.Clear();
    TQelFixture::TearDown();
  }

  // A core item of the type made from value (truncating texts).
  TQelPtr<IPixoItem> Make(PixoItemType type, const VARIANT* value, HRESULT expected = S_OK) {
    // The result is checked here, so callers that expect a refusal pass the code and ignore the
    // returned pointer.
    TQelPtr<IPixoItem> item;
    EXPECT_EQ(TQelPixoUtils::CreatePixoItem(m_manager.Get(), type, value, true, item.Out()),
              expected);
    return item;
  }
  TQelPtr<TQelPixoItem> Wrap(IPixoItem* item, const char16_t* owner = nullptr) {
    // The wrapper has to hold its own reference to the item: many callers pass the pointer of a
    // temporary that is released at the end of the same statement.
    TQelPtr<TQelPixoItem> object;
    EXPECT_EQ(TQelPixoItem::Create(m_session, item, owner, object.Out()), S_OK);
    return object;
  }
  // An item of the type whose data (64 bytes or more: by id) is cached.
  TQelPtr<IPixoItem> Cached(PixoItemType type, const std::string& data) {
    VARIANT bytes = Bytes(data);
    TQelPtr<IPixoItem> item = Make(type, &bytes);
    DwemVarClear(&bytes);
    return item;
  }
  // An item naming data by an id that nothing holds.
  TQelPtr<IPixoItem> Uncached(PixoItemType type) {
    TQelPtr<IPixoItem> item;
    // Type and id are set by hand and nothing is put into the cache, so the item names data that
    // cannot be found locally.
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_PixoItem, IID_IPixoItem, item.OutVoid()), S_OK);
    item->SetType(type);
    item->SetId(u"AAECAwQFBgcICQoLDA0ODw==");
    return item;
  }
  // Gives the first recorded event of that id, or null. Later events of the same id are not seen
  // through it.
  const QelTest::SEvent* Event(DISPID id) const {
    for (const QelTest::SEvent& event : m_sink.events)
      if (event.id == id) return &event;
    return nullptr;
  }

  QELOS::TQelSession* m_session = nullptr;
  TQelPtr<IPixoManager> m_manager;
  QelTest::TRecordingSink m_sink;
  uint32_t m_cookie = 0;
};

// Limits

TEST(PixoUtilsTest, TextLimitsByTypeAndEncoding) {
  // Fifty units that take one byte each in Latin-1. That is below 60 but above the 46 left for
  // type 9, so this text shows the reduced limit at work.
  const std::u16string latin50(50, u'\u00E9');
  struct SCase {
    std::u16string text;
    PixoItemType type;
    bool truncates;
  } cases[] = {
      {latin50, 9, true},                    // Latin-1: 60 - 14 = 46 bytes
      {std::u16string(46, u'\u00E9'), 9, false},
      {std::u16string(60, u'a'), 9, false},  // ASCII: 60 bytes
      {std::u16string(61, u'a'), 9, true},
      {std::u16string(251, u'a'), 2, false},  // status text: 251
      {std::u16string(252, u'a'), 2, true},
      {std::u16string(237, u'\u00E9'), 2, false},  // 251 - 14
      {std::u16string(238, u'\u00E9'), 2, true},
      {std::u16string(20, u'\u4E2D'), 9, false},  // UTF-8: 60 bytes
      {std::u16string(21, u'\u4E2D'), 9, true},
  };
  for (const SCase& c : cases) {
    EXPECT_EQ(TQelPixoUtils::StringWillTruncateForPixoItem(c.text.c_str(), c.type), c.truncates)
        << c.text.size() << " units of type " << c.type;
    // The exported function must agree with the class method, but it answers with 1 or 0.
    EXPECT_EQ(QelStringWillTruncateForPixoItem(c.text.c_str(), c.type), c.truncates ? 1 : 0);
    // A cut text is checked again and must fit, so cutting twice is the same as cutting once. A
    // text that fitted from the start must keep its length.
    const QUIB::TBstr cut = TQelPixoUtils::TruncPixoStr(c.text.c_str(), c.type);
    EXPECT_FALSE(TQelPixoUtils::StringWillTruncateForPixoItem(cut.GetString(), c.type));
    if (!c.truncates) {
      EXPECT_EQ(cut.GetLength(), static_cast<int>(c.text.size()));
    }
  }
  EXPECT_EQ(TQelPixoUtils::TruncPixoStr(std::u16string(300, u'a').c_str(), 2).GetLength(), 251);
  EXPECT_EQ(TQelPixoUtils::TruncPixoStr(latin50.c_str(), 9).GetLength(), 46);
}

TEST(PixoUtilsTest, CutNeverEndsInHalfACharacter) {
  std::u16string text(40, u'a');
  // Each of these characters takes two UTF-16 units and four UTF-8 bytes. The text has 40 + 10 * 4
  // = 80 bytes against a limit of 60, so the cut falls among the pairs, where at most five fit: 40
  // + 5 * 4 = 60.
  for (int i = 0; i < 10; ++i) text += u"\U0001F600";
  const QUIB::TBstr cut = TQelPixoUtils::TruncPixoStr(text.c_str(), 9);
  ASSERT_GT(cut.GetLength(), 40);
  const char16_t last = cut.GetString()[cut.GetLength() - 1];
  // A high surrogate at the end would be the first half of a pair whose second half was cut off.
  EXPECT_FALSE(last >= 0xD800 && last <= 0xDBFF);
  EXPECT_LE(cut.GetEncodedByteLength(u"utf-8"), 60);
}

TEST(PixoUtilsTest, InlineDataRule) {
  struct SCase {
    PixoItemType type;
    int32_t size;
    bool inline_;
  } cases[] = {{1, 63, true}, {1, 64, false}, {15, 1, false}, {15, 0, false},
               {2, 300, true}, {4, 100, true}, {133, 200, true}, {13, 4, true}};
  for (const SCase& c : cases)
    EXPECT_EQ(TQelPixoUtils::IsData(c.type, c.size), c.inline_) << c.type << "/" << c.size;
}

TEST(PixoUtilsTest, IdEncodings) {
  EXPECT_EQ(TQelPixoUtils::HexToBase64(u"0201D20472"), u"AgHSBHI=");
  // Lower-case digits are read like upper-case ones, but Base64ToHex writes upper case only.
  EXPECT_EQ(TQelPixoUtils::HexToBase64(u"0201d20472"), u"AgHSBHI=");
  EXPECT_EQ(TQelPixoUtils::Base64ToHex(u"AgHSBHI="), u"0201D20472");
  // At most 16 bytes either way.
  EXPECT_EQ(TQelPixoUtils::Base64ToHex(u"AAECAwQFBgcICQoLDA0ODxAREhM="),
            u"000102030405060708090A0B0C0D0E0F");
  EXPECT_EQ(TQelPixoUtils::HexToBase64(u"000102030405060708090A0B0C0D0E0F10111213"),
            u"AAECAwQFBgcICQoLDA0ODw==");
  // Each character gives the two hex digits of its code: 'a' is 61, ':' is 3A and ')' is 29.
  EXPECT_EQ(TQelPixoUtils::BinToHex(u"a:)"), u"613A29");
  EXPECT_EQ(TQelPixoUtils::Base64ToHex(u""), u"");
}

// Making items from host values

TEST_F(PixoItemTest, CreatePixoItemPerValueKind) {
  // Without a value, type 1 gets a fixed id, the one the encoding test knows as 0201D20472 in hex.
  // Type 9 has no such default, and its item is left without an id.
  TQelPtr<IPixoItem> icon = Make(1, nullptr);
  EXPECT_EQ(Id(icon.Get()), "AgHSBHI=");
  VARIANT empty = PixoItemText(u"");
  EXPECT_EQ(Id(Make(1, &empty).Get()), "AgHSBHI=");
  DwemVarClear(&empty);
  EXPECT_EQ(Id(Make(9, nullptr).Get()), "<none>");

  VARIANT text = PixoItemText(std::u16string(70, u'x').c_str());
  TQelPtr<IPixoItem> inlineText = Make(9, &text);  // truncated inline text
  char16_t* data = nullptr;
  ASSERT_EQ(inlineText->GetDataAsString(&data, nullptr), S_OK);
  // Seventy ASCII characters are cut to the 60 bytes that type 9 allows, since Make asks for
  // truncation.
  EXPECT_EQ(QuibStringLen(data), 60);
  QuibFreeString(data);
  DwemVarClear(&text);
  VARIANT id = PixoItemText(u"AgHSBHI=");
  TQelPtr<IPixoItem> fromId;
  // For type 1 a text is taken as the id of the item and not as its content.
  ASSERT_EQ(TQelPixoUtils::CreatePixoItem(m_manager.Get(), 1, &id, false, fromId.Out()), S_OK);
  EXPECT_EQ(Id(fromId.Get()), "AgHSBHI=");
  DwemVarClear(&id);

  // Bytes: 63 inline, 64 by digest id and cached; type 15 always cached.
  TQelPtr<IPixoItem> small = Cached(1, std::string(63, 's'));
  // Bit 0x4 is set when the item carries its data itself and clear when it only names the data by
  // id. In the second case the bytes have to be found in the manager's cache.
  EXPECT_EQ(Flags(small.Get()) & 0x4, 0x4u);
  TQelPtr<IPixoItem> large = Cached(1, std::string(64, 'l'));
  EXPECT_EQ(Flags(large.Get()) & 0x4, 0u);
  TQelPtr<IBuffer> cached;
  EXPECT_EQ(m_manager->GetCachedItem(large.Get(), cached.Out()), S_OK);
  // Three bytes would be inline for type 1. Type 15 gets an id all the same, and its bytes go to
  // the cache.
  TQelPtr<IPixoItem> track = Cached(15, "abc");
  EXPECT_EQ(Flags(track.Get()) & 0x4, 0u);
  EXPECT_EQ(m_manager->GetCachedItem(track.Get(), cached.Out()), S_OK);

  // A stream's bytes, read in chunks.
  VARIANT streamBytes = Bytes(std::string(3000, 'q'));
  VARIANT stream;
  DwemVarInit(&stream);
  ASSERT_EQ(QELOS::TQelStreamOnSafeArray::CreateAndTransfer(streamBytes, &stream), S_OK);
  DwemVarClear(&streamBytes);
  TQelPtr<IPixoItem> fromStream = Make(1, &stream);
  DwemVarClear(&stream);
  TQelPtr<IBuffer> streamed;
  // Out() releases nothing here, as streamed is new. The 3000 bytes are far above the inline
  // limit, so they are looked up in the cache, and the full count shows that no chunk was lost.
  ASSERT_EQ(m_manager->GetCachedItem(fromStream.Get(), streamed.Out()), S_OK);
  int32_t total = 0;
  streamed->GetTotalBytes(&total);
  EXPECT_EQ(total, 3000);

  // A library item object gives its own core item.
  TQelPtr<TQelPixoItem> object = Wrap(large.Get());
  VARIANT dispatch;
  DwemVarInit(&dispatch);
  dispatch.vt = VT_DISPATCH;
  // No reference is added for the variant, and therefore it is not cleared afterwards; object
  // keeps the item alive.
  dispatch.pdispVal = static_cast<IQelPixoItem*>(object.Get());
  // The very same core item must come back, so pointers are compared and not ids.
  EXPECT_EQ(Make(1, &dispatch).Get(), large.Get());
  VARIANT number;
  DwemVarInit(&number);
  number.vt = VT_I4;
  Make(1, &number, E_INVALIDARG);
  VARIANT nullArray;
  DwemVarInit(&nullArray);
  nullArray.vt = VT_ARRAY | VT_UI1;
  // The type says byte array but there is no array behind it. This is reported as a pointer error,
  // unlike the unsupported VT_I4 above.
  nullArray.parray = nullptr;
  Make(1, &nullArray, E_POINTER);

  TQelPtr<IBuffer> status = Buffer("status");
  // Filling an existing item from a buffer is not offered for type 2, although items of that type
  // can be made from a text.
  EXPECT_EQ(TQelPixoUtils::SetPixoItemFromBuffer(m_manager.Get(), large.Get(), status.Get(), 2),
            E_NOTIMPL);
}

TEST_F(PixoItemTest, SessionMakesItemsAndServesTheBuddyArtProperties) {
  IQelPixoItem* item = nullptr;
  ASSERT_EQ(m_session->CreatePixoItem(1, u"", &item), S_OK);
  VARIANT value;
  DwemVarInit(&value);
  ASSERT_EQ(item->get_Property(QelPixoItemProp_Id, &value), S_OK);
  EXPECT_EQ(PixoItemNarrow(value.bstrVal), "AgHSBHI=");
  DwemVarClear(&value);
  item->Release();
  EXPECT_EQ(m_session->CreatePixoItem(1, u"", nullptr), E_POINTER);
  // 10000 + t up to 14095 are own items (none without an own user), 14096 is unknown.
  EXPECT_EQ(m_session->get_Property(14095, &value), E_FAIL);
  EXPECT_EQ(m_session->get_Property(14096, &value), E_INVALIDARG);
  ASSERT_EQ(m_session->get_Property(QelSessionProp_PixoCacheManager, &value), S_OK);
  EXPECT_EQ(value.vt, VT_DISPATCH);
  DwemVarClear(&value);
}

// Item properties

TEST_F(PixoItemTest, PropertiesOfAnItemByIdWithAnOwner) {
  // Six bytes of signature and 100 more make 106, enough for the item to go by id. The signature
  // is what the MIME type "image/gif" rests on.
  const std::string data = "GIF89a" + std::string(100, 'd');
  TQelPtr<IPixoItem> core = Cached(1, data);
  TQelPtr<TQelPixoItem> item = Wrap(core.Get(), u"Some Owner");
  const std::string id = Id(core.Get());
  // The link and the IdHex property use the hex form of the id, so the expected texts are built
  // with the converter that has its own test above.
  const std::u16string hex = TQelPixoUtils::Base64ToHex(U16(id).c_str());
  struct SCase {
    QelPixoItemProp id;
    HRESULT hr;
    VARTYPE vt;
    std::string text;  // for VT_BSTR
  } cases[] = {
      {QelPixoItemProp_Type, S_OK, VT_I4, ""},
      {QelPixoItemProp_FlagBit1Clear, S_OK, VT_BOOL, ""},
      {QelPixoItemProp_Id, S_OK, VT_BSTR, id},
      {QelPixoItemProp_IdHex, S_OK, VT_BSTR, PixoItemNarrow(hex.c_str())},
      {QelPixoItemProp_MimeType, S_OK, VT_BSTR, "image/gif"},
      {QelPixoItemProp_Data, S_OK, VT_ARRAY | VT_UI1, ""},
      {QelPixoItemProp_DataObject, E_UNEXPECTED, VT_EMPTY, ""},
      {QelPixoItemProp_DataStream, S_OK, VT_DISPATCH, ""},
      {QelPixoItemProp_Url, S_OK, VT_BSTR, "zukpixo:/1/id/" + PixoItemNarrow(hex.c_str()) + "?sn=someowner"},
      {QelPixoItemProp_Name, QEL_E_NOT_FOUND, VT_EMPTY, ""},  // no name item cached
      {static_cast<QelPixoItemProp>(10), E_NOTIMPL, VT_EMPTY, ""},
  };
  for (const SCase& c : cases) {
    VARIANT value;
    DwemVarInit(&value);
    EXPECT_EQ(item->get_Property(c.id, &value), c.hr) << c.id;
    // The type is checked for failures too: a property that cannot be given must leave the value
    // empty.
    EXPECT_EQ(value.vt, c.vt) << c.id;
    if (c.vt == VT_BSTR) {
      EXPECT_EQ(PixoItemNarrow(value.bstrVal), c.text) << c.id;
    }
    if (c.id == QelPixoItemProp_Type) {
      EXPECT_EQ(value.lVal, 1);
    }
    if (c.id == QelPixoItemProp_FlagBit1Clear) {
      EXPECT_EQ(value.boolVal, VARIANT_FALSE);  // digest id
    }
    if (c.id == QelPixoItemProp_Data) {
      EXPECT_EQ(ArrayBytes(value), data);
    }
    DwemVarClear(&value);
  }
  EXPECT_EQ(item->get_Property(QelPixoItemProp_Type, nullptr), E_POINTER);
  // Without an owner the link has no query.
  VARIANT url;
  DwemVarInit(&url);
  ASSERT_EQ(Wrap(core.Get())->get_Property(QelPixoItemProp_Url, &url), S_OK);
  EXPECT_EQ(PixoItemNarrow(url.bstrVal), "zukpixo:/1/id/" + PixoItemNarrow(hex.c_str()));
  DwemVarClear(&url);
}

TEST_F(PixoItemTest, InlineItemsHaveNoIdAndTextObjects) {
  VARIANT text = PixoItemText(u"out to lunch");
  TQelPtr<TQelPixoItem> item = Wrap(Make(2, &text).Get());
  DwemVarClear(&text);
  // All three need an id: the two forms of it and the link built from it. An item with inline data
  // has none, so each is "not found".
  for (QelPixoItemProp id : {QelPixoItemProp_Id, QelPixoItemProp_IdHex, QelPixoItemProp_Url}) {
    VARIANT value;
    DwemVarInit(&value);
    EXPECT_EQ(item->get_Property(id, &value), QEL_E_NOT_FOUND) << id;
  }
  VARIANT value;
  DwemVarInit(&value);
  ASSERT_EQ(item->get_Property(QelPixoItemProp_DataObject, &value), S_OK);
  // For a text item the data object is the text itself as a string, not an object with an
  // interface.
  EXPECT_EQ(PixoItemNarrow(value.bstrVal), "out to lunch");
  DwemVarClear(&value);
  ASSERT_EQ(item->get_Property(QelPixoItemProp_MimeType, &value), S_OK);
  EXPECT_EQ(PixoItemNarrow(value.bstrVal), "text/plain");
  DwemVarClear(&value);
}

TEST_F(PixoItemTest, DataObjectsByType) {
  struct SCase {
    PixoItemType type;
    std::string data;
    HRESULT hr;
    VARTYPE vt;
  } cases[] = {
      {13, std::string("\x00\x00\x0E\x10", 4), S_OK, VT_DATE},  // 3600 s after the epoch
      {13, "abc", E_UNEXPECTED, VT_EMPTY},
      {10, kHomeTlv, S_OK, VT_DISPATCH},
      {11, kHomeTlv, S_OK, VT_DISPATCH},
      {10, std::string("\x00\x16\x00\x09Home", 8), E_FAIL, VT_EMPTY},  // a cut TLV
      {15, kAvTrack, S_OK, VT_DISPATCH},
      {15, "<avtrack><title>", E_UNEXPECTED, VT_EMPTY},
      {1024, kEmoticons, S_OK, VT_DISPATCH},
      {1024, "PK", E_FAIL, VT_EMPTY},
      {1, "icon", E_UNEXPECTED, VT_EMPTY},
  };
  // The first case reads its four bytes big-endian: 0x00000E10 is 3600. Three bytes are too few
  // for a time. In the cut location the length field says 9, but only the four bytes of "Home"
  // follow.
  for (const SCase& c : cases) {
    TQelPtr<IPixoItem> core = Cached(c.type, c.data);
    TQelPtr<TQelPixoItem> item = Wrap(core.Get());
    VARIANT value;
    DwemVarInit(&value);
    EXPECT_EQ(item->get_Property(QelPixoItemProp_DataObject, &value), c.hr) << c.type;
    EXPECT_EQ(value.vt, c.vt) << c.type;
    if (c.vt == VT_DATE) {
      DATE expected = 0;
      // The expected date comes from the same library conversion, so the test depends on the
      // seconds and not on how a DATE counts days.
      DwemUnixTimeToVarTime(3600, &expected);
      EXPECT_DOUBLE_EQ(value.date, expected);
    }
    if (c.vt == VT_DISPATCH) {
      // An emoticon set reports the id of its item as its name, while locations and avtracks carry
      // the name "Home" in their data.
      EXPECT_EQ(DocumentText(c.type, value.pdispVal), c.type == 1024 ? Id(core.Get()) : "Home")
          << c.type;
    }
    DwemVarClear(&value);
  }
}

// Location and avtrack objects become the data of their items and come back from it;
// objects of another class or for another type are refused and change nothing.
TEST_F(PixoItemTest, LocationAndAvTrackObjectsGoIntoTheirItems) {
  struct SCase {
    PixoItemType type;
    std::string document;  // what the object is made from
  } cases[] = {{10, kHomeTlv}, {11, kHomeTlv}, {15, kAvTrack}};
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.type);
    TQelPtr<TQelPixoItem> source = Wrap(Cached(c.type, c.document).Get());
    VARIANT object;
    DwemVarInit(&object);
    ASSERT_EQ(source->get_Property(QelPixoItemProp_DataObject, &object), S_OK);
    // The target starts with empty data, so the "Home" read back further down can only come from
    // the object that is put in.
    TQelPtr<IPixoItem> core = Cached(c.type, "");
    TQelPtr<TQelPixoItem> target = Wrap(core.Get());
    EXPECT_EQ(target->put_Property(QelPixoItemProp_DataObject, object), S_OK);
    DwemVarClear(&object);
    VARIANT back;
    DwemVarInit(&back);
    ASSERT_EQ(target->get_Property(QelPixoItemProp_DataObject, &back), S_OK);
    ASSERT_EQ(back.vt, VT_DISPATCH);
    EXPECT_EQ(DocumentText(c.type, back.pdispVal), "Home");
    DwemVarClear(&back);
  }
  // The wrong object for the type, a host's own object, and a type without objects.
  TQelPtr<TQelPixoItem> location = Wrap(Cached(10, kHomeTlv).Get());
  TQelPtr<TQelPixoItem> track = Wrap(Cached(15, kAvTrack).Get());
  VARIANT object;
  DwemVarInit(&object);
  ASSERT_EQ(location->get_Property(QelPixoItemProp_DataObject, &object), S_OK);
  // A location offered to an avtrack item is an invalid argument. Type 1 knows no data objects at
  // all and answers E_UNEXPECTED, whatever it is given.
  EXPECT_EQ(track->put_Property(QelPixoItemProp_DataObject, object), E_INVALIDARG);
  EXPECT_EQ(Wrap(Cached(1, std::string(80, 'i')).Get())->put_Property(QelPixoItemProp_DataObject,
                                                                      object),
            E_UNEXPECTED);
  DwemVarClear(&object);
  // Implemented by the test and not by the library. The count of 0 afterwards shows that the
  // refused call kept no reference to it. The variant only borrows the object, so it is not
  // cleared.
  ZoltTest::TCountingUnknown foreign;
  object.vt = VT_DISPATCH;
  object.pdispVal = &foreign;
  EXPECT_EQ(location->put_Property(QelPixoItemProp_DataObject, object), E_INVALIDARG);
  EXPECT_EQ(foreign.count, 0);
  VARIANT kept;
  DwemVarInit(&kept);
  // The avtrack item refused the location above and must still give its old document.
  ASSERT_EQ(track->get_Property(QelPixoItemProp_DataObject, &kept), S_OK);
  EXPECT_EQ(DocumentText(15, kept.pdispVal), "Home");
  DwemVarClear(&kept);
}

TEST_F(PixoItemTest, PuttingAnEmptyDataObjectClearsTheId) {
  TQelPtr<IPixoItem> core = Cached(1, std::string(80, 'i'));
  TQelPtr<TQelPixoItem> item = Wrap(core.Get());
  VARIANT empty;
  DwemVarInit(&empty);
  EXPECT_EQ(item->put_Property(QelPixoItemProp_DataObject, empty), S_OK);
  // Compared with null, an item whose id has been cleared counts as equal, which is how the test
  // sees that nothing is left in it.
  EXPECT_EQ(core->IsEqual(nullptr), S_OK);
  // The type can be read but not written, not even with an empty value. A number is no data object
  // either.
  EXPECT_EQ(item->put_Property(QelPixoItemProp_Type, empty), E_UNEXPECTED);
  VARIANT number;
  DwemVarInit(&number);
  number.vt = VT_I4;
  EXPECT_EQ(item->put_Property(QelPixoItemProp_DataObject, number), E_INVALIDARG);
}

TEST_F(PixoItemTest, DataThatIsNotLocalMustBeRequested) {
  TQelPtr<TQelPixoItem> item = Wrap(Uncached(1).Get());
  // These three need the bytes themselves. The error tells the caller to use RequestProperty, and
  // the value must stay empty.
  for (QelPixoItemProp id : {QelPixoItemProp_MimeType, QelPixoItemProp_Data,
                             QelPixoItemProp_DataStream}) {
    VARIANT value;
    DwemVarInit(&value);
    EXPECT_EQ(item->get_Property(id, &value), QEL_E_MUST_REQUEST) << id;
    EXPECT_EQ(value.vt, VT_EMPTY);
  }
}

TEST_F(PixoItemTest, DisplayNamePrefersTheFirstEnglishName) {
  TQelPtr<IPixoItem> core = Cached(1, std::string(70, 'n'));
  struct SCase {
    std::string xml;
    HRESULT hr;
    std::string name;
  } cases[] = {
      {"<ITEM><NAME TEXT=\"Default\"/><name TEXT=\"Second\" LANG=\"EN_US\"/>"
       "<NAME TEXT=\"Third\" LANG=\"en_us\"/></ITEM>",
       S_OK, "Second"},
      {"<ITEM><NAME TEXT=\"\"/><NAME TEXT=\"Only\" LANG=\"de\"/></ITEM>", S_OK, "Only"},
      {"<ITEM><OTHER TEXT=\"x\"/></ITEM>", QEL_E_NOT_FOUND, ""},
      {"not xml at all <", QEL_E_NOT_FOUND, ""},
  };
  // In the first case the default name comes first, but two English names follow, and the earlier
  // one wins. Element names and language codes match in either case. In the second an empty text
  // is passed over and the German name is taken.
  for (const SCase& c : cases) {
    TQelPtr<IPixoItem> name;
    ASSERT_EQ(DwemCreateSimpleInstance(CLSID_PixoItem, IID_IPixoItem, name.OutVoid()), S_OK);
    name->SetType(TQelPixoItem::kNameItemType);
    // The name is an item of its own in the cache. It shares the id of the icon and differs in
    // type, and that is how the icon finds it.
    name->SetId(U16(Id(core.Get())).c_str());
    TQelPtr<IBuffer> xml = Buffer(c.xml);
    // Each round stores under the same type and id, so the XML of the round before is replaced.
    ASSERT_EQ(m_manager->AddCachedItem(name.Get(), xml.Get()), S_OK);
    VARIANT value;
    DwemVarInit(&value);
    EXPECT_EQ(Wrap(core.Get())->get_Property(QelPixoItemProp_Name, &value), c.hr) << c.xml;
    if (c.hr == S_OK) {
      EXPECT_EQ(PixoItemNarrow(value.bstrVal), c.name);
    }
    DwemVarClear(&value);
  }
}

TEST_F(PixoItemTest, RequestingALocalPropertyAnswersOneDispatchLater) {
  TQelPtr<TQelPixoItem> item = Wrap(Cached(1, std::string(70, 'r')).Get());
  int32_t id = 0;
  ASSERT_EQ(item->RequestProperty(QelPixoItemProp_Type, &id), S_OK);
  EXPECT_GT(id, 0);
  // Nothing may be reported before RequestProperty has returned, because the host would not yet
  // know the id that the event carries.
  EXPECT_EQ(Event(QelEvent_OnPixoItemRequestPropertyResult), nullptr);
  // Runs the queued messages, and the answer is delivered among them.
  QuibDispatchMessages(-1);
  const QelTest::SEvent* event = Event(QelEvent_OnPixoItemRequestPropertyResult);
  ASSERT_NE(event, nullptr);
  ASSERT_EQ(event->args.size(), 5u);
  EXPECT_EQ(event->args[1].lVal, QelPixoItemProp_Type);
  EXPECT_EQ(event->args[2].lVal, id);
  EXPECT_EQ(event->args[3].lVal, S_OK);
  EXPECT_EQ(event->args[4].vt, VT_I4);
  EXPECT_EQ(event->args[4].lVal, 1);
  // A failure other than "not local" is answered at once, without an id.
  EXPECT_EQ(item->RequestProperty(QelPixoItemProp_DataObject, &id), E_UNEXPECTED);
  EXPECT_EQ(id, 0);
}

TEST_F(PixoItemTest, ApplyingItemsToIms) {
  TQelPtr<IIm> core;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_Im, IID_IIm, core.OutVoid()), S_OK);
  TQelPtr<TQelPixoItem> item = Wrap(Cached(1, std::string(70, 'a')).Get());
  // Goes through IQelPixoItem to reach the item's IDispatch, the form in which a host passes the
  // object.
  IDispatch* object = static_cast<IQelPixoItem*>(item.Get());
  // The item is of type 1, so it is refused under type 2 and accepted under its own type in the
  // next call.
  EXPECT_EQ(TQelPixoUtils::ApplyQelPixoItemToIm(2, object, core.Get()), E_UNEXPECTED);
  EXPECT_EQ(TQelPixoUtils::ApplyQelPixoItemToIm(1, object, core.Get()), S_OK);
  TQelPtr<IPixoItem> carried;
  EXPECT_EQ(core->GetPixoItem(1, carried.Out()), S_OK);
  EXPECT_EQ(TQelPixoUtils::ApplyQelPixoItemToIm(1, nullptr, core.Get()), E_POINTER);
  // The session is a valid dispatch object but no buddy-art item, which is told apart from a null
  // object by the error.
  EXPECT_EQ(TQelPixoUtils::ApplyQelPixoItemToIm(1, m_session->AsDispatch(), core.Get()),
            E_NOINTERFACE);
}

// The client buddy-art manager

TEST_F(PixoItemTest, OwnItemReportsGivePreferenceErrors) {
  TQelPtr<QELOS::TQelPixoManager> manager;
  ASSERT_EQ(QELOS::TQelPixoManager::Create(m_session, manager.Out()), S_OK);
  TQelPtr<IPixoItem> refused = Uncached(2);
  TQelPtr<IPixoItem> missing = Uncached(1);
  // Four reports with different codes. Code 3 for the type 2 item and code 1 for the item without
  // cached data each give an error event; codes 0 and 2 give none.
  const SPixoUpdate records[] = {{refused.Get(), 3, nullptr}, {missing.Get(), 1, nullptr},
                                 {missing.Get(), 0, nullptr}, {missing.Get(), 2, refused.Get()}};
  EXPECT_EQ(manager->OnPixoUpdate(0, records), E_UNEXPECTED);
  EXPECT_EQ(manager->OnPixoUpdate(1, nullptr), E_POINTER);
  // The two refused calls must not have raised events, since everything recorded from here on is
  // counted below.
  EXPECT_TRUE(m_sink.events.empty());
  ASSERT_EQ(manager->OnPixoUpdate(4, records), S_OK);
  std::vector<std::pair<std::string, int32_t>> errors;
  for (const QelTest::SEvent& event : m_sink.events)
    if (event.id == QelEvent_OnPreferenceError)
      errors.emplace_back(PixoItemNarrow(event.args[0].bstrVal), event.args[1].lVal);
  // The refusal, then the upload that had no cached data.
  const std::vector<std::pair<std::string, int32_t>> expected = {
      {"qelos.personalityDefault.2", E_FAIL}, {"qelos.personalityDefault.1", E_FAIL}};
  // The order is compared as well: events come in the order of the records. The number at the end
  // of the preference name is the item type.
  EXPECT_EQ(errors, expected);
  EXPECT_EQ(manager->OnUploadError(1, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(manager->OnUploadComplete(1, nullptr, missing.Get()), S_OK);
}

// The icon cache and its file

// An independent writer of the icon-cache file: UTF-16 big-endian with a byte-order mark.
std::string Utf16BigEndian(const std::u16string& text) {
  // The byte-order mark FE FF comes first, then each unit with its high byte before its low one.
  // The letter A (0x0041) becomes 00 41.
  std::string out = "\xFE\xFF";
  for (char16_t unit : text) {
    out += static_cast<char>(unit >> 8);
    out += static_cast<char>(unit & 0xFF);
  }
  return out;
}

std::u16string EntryText(const char16_t* name, const char16_t* id, const char16_t* flag) {
  // In this file format the closing tags are written with a backslash and not a slash, so an
  // ordinary XML writer could not produce it. The reader has to accept exactly this form.
  std::u16string text = u" <entry>\n  <screenname>";
  text += name;
  text += u"<\\screenname>\n  <pixoCacheID>";
  text += id;
  text += u"<\\pixoCacheID>\n";
  // With a null flag the whole overridePixo element is left out, which makes an entry that the
  // reader treats as incomplete.
  if (flag) {
    text += u"  <overridePixo>";
    text += flag;
    text += u"<\\overridePixo>\n";
  }
  return text + u" <\\entry>\n";
}

std::u16string FileText(const std::u16string& entries, bool root = true) {
  std::u16string text = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
  // Without the root the entries themselves are still well formed, so a refusal can only be due to
  // the missing root.
  if (root) text += u"<nonPixoIconMap version=\"1.0\">\n";
  text += entries;
  if (root) text += u"<\\nonPixoIconMap>\n";
  return text;
}

class IconCacheTest : public PixoItemTest {
 protected:
  TQelPtr<TQelBuddyIconCache> NewCache(const std::string& path = "") {
    TQelPtr<TQelBuddyIconCache> cache;
    EXPECT_EQ(TQelBuddyIconCache::Create(m_session, U16(path).c_str(), cache.Out()), S_OK);
    return cache;
  }
  // The ids cached for the names (an empty text where none is).
  std::vector<std::string> Ids(TQelBuddyIconCache* cache, const std::vector<const char16_t*>& names) {
    std::vector<std::string> ids;
    for (const char16_t* name : names) {
      TQelPtr<IPixoItem> item;
      // A failed lookup gives an empty text in its place, so the list always has one entry for
      // each name and can be compared by position.
      ids.push_back(SUCCEEDED(cache->GetPixoItem(name, 1, item.Out())) ? Id(item.Get()) : "");
    }
    return ids;
  }
  std::string FilePath() const { return m_home.Path() + "/icons"; }
  void WriteFile(const std::string& bytes) {
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before a cache reads it.
    std::ofstream(FilePath(), std::ios::binary) << bytes;
  }
};

TEST_F(IconCacheTest, FilesFromAnIndependentWriter) {
  const std::u16string two = EntryText(u"Ann", u"AQID", u"true") + EntryText(u"bob", u"BAUG", u"FALSE");
  struct SCase {
    const char* what;
    std::string bytes;
    HRESULT hr;
    std::vector<std::string> ids;  // of "ann", "bob", "cy"
  } cases[] = {
      {"good", Utf16BigEndian(FileText(two)), S_OK, {"AQID", "BAUG", ""}},
      {"no root", Utf16BigEndian(FileText(two, false)), E_FAIL, {"", "", ""}},
      {"third entry cut", Utf16BigEndian(FileText(two + EntryText(u"cy", u"BwgJ", nullptr) +
                                                  EntryText(u"dee", u"CgsM", u"true"))),
       S_OK, {"AQID", "BAUG", ""}},
      {"a name twice", Utf16BigEndian(FileText(two + EntryText(u"A NN", u"BwgJ", u"true"))), S_OK,
       {"AQID", "BAUG", ""}},
      {"odd length", Utf16BigEndian(FileText(two + EntryText(u"cy", u"BwgJ", u"true"))) + "\x01",
       S_OK, {"AQID", "BAUG", "BwgJ"}},
      {"cut short",
       Utf16BigEndian(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
                      u"<nonPixoIconMap version=\"1.0\">\n" +
                      two + EntryText(u"cy", u"BwgJ", u"true").substr(0, 40)),
       S_OK, {"AQID", "BAUG", ""}},
      {"escaped name", Utf16BigEndian(FileText(EntryText(u"A&amp;nn", u"AQID", u"true"))), S_OK,
       {"", "", ""}},
  };
  // A broken entry does not spoil the ones before it: Ann and Bob stay and the result is S_OK.
  // When a name comes twice, in normal form, the first id is kept. A single byte left over at the
  // end is ignored.
  for (const SCase& c : cases) {
    WriteFile(c.bytes);
    // Each case gets a new cache, so entries of the case before cannot pass for loaded ones.
    TQelPtr<TQelBuddyIconCache> cache = NewCache();
    EXPECT_EQ(cache->LoadFromFile(U16(FilePath()).c_str()), c.hr) << c.what;
    // The names are spelled differently from those in the file, so the lookups also depend on the
    // normal form.
    EXPECT_EQ(Ids(cache.Get(), {u"ann", u"Bob", u"c y"}), c.ids) << c.what;
  }
  // The escaped name reads back unescaped.
  WriteFile(Utf16BigEndian(FileText(EntryText(u"A&amp;nn", u"AQID", u"true"))));
  TQelPtr<TQelBuddyIconCache> cache = NewCache();
  ASSERT_EQ(cache->LoadFromFile(U16(FilePath()).c_str()), S_OK);
  EXPECT_EQ(Ids(cache.Get(), {u"a&nn"}), std::vector<std::string>{"AQID"});
}

TEST_F(IconCacheTest, RoundTripThroughTheFile) {
  {
    // A cache made with a path writes its changes there by itself; this test never calls a save.
    // The block ends its life before the file is read.
    TQelPtr<TQelBuddyIconCache> cache = NewCache(FilePath());
    TQelPtr<IPixoItem> item = Uncached(1);
    EXPECT_EQ(cache->SetPixoItem(u"Peer <One>", item.Get()), S_OK);
    TQelPtr<IBuffer> icon = Buffer(std::string(90, 'p'));
    EXPECT_EQ(cache->InsertBuddyIcon(u"Peer Two", icon.Get()), S_OK);
  }  // saved as it goes
  std::ifstream file(FilePath(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFE\xFF");
  std::u16string text;
  // Puts each unit together from two bytes, high byte first, after skipping the mark. The casts to
  // uint8_t keep bytes above 0x7F from being sign-extended into the other half.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2)
    text += static_cast<char16_t>((static_cast<uint8_t>(bytes[i]) << 8) | static_cast<uint8_t>(bytes[i + 1]));
  // Names are stored in normal form, without the space and in lower case, and the angle brackets
  // are written as entities so that they cannot be taken for tags.
  EXPECT_NE(text.find(u"<screenname>peer&lt;one&gt;<\\screenname>"), std::u16string::npos);
  EXPECT_NE(text.find(u"<overridePixo>false<\\overridePixo>"), std::u16string::npos);
  // The closing tag has 17 characters and the line feed is the 18th, so the comparison covers the
  // very end of the file.
  EXPECT_EQ(text.substr(text.size() - 18), u"<\\nonPixoIconMap>\n");
  // All permission bits are compared: the owner may read and write, and group and others have no
  // access.
  EXPECT_EQ(std::filesystem::status(FilePath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The second cache loads the file when it is created with the path. No call to LoadFromFile is
  // needed.
  TQelPtr<TQelBuddyIconCache> again = NewCache(FilePath());
  const std::vector<std::string> ids = Ids(again.Get(), {u"peer<one>", u"peertwo"});
  EXPECT_EQ(ids[0], "AAECAwQFBgcICQoLDA0ODw==");
  ASSERT_NE(ids[1], "");
  // The inserted icon's bytes are in the buddy-art cache under its id.
  TQelPtr<IPixoItem> two;
  ASSERT_EQ(again->GetPixoItem(u"PeerTwo", 1, two.Out()), S_OK);
  TQelPtr<IBuffer> data;
  EXPECT_EQ(m_manager->GetCachedItem(two.Get(), data.Out()), S_OK);
}

TEST_F(IconCacheTest, WhatTheCacheKeeps) {
  TQelPtr<TQelBuddyIconCache> cache = NewCache();
  TQelPtr<IPixoItem> item;
  // Only type 1 is kept here. Another type is E_NOTIMPL, whereas a name without an entry is
  // E_FAIL.
  EXPECT_EQ(cache->GetPixoItem(u"ann", 2, item.Out()), E_NOTIMPL);
  EXPECT_EQ(cache->GetPixoItem(u"ann", 1, item.Out()), E_FAIL);
  VARIANT small = Bytes("tiny icon");
  TQelPtr<IPixoItem> inlineIcon = Make(1, &small);  // carries its data: not kept
  DwemVarClear(&small);
  // S_FALSE means that nothing was stored and nothing went wrong. An inline icon has no id, and an
  // id is all that the map could record.
  EXPECT_EQ(cache->SetPixoItem(u"ann", inlineIcon.Get()), S_FALSE);
  EXPECT_EQ(cache->SetPixoItem(u"ann", Uncached(2).Get()), E_NOTIMPL);
  EXPECT_EQ(cache->SetPixoItem(u"ann", nullptr), E_POINTER);
  TQelPtr<IBuffer> nothing = Buffer("");
  // An empty buffer gives no icon that could be stored, and the call fails.
  EXPECT_EQ(cache->InsertBuddyIcon(u"ann", nothing.Get()), E_FAIL);
  // An empty map writes the header and the root only.
  TQelPtr<IBuffer> flat = Buffer("");
  ASSERT_EQ(cache->Flatten(flat.Get()), S_OK);
  int32_t total = 0;
  flat->GetTotalBytes(&total);
  const std::u16string expected =
      u"\uFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<nonPixoIconMap version=\"1.0\">\n"
      u"<\\nonPixoIconMap>\n";
  // Two bytes for each unit, the byte-order mark included, as the expected text starts with it.
  EXPECT_EQ(total, static_cast<int32_t>(2 * expected.size()));
  // The same icon is recognised by its size and checksum.
  TQelPtr<IBuffer> icon = Buffer(std::string(120, 'z'));
  ASSERT_EQ(cache->InsertBuddyIcon(u"Ann", icon.Get()), S_OK);
  TQelPtr<IBuddyIcon> object;
  ASSERT_EQ(DwemCreateSimpleInstance(CLSID_BuddyIcon, IID_IBuddyIcon, object.OutVoid()), S_OK);
  ASSERT_EQ(object->Init(icon.Get(), 0, nullptr), S_OK);
  // The description is filled from an icon object made of the same bytes, so its size and checksum
  // are worked out independently of the cache.
  BuddyIconDescription description{};
  object->GetSize(&description.size);
  object->GetChecksum(&description.checksum);
  bool same = false;
  EXPECT_EQ(cache->IsSameBuddyIcon(u"ann", &description, &same), S_OK);
  EXPECT_TRUE(same);
  // Flips one bit and leaves the size as it was, so the checksum alone has to make the difference.
  description.checksum ^= 1;
  EXPECT_EQ(cache->IsSameBuddyIcon(u"ann", &description, &same), S_OK);
  EXPECT_FALSE(same);
  // For a name without an entry the call still succeeds and answers false.
  EXPECT_EQ(cache->IsSameBuddyIcon(u"bob", &description, &same), S_OK);
  EXPECT_FALSE(same);
}

TEST_F(IconCacheTest, TheCacheOutlivesItsSessionIntoTheNextOfThatIdentity) {
  TQelPtr<QELOS::TQelBuddyIconCache> cache;
  ASSERT_EQ(m_session->GetBuddyIconCache(cache.Out()), S_OK);
  TQelPtr<IBuffer> icon = Buffer(std::string(100, 'o'));
  ASSERT_EQ(cache->InsertBuddyIcon(u"Old Friend", icon.Get()), S_OK);
  // The cache, the manager and then the session are released, so that the next session has to find
  // the icon in what was stored and not in live objects.
  cache.Reset();
  m_manager.Reset();
  QelTest::Disconnect(m_session, m_cookie);
  m_session->Release();

  // The new session takes the place of the old one in the fixture, with its manager and cookie, so
  // that TearDown releases and disconnects the right one.
  m_session = NewSession();
  ASSERT_NE(m_session, nullptr);
  ASSERT_EQ(m_session->put_Identity(u"pixoowner"), S_OK);  // the same identity
  ASSERT_EQ(m_session->GetPixoManager(m_manager.Out()), S_OK);
  m_cookie = QelTest::Connect(m_session, &m_sink);
  VARIANT value;
  DwemVarInit(&value);
  ASSERT_EQ(m_session->get_Property(QelSessionProp_PixoCacheManager, &value), S_OK);
  ASSERT_EQ(value.vt, VT_DISPATCH);
  IQelPixoCacheManager* manager = nullptr;
  ASSERT_EQ(value.pdispVal->QueryInterface(IID_IQelPixoCacheManager,
                                           reinterpret_cast<void**>(&manager)),
            S_OK);
  IQelPixoItem* item = nullptr;
  ASSERT_EQ(manager->GetItemByUserName(1, u"oldfriend", &item), S_OK);
  VARIANT bytes;
  DwemVarInit(&bytes);
  EXPECT_EQ(item->get_Property(QelPixoItemProp_Data, &bytes), S_OK);
  // Getting the same 100 bytes back shows that both the map from name to id and the data under
  // that id were still there for the new session.
  EXPECT_EQ(ArrayBytes(bytes), std::string(100, 'o'));
  DwemVarClear(&bytes);
  item->Release();
  // The lookup gives E_FAIL for an unknown name and E_NOTIMPL for a type other than 1, the same
  // answers as the cache behind it.
  EXPECT_EQ(manager->GetItemByUserName(1, u"stranger", &item), E_FAIL);
  EXPECT_EQ(manager->GetItemByUserName(2, u"oldfriend", &item), E_NOTIMPL);
  manager->Release();
  DwemVarClear(&value);
}

}  // namespace
