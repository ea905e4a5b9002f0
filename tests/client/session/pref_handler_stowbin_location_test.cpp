// Favourite locations through a signed-on session with the PELAN stored list: reading
// the list and one favourite, writing a location object, removal, server changes and
// damaged stored forms.
#include <gtest/gtest.h>

#include "client/session/qel_location.h"
#include "client/session/qel_pref_map.h"
#include "client/session/qel_preferences.h"
#include "tests/client/conversations/buddy_list_fixture.h"
#include "tests/support/tlv_encoder.h"

namespace {

using ZoltTest::TBodyItem;
using ZoltTest::TTlvEncoder;

constexpr char16_t kFavorites[] = u"qelos.location.favorites";
// The class number of the stored-list items that hold favourites; kStoredForm is the attribute in
// which such an item carries its encoded location.
constexpr uint16_t kLocationClass = 0x1E;
constexpr uint16_t kStoredForm = 343;

// TLV 22 holds the name and TLV 1 the property the tests read back under the same number, stored
// as text.
std::vector<uint8_t> HomeForm() { return TTlvEncoder().Text(22, "home").Text(1, "48.85").Encoded(); }
std::vector<uint8_t> OfficeForm() {
  return TTlvEncoder().Text(22, "Office").Minimal(1001, 0x0A000001).Encoded();
}

// The value of one TLV of an attribute list (empty when absent).
std::vector<uint8_t> Attribute(const ZoltTest::TBodyBytes& list, uint16_t tag) {
  // Walks the list TLV by TLV: two bytes of tag, two of length, high byte first, then the value.
  // Tag 343 is stored as 01 57. The length leaves out the four header bytes, hence the step of 4 +
  // length.
  for (size_t at = 0; at + 4 <= list.size();) {
    const uint16_t found = static_cast<uint16_t>(list[at] << 8 | list[at + 1]);
    const size_t length = static_cast<size_t>(list[at + 2] << 8 | list[at + 3]);
    // A length that runs past the end stops the walk, so a cut list gives the empty result and is
    // not read beyond its end.
    if (at + 4 + length > list.size()) break;
    if (found == tag) return std::vector<uint8_t>(list.begin() + static_cast<long>(at) + 4,
                                                  list.begin() + static_cast<long>(at + 4 + length));
    at += 4 + length;
  }
  return {};
}

VARIANT Object(IDispatch* object) {
  VARIANT value;
  DwemVarInit(&value);
  value.vt = VT_DISPATCH;
  value.pdispVal = object;
  // The value takes a reference of its own, so clearing it leaves the caller's object alive.
  object->AddRef();
  return value;
}

class LocationPrefTest : public BuddyListTest::BuddyListSessionTest {
 protected:
  // Favourites "home", "Office" and "broken" (its stored form cut inside a TLV).
  void BeforeStart() override {
    ZoltTest::TBody body = ZoltTest::BuddyListBody();
    std::vector<uint8_t> broken = TTlvEncoder().Text(22, "broken").Encoded();
    // Dropping the last byte leaves a length field that promises one byte more than is there.
    broken.pop_back();
    uint16_t id = 0x7401;
    // Only the first entry spells out its type; the element type of the list is deduced from it
    // and the other two convert to it. The items get the ids 0x7401 to 0x7403.
    for (const auto& [name, form] : {std::pair<const char*, std::vector<uint8_t>>{"home", HomeForm()},
                                     {"Office", OfficeForm()},
                                     {"broken", broken}}) {
      TBodyItem item{name, 0, id++, kLocationClass, {}};
      ZoltTest::PutTlv(item.attributes, kStoredForm, form);
      body.items.push_back(item);
    }
    m_stowbin->SetList(body);
    m_stowbin->SetRights(PelanTest::StowbinRights({}, 31));
  }
  // Calling the handler itself shows results such as QEL_S_UNCHANGED and QEL_S_NEEDS_COMMIT, where
  // Prefs() answers S_OK in these tests. The reference is kept in m_held.
  QELOS::TQelPrefHandler* Handler(const char16_t* key) {
    QELOS::TQelPrefHandler* handler = nullptr;
    EXPECT_EQ(QELOS::QelGetPrefAccessorHandler(m_session, key, &handler), S_OK);
    if (handler) m_held.emplace_back(handler);
    return handler;
  }
  // The location object of a key, or null with the read's result in *result.
  IQelLocation* Favourite(const char16_t* key, HRESULT* result = nullptr) {
    // Reads through the preference tree and asks the object for IQelLocation. That gives a
    // separate reference, so the value can be cleared before the pointer goes to m_held.
    VARIANT value;
    DwemVarInit(&value);
    HRESULT hr = m_session->Prefs()->GetValue(key, &value);
    if (result) *result = hr;
    IQelLocation* location = nullptr;
    if (hr == S_OK && value.vt == VT_DISPATCH && value.pdispVal)
      value.pdispVal->QueryInterface(IID_IQelLocation, reinterpret_cast<void**>(&location));
    DwemVarClear(&value);
    if (location) m_held.emplace_back(location);
    return location;
  }
  static std::u16string Text(IQelLocation* location, int32_t id) {
    VARIANT value;
    DwemVarInit(&value);
    // "!" stands for a null location or a property that cannot be read, which keeps both apart
    // from an empty text.
    if (!location || location->get_Property(id, &value) != S_OK) return u"!";
    // Values of other types are converted in place, so that numeric properties can be compared as
    // text too.
    if (value.vt != VT_BSTR) DwemVarChangeType(&value, &value, VT_BSTR);
    std::u16string text = QelTest::VariantText(value);
    DwemVarClear(&value);
    return text;
  }
  std::vector<std::u16string> ListedNames() {
    VARIANT value;
    DwemVarInit(&value);
    std::vector<std::u16string> names;
    // A failed read or a value that is not an array gives the single entry "!", so it cannot be
    // mistaken for an empty list.
    if (m_session->Prefs()->GetValue(kFavorites, &value) != S_OK || value.vt != (VT_ARRAY | VT_VARIANT))
      return {u"!"};
    int32_t lower = 0, upper = -1;
    DwemSafeArrayGetLBound(value.parray, 1, &lower);
    DwemSafeArrayGetUBound(value.parray, 1, &upper);
    for (int32_t i = lower; i <= upper; ++i) {
      VARIANT element;
      DwemVarInit(&element);
      DwemSafeArrayGetElement(value.parray, &i, &element);
      IQelLocation* location = nullptr;
      if (element.vt == VT_DISPATCH && element.pdispVal)
        element.pdispVal->QueryInterface(IID_IQelLocation, reinterpret_cast<void**>(&location));
      // An element that is not a location still adds an entry, "!", because Text accepts null. It
      // is therefore noticed instead of being skipped.
      names.push_back(Text(location, QelLocationProp_Name));
      if (location) location->Release();
      DwemVarClear(&element);
    }
    DwemVarClear(&value);
    // Sorting makes the comparison independent of the order of the list. Capitals sort first, so
    // "Office" comes before "home".
    std::sort(names.begin(), names.end());
    return names;
  }
  // The stored form of a favourite on the server (empty when absent).
  std::vector<uint8_t> ServerForm(const std::string& name) {
    // Looks at the service's own copy of the list, not the session's, and compares names exactly,
    // so "home" and "HOME" differ here.
    for (const TBodyItem& item : m_stowbin->List().items)
      if (item.classNumber == kLocationClass && item.name == name) return Attribute(item.attributes, kStoredForm);
    return {};
  }
  QELOS::TQelLocation* NewLocation() {
    QELOS::TQelLocation* location = nullptr;
    // The cast gives the null pointer its type for the call. With no buffer to read, the location
    // starts without a name or other properties.
    EXPECT_EQ(QELOS::TQelLocation::Create(m_session, static_cast<IBuffer*>(nullptr), &location), S_OK);
    if (location) m_held.emplace_back(static_cast<IQelLocation*>(location));
    return location;
  }
  HRESULT Put(IQelLocation* location, int32_t id, const char16_t* text) {
    VARIANT value;
    DwemVarInit(&value);
    value.vt = VT_BSTR;
    value.bstrVal = QuibAllocString(text);
    HRESULT hr = location->put_Property(id, value);
    DwemVarClear(&value);
    return hr;
  }
  // The keys come in order of arrival with repeats kept, so comparing the whole list also finds a
  // change reported twice.
  std::vector<std::u16string> ChangedKeys() const {
    std::vector<std::u16string> keys;
    for (const QelTest::SEvent& event : m_sink.events)
      if (event.id == QelEvent_OnPreferenceChange) keys.push_back(QelTest::VariantText(event.args[0]));
    return keys;
  }
};

TEST_F(LocationPrefTest, ReadsTheListAndOneFavourite) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  // The value of the list key holds the favourites that can be decoded, which leaves two of the
  // three stored items.
  EXPECT_EQ(ListedNames(), (std::vector<std::u16string>{u"Office", u"home"})) << "the damaged one left out";
  struct SCase {
    const char16_t* key;
    HRESULT result;
    int32_t property;
    std::u16string value;
  };
  // The last part of the key finds the item without regard to case: HOME finds "home" and office
  // finds "Office". The stored text "48.85" reads back as "48.850000".
  const SCase cases[] = {
      {u"qelos.location.favorites.HOME", S_OK, 1, u"48.850000"},
      {u"qelos.location.favorites.home", S_OK, QelLocationProp_Name, u"home"},
      {u"qelos.location.favorites.office", S_OK, QelLocationProp_Address, u"10.0.0.1"},
      {u"qelos.location.favorites.attic", QEL_E_NOT_FOUND, 0, u""},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(BuddyListTest::Narrow(c.key));
    HRESULT hr = S_OK;
    IQelLocation* location = Favourite(c.key, &hr);
    EXPECT_EQ(hr, c.result);
    // The row for a missing favourite has no location to look at, so only its result is checked.
    if (c.result == S_OK) {
      EXPECT_EQ(Text(location, c.property), c.value);
    }
  }
  HRESULT hr = S_OK;
  EXPECT_EQ(Favourite(u"qelos.location.favorites.broken", &hr), nullptr);
  // The damaged item exists but cannot be decoded, so asking for it by name fails instead of
  // giving a half-filled location.
  EXPECT_TRUE(FAILED(hr));
  VARIANT children;
  DwemVarInit(&children);
  ASSERT_EQ(m_session->Prefs()->GetChildSpecifiers(kFavorites, &children), S_OK);
  int32_t upper = -1;
  DwemSafeArrayGetUBound(children.parray, 1, &upper);
  // Child keys come from the items without decoding them, so the damaged one counts here: indexes
  // 0 to 2.
  EXPECT_EQ(upper, 2) << "all three favourites";
  DwemVarClear(&children);
}

