// Connection points: sink slots and cookies, refusals, enumerators and the container.
#include <gtest/gtest.h>

#include "core/component/com_ptr.h"
#include "core/component/connection_point.h"
#include "interfaces/dispatch.h"
#include "tests/support/counting_unknown.h"
#include "tests/support/module_leak_check.h"

namespace {

using ZoltTest::ModuleLockCount;
using ZoltTest::TCountingUnknown;

// An event source whose one outgoing interface is IDispatch.
class TSource : public KVET::IConnectionPointContainerImpl<TSource>,
                public KVET::IConnectionPointImpl<TSource, &IID_IDispatch>,
                public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  // Lists the container alone. The event interface belongs in the connection point map below: the
  // source calls IDispatch on its sinks and does not answer it in a query.
  KVET_BEGIN_COM_MAP(TSource)
  KVET_COM_INTERFACE_ENTRY(IConnectionPointContainer)
  KVET_END_COM_MAP()

  KVET_BEGIN_CONNECTION_POINT_MAP(TSource)
  KVET_CONNECTION_POINT_ENTRY(IID_IDispatch)
  KVET_END_CONNECTION_POINT_MAP()

  KVET::CComDynamicUnkArray& Sinks() { return m_vec; }
};

// Holds two references to one object, as the connection point counts with its source: one taken
// directly and one through m_point. Tests that count references must allow for both.
class ConnectionPointTest : public ZoltTest::TModuleLeakCheck {
 protected:
  void SetUp() override {
    TModuleLeakCheck::SetUp();
    ASSERT_EQ(KVET::CComObject<TSource>::CreateInstance(&m_source), S_OK);
    // CreateInstance hands the source out with count 0, so this first reference must be taken
    // before other calls add and drop theirs.
    m_source->AddRef();
    ASSERT_EQ(m_source->FindConnectionPoint(IID_IDispatch, &m_point), S_OK);
  }
  void TearDown() override {
    m_point->Release();
    // The last reference: the source goes away here, before the sinks, which are fixture members
    // and are destroyed later.
    m_source->Release();
    TModuleLeakCheck::TearDown();
  }

  // Connects a sink and gives back its cookie. It uses EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  uint32_t Advise(TCountingUnknown& sink) {
    uint32_t cookie = 0;
    EXPECT_EQ(m_point->Advise(&sink, &cookie), S_OK);
    return cookie;
  }

  KVET::CComObject<TSource>* m_source = nullptr;
  IConnectionPoint* m_point = nullptr;
  // Plain members, not heap objects; count shows how many references are held on a sink and is
  // back at 0 once it is let go.
  TCountingUnknown m_sinks[6];
};

// A cookie is the slot's index plus one. The array has room for 1, then 2, then 4 sinks, so the
// third sink brings the size to 4 with one slot empty.
TEST_F(ConnectionPointTest, SlotsAreReusedAndTheArrayDoubles) {
  EXPECT_EQ(Advise(m_sinks[0]), 1u);
  EXPECT_EQ(m_source->Sinks().GetSize(), 1);
  EXPECT_EQ(Advise(m_sinks[1]), 2u);
  EXPECT_EQ(Advise(m_sinks[2]), 3u);
  EXPECT_EQ(m_source->Sinks().GetSize(), 4);
  EXPECT_EQ(m_point->Unadvise(2), S_OK);
  EXPECT_EQ(m_sinks[1].count, 0);
  // Takes the slot freed by cookie 2 instead of the empty one at the end, so a cookie can come to
  // stand for another sink after Unadvise.
  EXPECT_EQ(Advise(m_sinks[3]), 2u);
  EXPECT_EQ(Advise(m_sinks[4]), 4u);
  EXPECT_EQ(m_source->Sinks().GetSize(), 4);
  // All four slots are in use, so the array doubles to 8 and the sink lands at index 4, cookie 5.
  EXPECT_EQ(Advise(m_sinks[5]), 5u);
  EXPECT_EQ(m_source->Sinks().GetSize(), 8);
  IUnknown** slots = m_source->Sinks().begin();
  EXPECT_EQ(slots[0], static_cast<IUnknown*>(&m_sinks[0]));
  EXPECT_EQ(slots[1], static_cast<IUnknown*>(&m_sinks[3]));
  EXPECT_EQ(slots[4], static_cast<IUnknown*>(&m_sinks[5]));
  EXPECT_EQ(slots[5], nullptr);
  // Growing moved the pointers without taking extra references: every sink still connected has
  // exactly one.
  for (TCountingUnknown* sink : {&m_sinks[0], &m_sinks[2], &m_sinks[3], &m_sinks[4], &m_sinks[5]}) {
    EXPECT_EQ(sink->count, 1);
  }
}

