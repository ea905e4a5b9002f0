// Participants and the participant list: properties, name matching in normal form,
// replacement, removal with the states set on entering and leaving, the array form.
#include <string>

#include "client/conversations/qel_participant.h"
#include "client/conversations/qel_participant_list.h"
#include "client/conversations/qel_user.h"
#include "client/session/qel_session.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "runtime/alloc_string.h"
#include "tests/support/qel_fixture.h"

namespace {

using QELOS::TQelParticipant;
using QELOS::TQelParticipantList;

// A null name reads as an empty text. The text is copied before the string is freed, so the caller
// owns nothing that needs releasing.
std::u16string NameOf(IQelParticipant* participant) {
  BSTR name = nullptr;
  EXPECT_EQ(participant->get_Name(&name), S_OK);
  std::u16string value = name ? name : u"";
  QuibFreeString(name);
  return value;
}

int32_t StateOf(IQelParticipant* participant) {
  VARIANT state;
  DwemVarInit(&state);
  EXPECT_EQ(participant->get_Property(QelParticipantProp_State, &state), S_OK);
  EXPECT_EQ(state.vt, VT_I4);
  return state.lVal;
}

class ParticipantTest : public QelTest::TQelFixture {
 protected:
  void SetUp() override {
    TQelFixture::SetUp();
    m_session = NewSession();
    ASSERT_NE(m_session, nullptr);
    // The list gets its session right after it is made, because the tests let it create
    // participants from bare names.
    m_list = std::make_unique<TQelParticipantList>();
    m_list->SetSession(m_session);
  }
  void TearDown() override {
    // The list was given the session's pointer, so it goes first. The session is tested for null
    // because TearDown also runs when SetUp stopped at its assertion.
    m_list.reset();
    if (m_session) m_session->Release();
    TQelFixture::TearDown();
  }
  // The caller owns the record returned and must release it.
  IParticipant* Record(const char16_t* name) {
    IParticipant* record = nullptr;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_Participant, IID_IParticipant,
                                       reinterpret_cast<void**>(&record)),
              S_OK);
    record->SetScreenName(name);
    return record;
  }
  std::vector<std::u16string> Names() const {
    std::vector<std::u16string> names;
    for (size_t i = 0; i < m_list->Count(); ++i) names.push_back(NameOf(m_list->At(i)));
    return names;
  }

  QELOS::TQelSession* m_session = nullptr;
  std::unique_ptr<TQelParticipantList> m_list;
};

TEST_F(ParticipantTest, PropertiesAndUser) {
  IParticipant* record = Record(u"Ann Lee");
  record->SetOwner(true);
  TQelParticipant* participant = nullptr;
  ASSERT_EQ(TQelParticipant::Create(m_session, record, &participant), S_OK);
  EXPECT_EQ(NameOf(participant), u"Ann Lee");
  VARIANT value;
  DwemVarInit(&value);
  ASSERT_EQ(participant->get_Property(QelParticipantProp_Owner, &value), S_OK);
  EXPECT_EQ(value.vt, VT_BOOL);
  EXPECT_EQ(value.boolVal, VARIANT_TRUE);
  // The participant reads the record anew on each call: clearing the owner flag on the record
  // shows at once in the property.
  record->SetOwner(false);
  ASSERT_EQ(participant->get_Property(QelParticipantProp_Owner, &value), S_OK);
  EXPECT_EQ(value.boolVal, VARIANT_FALSE);
  EXPECT_EQ(participant->get_Property(static_cast<QelParticipantProp>(2), &value), E_INVALIDARG);
  // The value held a VT_BOOL from the call before. A refused property must leave it empty and not
  // with the old content.
  EXPECT_EQ(value.vt, VT_EMPTY);
  EXPECT_EQ(participant->get_Property(QelParticipantProp_State, nullptr), E_POINTER);
  // Writing is refused for each of these ids, even 0, 1 and 7 with a well-formed number as the
  // value.
  for (int32_t id : {0, 1, 7}) {
    VARIANT one;
    DwemVarInit(&one);
    one.vt = VT_I4;
    EXPECT_EQ(participant->put_Property(static_cast<QelParticipantProp>(id), one), E_INVALIDARG);
  }
  IQelUser* user = nullptr;
  ASSERT_EQ(participant->get_User(&user), S_OK);
  BSTR name = nullptr;
  ASSERT_EQ(user->get_Name(&name), S_OK);
  EXPECT_EQ(std::u16string(name), u"Ann Lee");
  QuibFreeString(name);
  user->Release();
  TQelParticipant* none = nullptr;
  // Create also takes a name in this place, so the null needs a cast to choose the form that takes
  // a record.
  EXPECT_EQ(TQelParticipant::Create(m_session, static_cast<IParticipant*>(nullptr), &none),
            E_POINTER);
  EXPECT_EQ(none, nullptr);
  participant->Release();
  record->Release();
}