TEST_F(LocationPrefTest, ANamelessLocationTakesTheNickname) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  QELOS::TQelLocation* cabin = NewLocation();
  ASSERT_EQ(Put(cabin, 1, u"61.2"), S_OK);
  // "auto" needs the platform's gateway lookup, which this platform lacks.
  EXPECT_EQ(Put(cabin, QelLocationProp_Address, u"auto"), E_NOTIMPL);
  // The refused put leaves no address behind, so the read fails and gives the "!" marker.
  EXPECT_EQ(Text(cabin, QelLocationProp_Address), u"!");
  VARIANT value = Object(cabin);
  m_sink.Clear();
  EXPECT_EQ(m_session->Prefs()->SetValue(u"qelos.location.favorites.cabin", value), S_OK);
  // The name is written into the caller's own object, taken from the last part of the key, and not
  // just into the stored form.
  EXPECT_EQ(Text(cabin, QelLocationProp_Name), u"cabin");
  // The expected bytes have TLV 1 before TLV 22, although the name was added last.
  const std::vector<uint8_t> form = TTlvEncoder().Text(1, "61.2").Text(22, "cabin").Encoded();
  // The write reaches the service through later traffic, so its list has to be polled before the
  // bytes are compared.
  ASSERT_TRUE(RunUntil([&] { return !ServerForm("cabin").empty(); }));
  EXPECT_EQ(ServerForm("cabin"), form);
  EXPECT_EQ(ChangedKeys(), (std::vector<std::u16string>{u"qelos.location.favorites.cabin"}));
  // The same form again changes nothing; through the list key too.
  EXPECT_EQ(Handler(u"qelos.location.favorites.cabin")->SetValue(u"qelos.location.favorites.cabin", value),
            QEL_S_UNCHANGED);
  SAFEARRAYBOUND bound = {1, 0};
  VARIANT list;
  DwemVarInit(&list);
  list.vt = VT_ARRAY | VT_VARIANT;
  list.parray = DwemSafeArrayCreate(VT_VARIANT, 1, &bound);
  int32_t first = 0;
  DwemSafeArrayPutElement(list.parray, &first, &value);
  // One entry whose form matches the stored one leaves the list as it was. The other favourites
  // are missing from this array and are still listed at the end of the test, so writing the list
  // key does not remove them.
  EXPECT_EQ(Handler(kFavorites)->SetValue(kFavorites, list), QEL_S_UNCHANGED);
  // The array holds a reference to this same object, so the new property is seen through the list
  // without rebuilding it.
  ASSERT_EQ(Put(cabin, 2, u"-149.9"), S_OK);
  EXPECT_EQ(Handler(kFavorites)->SetValue(kFavorites, list), QEL_S_NEEDS_COMMIT);
  DwemVarClear(&list);
  DwemVarClear(&value);
  EXPECT_EQ(ListedNames(), (std::vector<std::u16string>{u"Office", u"cabin", u"home"}));
}

