// Posted message objects: target reference, dispatch, destruction.
#include <gtest/gtest.h>

#include <thread>

#include "core/component/event_message.h"
#include "tests/support/counting_unknown.h"
#include "tests/support/module_leak_check.h"

namespace {

using ZoltTest::ModuleLockCount;
using ZoltTest::TCountingUnknown;

// A small message that counts its dispatches, used to follow the life of a posted message. The
// base takes a reference on the target and keeps it until the message is destroyed, while the
// message itself starts with a count of 0 and deletes itself on its last release. The tests
// therefore take a reference first, by AddRef or QueryInterface, and do not touch the message
// after Release returns 0.
class TPing : public KVET::TEventMessage<TCountingUnknown> {
 public:
  TPing(TCountingUnknown* target, int32_t* dispatched)
      : TEventMessage(target), m_dispatched(dispatched) {}
  HRESULT Dispatch() override {
    ++*m_dispatched;
    return S_OK;
  }

 private:
  // Borrowed from the test, whose local counter must outlive the message.
  int32_t* m_dispatched;
};

class EventMessageTest : public ZoltTest::TModuleLeakCheck {};

TEST_F(EventMessageTest, HoldsItsTargetUntilTheLastRelease) {
  // Lives on the stack, so the message has to drop its reference before the test body ends.
  TCountingUnknown target;
  int32_t dispatched = 0;
  IDwemMessage* message = new TPing(&target, &dispatched);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(target.count, 1);
  // A live message counts towards the module's lock count.
  EXPECT_EQ(ModuleLockCount(), 1);
  EXPECT_EQ(message->AddRef(), 1u);  // made with count 0: the maker takes a reference
  EXPECT_EQ(message->AddRef(), 2u);  // the post's own
  EXPECT_EQ(message->Release(), 1u);
  // Dispatching neither releases the message nor lets go of its target; the next Release does
  // both.
  message->Dispatch();
  EXPECT_EQ(dispatched, 1);
  EXPECT_EQ(message->Release(), 0u);
  EXPECT_EQ(target.count, 0);
}

TEST_F(EventMessageTest, AnswersIUnknownWithTheMessageItself) {
  int32_t dispatched = 0;
  // A message may have no target.
  IDwemMessage* message = new TPing(nullptr, &dispatched);
  void* out = nullptr;
  ASSERT_EQ(message->QueryInterface(IID_IUnknown, &out), S_OK);
  EXPECT_EQ(out, static_cast<void*>(message));
  EXPECT_EQ(message->QueryInterface(IID_IDispatch, &out), E_NOINTERFACE);
  // The successful query raised the count from 0 to 1, so this one release destroys the message.
  EXPECT_EQ(message->Release(), 0u);
}

TEST_F(EventMessageTest, CountIsSafeAcrossThreads) {
  int32_t dispatched = 0;
  IDwemMessage* message = new TPing(nullptr, &dispatched);
  // This reference keeps the count at 1 or more while the threads run; without it, a Release in
  // the loop could destroy the message under the other thread.
  message->AddRef();
  auto churn = [message] {
    for (int i = 0; i < 20000; ++i) {
      message->AddRef();
      message->Release();
    }
  };
  std::thread a(churn), b(churn);
  a.join();
  b.join();
  // Each thread adds and removes 20000 references, so exactly the first one is left. A lost update
  // would give another result here.
  EXPECT_EQ(message->Release(), 0u);
}

}  // namespace
