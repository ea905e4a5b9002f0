// The exported C functions: start and stop counting, session creation and look-up by
// thread, posting host messages, strings, arrays and memory streams.
#include <string.h>

#include <atomic>
#include <thread>

#include "client/session/qel_session_list.h"
#include "interfaces/class_ids.h"
#include "interfaces/qel_pixo.h"
#include "interfaces/qel_stats.h"
#include "interfaces/net_buffer.h"
#include "tests/support/qel_fixture.h"

// Implemented in C, hence the C linkage. The test below takes 0 as success.
extern "C" int QelHostFromC(void);

namespace {

using QelTest::TQelFixture;

// The start count goes 1, 2, 1, 0 through this test. The queue and the session list are created by
// the first start and must survive the second start and its stop unchanged, even though these come
// from another thread.
TEST(QelLibrary, SecondStartAnswersOneAndKeepsTheListAndQueue) {
  QuibTest::TTempHome home;
  ASSERT_EQ(QelInitialize(), S_OK);
  void* queue = QELOS::LibraryQueue();
  QELOS::TQelSessionList* list = QELOS::TQelSessionList::Get();
  ASSERT_NE(queue, nullptr);
  ASSERT_NE(list, nullptr);
  // S_FALSE still counts as a start, so this thread has to stop the library once as well.
  std::thread other([&] {
    EXPECT_EQ(QelInitialize(), S_FALSE);
    QelUninitialize();
  });
  other.join();
  EXPECT_EQ(QELOS::LibraryQueue(), queue);
  EXPECT_EQ(QELOS::TQelSessionList::Get(), list);
  QelUninitialize();
  // Only the stop that brings the count to 0 takes the list and the queue away.
  EXPECT_EQ(QELOS::TQelSessionList::Get(), nullptr);
  EXPECT_EQ(QELOS::LibraryQueue(), nullptr);
  // An unbalanced stop changes nothing.
  QelUninitialize();
  // The count stays at 0 rather than falling to -1, so a later start would again be the first.
  EXPECT_EQ(QELOS::LibraryStartCount(), 0);
}

// The host has to balance its own starts and stops: the count is checked after it returns.
TEST(QelLibrary, HostWrittenInC) {
  QuibTest::TTempHome home;
  EXPECT_EQ(QelHostFromC(), 0);
  EXPECT_EQ(QELOS::LibraryStartCount(), 0);
}

// There is no explicit start here. Creating the session starts the library and releasing the last
// reference stops it, so the count follows the session's life: 1, then 0.
TEST(QelLibrary, SessionKeepsTheLibraryStarted) {
  QuibTest::TTempHome home;
  IQelSession* session = nullptr;
  ASSERT_EQ(QelCreateSession(IID_IQelSession, reinterpret_cast<void**>(&session)), S_OK);
  EXPECT_EQ(QELOS::LibraryStartCount(), 1);
  session->Release();
  EXPECT_EQ(QELOS::LibraryStartCount(), 0);
  SAFEARRAY* sessions = nullptr;
  // With the library stopped, both look-ups answer "not found" instead of failing on the missing
  // list. The released `session` pointer serves only as an out argument here.
  EXPECT_EQ(QelGetSessions(&sessions), QEL_E_NOT_FOUND);
  EXPECT_EQ(QelGetSession(u"x", IID_IQelSession, reinterpret_cast<void**>(&session)),
            QEL_E_NOT_FOUND);
}

// The error information hosts read belongs to the library: the last stop releases it,
// so nothing of the core outlives the library.
TEST(QelLibrary, LastStopReleasesTheErrorInformation) {
  QuibTest::TTempHome home;
  ASSERT_EQ(QelInitialize(), S_OK);
  KvetSetErrorInfo(CLSID_QelSession, u"what went wrong", 0, nullptr, IID_IQelSession, E_FAIL);
  IErrorInfo* info = nullptr;
  ASSERT_EQ(QelGetErrorInfo(&info), S_OK);
  // Gives back only the reference this read obtained; the library keeps its own until the last
  // stop.
  info->Release();
  QelUninitialize();
  EXPECT_EQ(QELOS::LibraryStartCount(), 0);
  // S_FALSE means that no error information is set any more, and with nothing left alive the
  // library reports that it can be unloaded.
  EXPECT_EQ(DwemGetErrorInfo(&info), S_FALSE);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

class QelEntryPoints : public TQelFixture {};

// Shows that the interface id can outrank the class id: CLSID_Buffer yields a buffer for
// IID_IBuffer, but a statistics object or an image reference when one of those interfaces is asked
// for.
TEST_F(QelEntryPoints, CreateObjectRoutesByIds) {
  IUnknown* object = nullptr;
  ASSERT_EQ(QelCreateObject(CLSID_QelSession, IID_IQelSession, reinterpret_cast<void**>(&object)), S_OK);
  object->Release();
  ASSERT_EQ(QelCreateObject(CLSID_Buffer, IID_IBuffer, reinterpret_cast<void**>(&object)), S_OK);
  object->Release();
  // The statistics and image-reference ids are served by the client library whatever
  // the class id.
  ASSERT_EQ(QelCreateObject(CLSID_Buffer, IID_IQelStats, reinterpret_cast<void**>(&object)), S_OK);
  IQelStats* stats = nullptr;
  EXPECT_EQ(object->QueryInterface(IID_IQelStats, reinterpret_cast<void**>(&stats)), S_OK);
  if (stats) stats->Release();
  object->Release();
  IQelImageReference* reference = nullptr;
  ASSERT_EQ(QelCreateObject(CLSID_Buffer, IID_IQelImageReference,
                            reinterpret_cast<void**>(&reference)),
            S_OK);
  VARIANT height;
  // Set to empty first, so that VT_UI4 below shows the getter filled in the type as well as the
  // value. A new reference has height 0.
  height.vt = VT_EMPTY;
  EXPECT_EQ(reference->get_Property(QelImageReferenceProp_Height, &height), S_OK);
  EXPECT_EQ(height.vt, VT_UI4);
  EXPECT_EQ(height.ulVal, 0u);
  reference->Release();
}

TEST_F(QelEntryPoints, GetSessionFindsOnlyTheCreatingThreadsSessions) {
  QelTest::TStandInManagers managers;
  QELOS::TQelSession* session = NewSession();
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(session->put_Identity(u"Some User"), S_OK);

  IQelSession* found = nullptr;
  // The look-up ignores case and spaces on both sides: " SOMEUSER " and "Some User" both come down
  // to "someuser".
  ASSERT_EQ(QelGetSession(u" SOMEUSER ", IID_IQelSession, reinterpret_cast<void**>(&found)), S_OK);
  EXPECT_EQ(found, static_cast<IQelSession*>(session));
  found->Release();
  EXPECT_EQ(QelGetSession(u"other", IID_IQelSession, reinterpret_cast<void**>(&found)),
            QEL_E_NOT_FOUND);
  EXPECT_EQ(QelGetSession(u"some user", IID_IQelSession, nullptr), E_POINTER);

  // Sessions belong to the thread that made them. The one created above exists all this time, yet
  // this thread can reach it neither by name, nor through the array, nor by index 0.
  std::thread other([&] {
    IQelSession* seen = nullptr;
    EXPECT_EQ(QelInitialize(), S_FALSE);  // gives this thread a queue of its own
    EXPECT_EQ(QelGetSession(u"someuser", IID_IQelSession, reinterpret_cast<void**>(&seen)),
              QEL_E_NOT_FOUND);
    SAFEARRAY* all = nullptr;
    EXPECT_EQ(QelGetSessions(&all), E_FAIL);
    EXPECT_EQ(all, nullptr);
    QELOS::TQelSession* byIndex = nullptr;
    EXPECT_EQ(QELOS::TQelSessionList::Get()->Get(0, &byIndex), E_FAIL);
    // Balances this thread's start, although that answered S_FALSE.
    QelUninitialize();
  });
  other.join();

  SAFEARRAY* all = nullptr;
  ASSERT_EQ(QelGetSessions(&all), S_OK);
  int32_t count = 0;
  EXPECT_EQ(QelArrayGetCount(all, &count), S_OK);
  EXPECT_EQ(count, 1);
  VARIANT first;
  QelVarInit(&first);
  ASSERT_EQ(QelArrayGetElement(all, 0, &first), S_OK);
  EXPECT_EQ(first.vt, VT_DISPATCH);
  // The array holds dispatch pointers, so the comparison needs the session's own dispatch pointer;
  // the address of the object seen as another interface may differ.
  EXPECT_EQ(first.pdispVal, session->AsDispatch());
  // The element read is a separate reference, cleared on its own; destroying the array does not
  // cover it.
  QelVarClear(&first);
  QelArrayDestroy(all);
  session->Release();
}

// A message that lives on the test's stack. Release never deletes it, so the count can be read
// after the library has let go: 0 means each reference taken was given back.
class THostMessage : public IQelMessage {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // The out pointer is cleared before this test, so a refused caller is left with null.
    if (iid != IID_IUnknown && iid != IID_IQelMessage) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IQelMessage*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  HRESULT Execute() override {
    // The thread id is written before `ran` is set. It is not atomic itself, so a reader must look
    // at it only after seeing `ran` true.
    ranOn = std::this_thread::get_id();
    ran = true;
    return S_OK;
  }
  std::atomic<uint32_t> refs{0};
  std::atomic<bool> ran{false};
  std::thread::id ranOn;
};

// Follows one message through its life: posted by the worker, held by the queue, run by this
// thread's loop, then released. Posting alone runs nothing.
TEST_F(QelEntryPoints, PostMessageFromAWorkerRunsOnTheStartingThread) {
  THostMessage message;
  std::thread worker([&] { EXPECT_EQ(QelPostMessage(&message), S_OK); });
  worker.join();
  EXPECT_FALSE(message.ran);  // not before the loop dispatches
  ASSERT_TRUE(QuibTest::RunUntil([&] { return message.ran.load(); }));
  EXPECT_EQ(message.ranOn, std::this_thread::get_id());
  EXPECT_EQ(message.refs, 0u);
  EXPECT_EQ(QelPostMessage(nullptr), E_POINTER);
  // A post that fails must not keep a reference, which the unchanged count below confirms.
  EXPECT_EQ(QelPostMessage2(nullptr, &message), E_UNEXPECTED);
  EXPECT_EQ(message.refs, 0u);
}

TEST_F(QelEntryPoints, MessageProcExecutesAndReleases) {
  THostMessage message;
  // Plays the part of the reference a posted message carries; the procedure runs the message and
  // then drops it, taking the count from 1 to 0.
  message.AddRef();
  QelMessageProc(0, &message, nullptr);
  EXPECT_TRUE(message.ran);
  EXPECT_EQ(message.refs, 0u);
}

TEST_F(QelEntryPoints, StringAllocGivesZeroedStrings) {
  // A pointer that is not null, so the check shows that length 0 really stores null.
  BSTR text = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(QelStringAlloc(0, &text), S_OK);
  EXPECT_EQ(text, nullptr);
  ASSERT_EQ(QelStringAlloc(300, &text), S_OK);
  EXPECT_EQ(QelStringLen(text), 0);  // every unit is 0
  // Runs to index 300 inclusive, since the terminator lies one past the 300 units asked for.
  for (int i = 0; i <= 300; ++i) ASSERT_EQ(text[i], 0) << i;
  QelStringFree(text);
  EXPECT_EQ(QelStringAlloc(-1, &text), E_INVALIDARG);
  EXPECT_EQ(QelStringAlloc(3, nullptr), E_POINTER);
}

TEST_F(QelEntryPoints, Utf8RoundTrips) {
  // Short texts convert on the stack, long ones on the heap: both give the same text.
  std::string longText(400, 'x');
  // Adds a two-byte and a three-byte character: 400 + 2 + 3 = 405 bytes of UTF-8 for 402 UTF-16
  // units, so bytes and units cannot be mixed up unnoticed.
  longText += "\xC3\xA9\xE2\x82\xAC";
  const std::string texts[] = {"", "abc", "\xC3\xA9t\xC3\xA9", longText};
  for (const std::string& utf8 : texts) {
    BSTR text = nullptr;
    ASSERT_EQ(QelStringAllocUtf8(utf8.c_str(), &text), S_OK);
    // A null buffer asks for the size, which counts the terminator: 4 for "abc", 406 for the long
    // text. The second call gets exactly that much room and reports the same number.
    int32_t needed = QelStringGetUtf8(text, nullptr, 0);
    EXPECT_EQ(needed, static_cast<int32_t>(utf8.size()) + 1);
    std::string back(static_cast<size_t>(needed), '?');
    EXPECT_EQ(QelStringGetUtf8(text, back.data(), needed), needed);
    EXPECT_EQ(back, utf8 + std::string(1, '\0'));
    QelStringFree(text);
  }
  BSTR none = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(QelStringAllocUtf8(nullptr, &none), S_OK);
  EXPECT_EQ(none, nullptr);
}

// Covers the edges: an empty prefix matches, a text shorter than the prefix does not, a match
// further in does not count, and a null text has no prefix "a".
TEST_F(QelEntryPoints, HasPrefixIgnoresCaseOverThePrefix) {
  struct Case {
    const char16_t* text;
    const char16_t* prefix;
    int32_t expected;
  } cases[] = {{u"Qelos.Connect", u"qelos.", 1}, {u"qel", u"qelos", 0}, {u"abc", u"", 1},
               {u"xabc", u"abc", 0}, {nullptr, u"a", 0}};
  for (const Case& c : cases) EXPECT_EQ(QelStringHasPrefix(c.text, c.prefix), c.expected);
}

TEST_F(QelEntryPoints, ArrayCountIsTheBoundRange) {
  SAFEARRAY* array = nullptr;
  ASSERT_EQ(QelArrayCreate(VT_I4, 5, &array), S_OK);
  int32_t count = 0;
  EXPECT_EQ(QelArrayGetCount(array, &count), S_OK);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(QelArrayGetCount(array, nullptr), E_POINTER);
  // The argument is the new number of elements, not the last index: 2 gives a count of 2.
  EXPECT_EQ(QelArrayRedim(array, 2), S_OK);
  EXPECT_EQ(QelArrayGetCount(array, &count), S_OK);
  EXPECT_EQ(count, 2);
  QelArrayDestroy(array);
  EXPECT_EQ(QelArrayGetCount(nullptr, &count), E_INVALIDARG);
}

// The source holds only 4 bytes, so the oversized lengths must be refused before anything is read.
// 0x80000000 is one more than the largest 32-bit signed number; negative lengths have a result of
// their own, and 0 gives a valid empty stream.
TEST_F(QelEntryPoints, MemoryStreamLengthChecks) {
  static const uint8_t bytes[4] = {1, 2, 3, 4};
  struct Case {
    int64_t length;
    HRESULT expected;
  } cases[] = {{-1, QEL_E_NOT_FOUND},
               {INT64_MIN, QEL_E_NOT_FOUND},
               {0x80000000LL, QEL_E_TOO_LARGE},
               {INT64_MAX, QEL_E_TOO_LARGE},
               {4, S_OK},
               {0, S_OK}};
  for (const Case& c : cases) {
    // Starts out not null, so the check for null below proves that a refused call clears the out
    // pointer.
    IQelStream* stream = reinterpret_cast<IQelStream*>(1);
    EXPECT_EQ(QelStreamCreateFromMemory(bytes, c.length, u"image/png", 0, &stream), c.expected)
        << c.length;
    if (c.expected == S_OK) {
      ASSERT_NE(stream, nullptr);
      stream->Release();
    } else {
      EXPECT_EQ(stream, nullptr);
    }
  }
  EXPECT_EQ(QelStreamCreateFromMemory(bytes, 4, nullptr, 0, nullptr), E_POINTER);
}

TEST_F(QelEntryPoints, MemoryGoesThroughTheTaskAllocator) {
  void* block = nullptr;
  ASSERT_EQ(QelMemAlloc(64, &block), S_OK);
  // Writes the whole block, to show that all 64 bytes asked for are usable.
  memset(block, 0xAB, 64);
  EXPECT_EQ(QelMemFree(block), S_OK);
  EXPECT_EQ(QelMemAlloc(8, nullptr), E_POINTER);
}

}  // namespace