TEST_F(LocationPrefTest, BadValuesAreRefused) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  VARIANT text;
  DwemVarInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = QuibAllocString(u"not a location");
  struct SCase {
    const char16_t* key;
    HRESULT result;
  };
  // A text is refused under both keys: one expects a location object, the other an array of them.
  for (const SCase& c : {SCase{u"qelos.location.favorites.cabin", E_INVALIDARG}, SCase{kFavorites, E_INVALIDARG}}) {
    SCOPED_TRACE(BuddyListTest::Narrow(c.key));
    EXPECT_EQ(Handler(c.key)->SetValue(c.key, text), c.result);
  }
  DwemVarClear(&text);
  // A location object without a name written through the list key has no name to use.
  VARIANT nameless = Object(NewLocation());
  SAFEARRAYBOUND bound = {1, 0};
  VARIANT list;
  DwemVarInit(&list);
  list.vt = VT_ARRAY | VT_VARIANT;
  list.parray = DwemSafeArrayCreate(VT_VARIANT, 1, &bound);
  int32_t first = 0;
  DwemSafeArrayPutElement(list.parray, &first, &nameless);
  // Unlike a key for one favourite, the list key has no last part that could serve as the name.
  EXPECT_EQ(Handler(kFavorites)->SetValue(kFavorites, list), E_INVALIDARG);
  DwemVarClear(&list);
  DwemVarClear(&nameless);
  // None of the refused writes has added or removed a favourite.
  EXPECT_EQ(ListedNames(), (std::vector<std::u16string>{u"Office", u"home"}));
}