TEST_F(ConnectionPointTest, RemovingTheOnlySinkEmptiesTheArray) {
  uint32_t cookie = Advise(m_sinks[0]);
  EXPECT_EQ(m_point->Unadvise(cookie), S_OK);
  // Removing a lone sink shrinks the array to 0, whereas freeing one slot among several left the
  // size at 4. Cookies then start from 1 again.
  EXPECT_EQ(m_source->Sinks().GetSize(), 0);
  EXPECT_EQ(Advise(m_sinks[1]), 1u);
  EXPECT_EQ(m_point->Unadvise(1), S_OK);
}

TEST_F(ConnectionPointTest, UnknownCookiesAreRefused) {
  uint32_t cookie = Advise(m_sinks[0]);
  // With one sink connected the sole valid cookie is 1. Zero lies below the first slot, 2 and
  // 0xFFFFFFFF lie past the end, and a cookie already used finds its slot gone.
  EXPECT_EQ(m_point->Unadvise(0), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(m_point->Unadvise(cookie + 1), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(m_point->Unadvise(0xFFFFFFFFu), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(m_point->Unadvise(cookie), S_OK);
  EXPECT_EQ(m_point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(m_sinks[0].count, 0);
}

// The point asks a sink for IDispatch, which a TUnknown does not answer. The cookie starts at 77
// to show that a refused Advise sets it to 0.
TEST_F(ConnectionPointTest, SinkWithoutTheEventInterfaceCannotConnect) {
  KVET::TUnknown* plain = new KVET::TUnknown();
  plain->AddRef();
  uint32_t cookie = 77;
  EXPECT_EQ(m_point->Advise(plain, &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie, 0u);
  cookie = 77;
  EXPECT_EQ(m_point->Advise(nullptr, &cookie), E_POINTER);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(m_point->Advise(&m_sinks[0], nullptr), E_POINTER);
  // Reaching 0 with the test's single reference shows that the refused Advise kept none.
  EXPECT_EQ(plain->Release(), 0u);
  EXPECT_EQ(m_sinks[0].count, 0);
}

TEST_F(ConnectionPointTest, DestroyingTheSourceReleasesItsSinks) {
  Advise(m_sinks[0]);
  Advise(m_sinks[1]);
  // No Unadvise is made here. The two releases take the source's count from 2 to 0, and its
  // destruction must let go of the sinks.
  m_point->Release();
  m_point = nullptr;
  m_source->Release();
  m_source = nullptr;
  EXPECT_EQ(m_sinks[0].count, 0);
  EXPECT_EQ(m_sinks[1].count, 0);
  // Nothing left for TearDown to release.
  ASSERT_EQ(KVET::CComObject<TSource>::CreateInstance(&m_source), S_OK);
  // TearDown releases both pointers without a null check, so the test has to leave a fresh source
  // and point behind.
  m_source->AddRef();
  ASSERT_EQ(m_source->FindConnectionPoint(IID_IDispatch, &m_point), S_OK);
}

TEST_F(ConnectionPointTest, PointAnswersItsOwnInterfacesAndCountsWithItsOwner) {
  void* out = nullptr;
  ASSERT_EQ(m_point->QueryInterface(IID_IUnknown, &out), S_OK);
  // The point has an identity of its own, apart from the source's IUnknown, though both share one
  // reference count.
  EXPECT_EQ(out, static_cast<void*>(m_point));
  m_point->Release();
  // IDispatch is what the point expects of its sinks, not something it implements.
  EXPECT_EQ(m_point->QueryInterface(IID_IDispatch, &out), E_NOINTERFACE);
  EXPECT_EQ(m_point->AddRef(), 3u);  // the fixture's two references and this one
  m_point->Release();

  GUID id = GUID_NULL;
  EXPECT_EQ(m_point->GetConnectionInterface(&id), S_OK);
  EXPECT_TRUE(IsEqualGUID(id, IID_IDispatch));
  IConnectionPointContainer* container = nullptr;
  ASSERT_EQ(m_point->GetConnectionPointContainer(&container), S_OK);
  EXPECT_EQ(container, static_cast<IConnectionPointContainer*>(m_source));
  container->Release();

  IConnectionPoint* none = m_point;
  EXPECT_EQ(m_source->FindConnectionPoint(IID_IConnectionPoint, &none), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(m_source->FindConnectionPoint(IID_IDispatch, nullptr), E_POINTER);
}

TEST_F(ConnectionPointTest, EnumConnectionsWalksASnapshot) {
  Advise(m_sinks[0]);
  uint32_t second = Advise(m_sinks[1]);
  Advise(m_sinks[2]);
  // Leaves a gap between cookies 1 and 3, which the enumerator has to skip.
  m_point->Unadvise(second);
  KVET::CComPtr<IEnumConnections> connections;
  ASSERT_EQ(m_point->EnumConnections(&connections), S_OK);
  m_point->Unadvise(1);  // the snapshot keeps its own reference
  EXPECT_EQ(m_sinks[0].count, 1);

  CONNECTDATA data[3] = {};
  // The fetched count may be left out only when a single item is asked for; otherwise the caller
  // could not tell how many entries are valid.
  EXPECT_EQ(connections->Next(2, data, nullptr), E_POINTER);
  ASSERT_EQ(connections->Next(1, data, nullptr), S_OK);
  EXPECT_EQ(data[0].pUnk, static_cast<IUnknown*>(&m_sinks[0]));
  EXPECT_EQ(data[0].dwCookie, 1u);
  // One reference belongs to the snapshot and one to the returned entry, which the caller must
  // release.
  EXPECT_EQ(m_sinks[0].count, 2);
  data[0].pUnk->Release();

  KVET::CComPtr<IEnumConnections> clone;
  // The clone is made after one item was read and starts at the same place, so its first item is
  // cookie 3.
  ASSERT_EQ(connections->Clone(&clone), S_OK);
  uint32_t fetched = 9;
  EXPECT_EQ(connections->Next(3, data, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  EXPECT_EQ(data[0].dwCookie, 3u);
  data[0].pUnk->Release();
  connections.Release();  // the clone keeps the copied array alive

  EXPECT_EQ(clone->Next(1, data, &fetched), S_OK);
  EXPECT_EQ(data[0].dwCookie, 3u);
  data[0].pUnk->Release();
  EXPECT_EQ(clone->Skip(1), S_FALSE);
  EXPECT_EQ(clone->Reset(), S_OK);
  // Skips both items, cookies 1 and 3, so the next read finds nothing.
  EXPECT_EQ(clone->Skip(2), S_OK);
  EXPECT_EQ(clone->Next(1, data, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  clone.Release();
  // With the last enumerator gone the snapshot's references are dropped. Sink 0 was disconnected
  // earlier and falls to 0; sink 2 is still connected and keeps 1.
  EXPECT_EQ(m_sinks[0].count, 0);
  EXPECT_EQ(m_sinks[2].count, 1);
}

TEST_F(ConnectionPointTest, EnumeratingNoConnectionsGivesNothing) {
  KVET::CComPtr<IEnumConnections> connections;
  ASSERT_EQ(m_point->EnumConnections(&connections), S_OK);
  CONNECTDATA data = {};
  uint32_t fetched = 5;
  // A source without sinks still gives an enumerator, which is at its end from the start.
  EXPECT_EQ(connections->Next(1, &data, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
}

TEST_F(ConnectionPointTest, EnumConnectionPointsHandsOutEachPoint) {
  KVET::CComPtr<IEnumConnectionPoints> points;
  ASSERT_EQ(m_source->EnumConnectionPoints(&points), S_OK);
  IConnectionPoint* got[2] = {};
  uint32_t fetched = 0;
  // Two were asked for and one exists, hence S_FALSE with fetched at 1. The entry is valid all the
  // same and carries a reference to release.
  EXPECT_EQ(points->Next(2, got, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  EXPECT_EQ(got[0], m_point);
  got[0]->Release();
}

// The helpers take any IUnknown of the source, query it for the container and look up the point by
// interface id. The two refusals come from different steps: no point for IID_IUnknown, and a sink
// that is no container at all.
TEST_F(ConnectionPointTest, KvetAdviseAndUnadviseGoThroughTheContainer) {
  uint32_t cookie = 0;
  IUnknown* container = m_source->GetUnknown();
  ASSERT_EQ(KvetAdvise(container, &m_sinks[0], IID_IDispatch, &cookie), S_OK);
  EXPECT_EQ(cookie, 1u);
  EXPECT_EQ(KvetAdvise(container, &m_sinks[0], IID_IUnknown, &cookie), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(KvetAdvise(&m_sinks[1], &m_sinks[0], IID_IDispatch, &cookie), E_NOINTERFACE);
  EXPECT_EQ(KvetUnadvise(container, IID_IDispatch, 1), S_OK);
  EXPECT_EQ(KvetUnadvise(container, IID_IDispatch, 1), CONNECT_E_NOCONNECTION);
  // The failed calls must not leave a reference on the sink or on the object used as a source.
  EXPECT_EQ(m_sinks[0].count, 0);
  EXPECT_EQ(m_sinks[1].count, 0);
}

}  // namespace