TEST_F(ParticipantTest, ListMatchesNamesInNormalFormAndKeepsOrder) {
  TQelParticipant* ann = nullptr;
  ASSERT_EQ(m_list->Add(u"Ann Lee", &ann), S_OK);
  TQelParticipant* bob = nullptr;
  ASSERT_EQ(m_list->Add(u"bob", &bob), S_OK);
  // Entering the list sets the state to 500; the removal test sees it go back to 0.
  EXPECT_EQ(StateOf(ann), 500);
  // A record named like Ann up to case and spaces gives the listed object back.
  IParticipant* again = Record(u"annlee");
  TQelParticipant* found = nullptr;
  ASSERT_EQ(m_list->Add(again, &found), S_OK);
  EXPECT_EQ(found, ann);
  // Add hands out a reference even when it finds a listed participant, so each successful call
  // needs its own release.
  found->Release();
  ASSERT_EQ(m_list->Add(u"A N N L E E", &found), S_OK);
  EXPECT_EQ(found, ann);
  found->Release();
  EXPECT_EQ(Names(), (std::vector<std::u16string>{u"Ann Lee", u"bob"}));
  EXPECT_EQ(m_list->Find(u"BOB"), 1);
  EXPECT_EQ(m_list->Find(u"carol"), -1);
  // The form with an out pointer reports a miss as S_FALSE and sets the pointer to null; the short
  // form answers with the index or -1.
  EXPECT_EQ(m_list->Find(u"carol", &found), S_FALSE);
  EXPECT_EQ(found, nullptr);
  // A new object of a listed name takes its place.
  TQelParticipant* bob2 = nullptr;
  ASSERT_EQ(TQelParticipant::Create(m_session, u"B o b", &bob2), S_OK);
  // S_FALSE says that an entry was replaced. The new object takes over index 1, so the order of
  // the list does not change, and it is given the state 500 like a newcomer.
  EXPECT_EQ(m_list->Add(bob2), S_FALSE);
  EXPECT_EQ(m_list->At(1), bob2);
  EXPECT_EQ(StateOf(bob2), 500);
  EXPECT_EQ(m_list->Add(static_cast<TQelParticipant*>(nullptr)), E_POINTER);
  again->Release();
  bob2->Release();
  bob->Release();
  ann->Release();
}

TEST_F(ParticipantTest, RemoveSetsStateZeroAndHandsTheParticipantOut) {
  TQelParticipant* ann = nullptr;
  ASSERT_EQ(m_list->Add(u"ann", &ann), S_OK);
  TQelParticipant* bob = nullptr;
  ASSERT_EQ(m_list->Add(u"bob", &bob), S_OK);
  // A pointer that is neither null nor valid, so that the check below can tell whether a miss
  // really clears it.
  TQelParticipant* removed = reinterpret_cast<TQelParticipant*>(1);
  EXPECT_EQ(m_list->Remove(u"carol", &removed), S_FALSE);
  EXPECT_EQ(removed, nullptr);
  ASSERT_EQ(m_list->Remove(u"ANN", &removed), S_OK);
  EXPECT_EQ(removed, ann);
  EXPECT_EQ(StateOf(ann), 0);
  removed->Release();
  IParticipant* bobRecord = Record(u"Bob");
  // The out pointer may be null when the caller does not want the participant. The record is a
  // separate object named "Bob" and still matches the listed "bob".
  EXPECT_EQ(m_list->Remove(bobRecord, nullptr), S_OK);
  EXPECT_EQ(StateOf(bob), 0);
  EXPECT_EQ(m_list->Count(), 0u);
  bobRecord->Release();
  bob->Release();
  ann->Release();
}

TEST_F(ParticipantTest, ArrayFormIsInListOrderAndEmptyWhenNone) {
  VARIANT array;
  DwemVarInit(&array);
  ASSERT_EQ(m_list->Get(&array), S_OK);
  ASSERT_EQ(array.vt, VT_ARRAY | VT_VARIANT);
  // An empty list gives an array of zero elements and not an empty variant, so callers can read
  // the bounds without a special case.
  EXPECT_EQ(array.parray->rgsabound[0].cElements, 0u);
  DwemVarClear(&array);
  for (const char16_t* name : {u"one", u"two", u"three"}) {
    TQelParticipant* participant = nullptr;
    ASSERT_EQ(m_list->Add(name, &participant), S_OK);
    // The list keeps its own reference, so giving up this one leaves the participant listed.
    participant->Release();
  }
  ASSERT_EQ(m_list->Get(&array), S_OK);
  ASSERT_EQ(array.parray->rgsabound[0].cElements, 3u);
  const VARIANT* elements = static_cast<const VARIANT*>(array.parray->pvData);
  const char16_t* expected[] = {u"one", u"two", u"three"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(elements[i].vt, VT_DISPATCH);
    IQelParticipant* participant = nullptr;
    // The elements belong to the array. QueryInterface adds a reference of its own, which is
    // released in each round, and DwemVarClear ends the array after the loop.
    ASSERT_EQ(elements[i].pdispVal->QueryInterface(IID_IQelParticipant,
                                                    reinterpret_cast<void**>(&participant)),
              S_OK);
    EXPECT_EQ(NameOf(participant), expected[i]);
    participant->Release();
  }
  DwemVarClear(&array);
}

TEST_F(ParticipantTest, AddSelfListsTheSessionsIdentity) {
  ASSERT_EQ(m_session->put_Identity(u"Own Name"), S_OK);
  TQelParticipant* self = nullptr;
  ASSERT_EQ(m_list->AddSelf(&self), S_OK);
  EXPECT_EQ(NameOf(self), u"Own Name");
  // The identity is matched in normal form like other names, and as the only entry it sits at
  // index 0.
  EXPECT_EQ(m_list->Find(u"ownname"), 0);
  self->Release();
}

}  // namespace