TEST_F(LocationPrefTest, ResetRemovesFavourites) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  // The name is matched without regard to case here as well, so HOME removes "home".
  EXPECT_EQ(Handler(u"qelos.location.favorites.HOME")->Reset(u"qelos.location.favorites.HOME"),
            QEL_S_NEEDS_COMMIT);
  // A second reset finds nothing to remove and reports that instead of an error.
  EXPECT_EQ(Handler(u"qelos.location.favorites.home")->Reset(u"qelos.location.favorites.home"),
            QEL_S_UNCHANGED);
  HRESULT hr = S_OK;
  Favourite(u"qelos.location.favorites.home", &hr);
  EXPECT_EQ(hr, QEL_E_NOT_FOUND);
  EXPECT_EQ(m_session->Prefs()->Reset(kFavorites), S_OK);
  // An empty list is still an array. A failed read would have given "!" here.
  EXPECT_EQ(ListedNames(), std::vector<std::u16string>{});
  EXPECT_EQ(Handler(kFavorites)->Reset(kFavorites), QEL_S_UNCHANGED);
  // The session's view is empty at once, while the service's list follows when the removal has
  // been sent, hence the wait.
  ASSERT_TRUE(RunUntil([&] { return ServerForm("Office").empty(); }));
}

TEST_F(LocationPrefTest, ServerChangeFiresTheFavouriteKey) {
  ASSERT_NO_FATAL_FAILURE(SignOnWithList());
  // Events from signing on are dropped, so that the list below holds nothing but the service's
  // change.
  m_sink.Clear();
  TBodyItem lab{"lab", 0, 0x7501, kLocationClass, {}};
  ZoltTest::PutTlv(lab.attributes, kStoredForm, TTlvEncoder().Text(22, "lab").Encoded());
  ASSERT_TRUE(m_stowbin->Reflect(0, {{0x08, {lab}, {}}}, true));
  ASSERT_TRUE(RunUntil([&] { return !ChangedKeys().empty(); }));
  // The key is built from the item's name, so a host learns which favourite changed without
  // reading the whole list again.
  EXPECT_EQ(ChangedKeys(), (std::vector<std::u16string>{u"qelos.location.favorites.lab"}));
  EXPECT_EQ(Text(Favourite(u"qelos.location.favorites.lab"), QelLocationProp_Name), u"lab");
}

}  // namespace
