// The SIP library stand-in through the core's binding: instances on their own
// addresses, event delivery on the instance's thread with records valid only during
// the callback, listener removal and forced shut-down, lines and credentials (never in
// the log), settings recorders, local contacts and the external transport.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "core/media/sipx_binding.h"
#include "tests/support/sipx_standin.h"

namespace {

using namespace std::chrono_literals;

// What the listener saw: calls, the last record's pointer and a copy of its content.
struct TSeen {
  // OnEvent holds this lock for its whole update, so a waiter that sees calls rise also sees the
  // content and thread stored by that same call.
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  // Borrowed from the caller of OnEvent and kept past the callback on purpose. Once the callback
  // has returned it may only be looked at as raw bytes, since its fields no longer hold a valid
  // record.
  const SIPX_INFO_INFO* keptInfo = nullptr;
  std::string content;
  std::thread::id thread;

  // Waits until at least n calls arrived or a deadline passes.
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    // The count is tested before the first sleep, so an event that arrived earlier is not missed.
    // The result is false when fewer than n calls came within 10 seconds.
    return changed.wait_for(lock, 10s, [&] { return calls >= n; });
  }
  // Takes the lock because the delivery thread may still be counting while the test reads.
  int Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

// The userData given at registration must be a TSeen that outlives the registration: it may go out
// of scope only after the listener is removed or its instance is stopped.
bool OnEvent(SIPX_EVENT_CATEGORY category, void* info, void* userData) {
  auto* seen = static_cast<TSeen*>(userData);
  std::lock_guard<std::mutex> lock(seen->mutex);
  ++seen->calls;
  seen->thread = std::this_thread::get_id();
  if (category == EVENT_CATEGORY_INFO) {
    seen->keptInfo = static_cast<const SIPX_INFO_INFO*>(info);
    // Copied by length and not as a C string, so a zero byte inside the content survives: 'a', 0,
    // 'b' gives a text of three characters.
    seen->content.assign(seen->keptInfo->content, seen->keptInfo->contentLength);
  }
  seen->changed.notify_all();
  return true;
}

class SipxStandinTest : public ZoltTest::TSipxStandinFixture {
 protected:
  void SetUp() override {
    TSipxStandinFixture::SetUp();
    LoadStandin();
  }
  void TearDown() override {
    // Ends the instances a test left running. Locals of the test body are already destroyed here,
    // so a listener that points to a local TSeen has to be gone before the body returns.
    for (SIPX_INST instance : m_instances) ZOLT::sipxUnInitialize(instance, true);
    TSipxStandinFixture::TearDown();
  }

  // Returns 0 when no instance came up; the failed expectation does not stop the caller. Tests
  // that compare ports use the default, the others pass 0.
  SIPX_INST Start(const char* address, int32_t port = QuibTest::SipTestPort()) {
    SIPX_INST instance = 0;
    EXPECT_EQ(ZOLT::sipxInitialize(&instance, port, port, -1, 16384, 32, "alice", address, true,
                                   nullptr, nullptr, nullptr),
              SIPX_RESULT_SUCCESS);
    // Only real handles are remembered, so TearDown does not try to end instance 0.
    if (instance) m_instances.push_back(instance);
    return instance;
  }
  void Stop(SIPX_INST instance) {
    EXPECT_EQ(ZOLT::sipxUnInitialize(instance, true), SIPX_RESULT_SUCCESS);
    // Forgotten here because TearDown would otherwise uninitialize the same handle a second time.
    std::erase(m_instances, instance);
  }
  void PostConfig(SIPX_INST instance, SIPX_CONFIG_EVENT event) {
    SIPX_CONFIG_INFO info = {sizeof info, event, 0};
    // A failed assertion leaves only this helper: the test is marked as failed, but a loop that
    // calls PostConfig goes on.
    ASSERT_EQ(m_controls.postEvent(instance, EVENT_CATEGORY_CONFIG, &info), SIPX_RESULT_SUCCESS);
  }

  std::vector<SIPX_INST> m_instances;
};

TEST_F(SipxStandinTest, InstancesBindTheirOwnLoopbackAddresses) {
  const SIPX_INST first = Start("127.0.0.1");
  // Same port as the first instance. It can succeed only because the address differs, which is
  // what lets several clients share one port number on one machine.
  const SIPX_INST second = Start("127.0.0.2");
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  EXPECT_NE(first, second);
  int32_t port = 0;
  EXPECT_EQ(ZOLT::sipxConfigGetLocalSipUdpPort(second, &port), SIPX_RESULT_SUCCESS);
  EXPECT_EQ(port, QuibTest::SipTestPort());

  // Starts at a non-zero value so that the later check for 0 shows that the failed call itself
  // cleared the handle.
  SIPX_INST clash = 99;
  EXPECT_NE(ZOLT::sipxInitialize(&clash, QuibTest::SipTestPort(), QuibTest::SipTestPort(), -1, 16384, 32, "bob", "127.0.0.1", true,
                                 nullptr, nullptr, nullptr),
            SIPX_RESULT_SUCCESS);
  EXPECT_EQ(clash, 0u);
  SIPX_INST bad = 0;
  // Port 0 keeps the occupied test port out of play, so the address text is the reason for this
  // refusal.
  EXPECT_EQ(ZOLT::sipxInitialize(&bad, 0, 0, -1, 16384, 32, "bob", "not an address", true,
                                 nullptr, nullptr, nullptr),
            SIPX_RESULT_BAD_ADDRESS);
  // The two refused calls must leave nothing behind: only first and second are counted.
  EXPECT_EQ(m_controls.instanceCount(), 2);
}

// The record and its texts live in the stand-in's delivery area, overwritten once the
// listener has returned: a listener that keeps the pointer reads poison.
TEST_F(SipxStandinTest, ARecordKeptPastItsCallbackReadsPoison) {
  const SIPX_INST instance = Start("127.0.0.1", 0);
  TSeen seen;
  ASSERT_EQ(ZOLT::sipxEventListenerAdd(instance, OnEvent, &seen), SIPX_RESULT_SUCCESS);
  // The zero byte in the middle shows whether the length or a terminator decides how much is
  // delivered; cut at the terminator, the listener would have seen just "a".
  const char content[] = {'a', '\0', 'b'};
  SIPX_INFO_INFO info = {0, 7, 0, "sip:bob", nullptr, "application/x-zukconfctl+xml",
                         content, sizeof content};
  ASSERT_EQ(m_controls.postEvent(instance, EVENT_CATEGORY_INFO, &info), SIPX_RESULT_SUCCESS);
  ASSERT_TRUE(seen.WaitFor(1));
  // Removal waits for the delivery to end, so the area is poisoned afterwards.
  ASSERT_EQ(ZOLT::sipxEventListenerRemove(instance, OnEvent, &seen), SIPX_RESULT_SUCCESS);

  EXPECT_EQ(seen.content, std::string(content, sizeof content)) << "the full stated length";
  unsigned char kept[sizeof(SIPX_INFO_INFO)];
  std::memcpy(kept, seen.keptInfo, sizeof kept);
  for (unsigned char byte : kept) EXPECT_EQ(byte, ZOLT_SIPX_STANDIN_POISON);
}

TEST_F(SipxStandinTest, NoEventReachesAListenerAfterItsRemovalOrAForcedUninitialize) {
  const SIPX_INST instance = Start("127.0.0.1", 0);
  TSeen removed;
  TSeen stopped;
  ASSERT_EQ(ZOLT::sipxEventListenerAdd(instance, OnEvent, &removed), SIPX_RESULT_SUCCESS);
  // Both registrations use the same function and differ only in userData, so the removal below has
  // to match the pair and leave this one in place.
  ASSERT_EQ(ZOLT::sipxEventListenerAdd(instance, OnEvent, &stopped), SIPX_RESULT_SUCCESS);
  // A long run of events makes it likely that deliveries are still waiting when the listener is
  // removed; WaitFor(1) makes sure that they have at least begun.
  for (int i = 0; i < 200; ++i) PostConfig(instance, CONFIG_STUN_SUCCESS);
  ASSERT_TRUE(removed.WaitFor(1));
  ASSERT_EQ(ZOLT::sipxEventListenerRemove(instance, OnEvent, &removed), SIPX_RESULT_SUCCESS);
  // Read after the removal has returned, so the count must be final: the 200 events posted next
  // may not raise it.
  const int atRemoval = removed.Calls();
  EXPECT_EQ(ZOLT::sipxEventListenerRemove(instance, OnEvent, &removed), SIPX_RESULT_INVALID_ARGS);

  for (int i = 0; i < 200; ++i) PostConfig(instance, CONFIG_STUN_FAILURE);
  Stop(instance);
  const int atStop = stopped.Calls();
  EXPECT_EQ(removed.Calls(), atRemoval);
  // An upper bound and not an equality: 200 plus 200 events were posted, and a forced stop need
  // not deliver those still waiting.
  EXPECT_LE(atStop, 400);
  EXPECT_EQ(stopped.Calls(), atStop);
  // The handle is dead after Stop, so a new registration on it is refused.
  EXPECT_EQ(ZOLT::sipxEventListenerAdd(instance, OnEvent, &stopped), SIPX_RESULT_INVALID_ARGS);
}

TEST_F(SipxStandinTest, AddressDiscoveryReportsSuccessToEveryInstanceOnItsEventThread) {
  const SIPX_INST instance = Start("127.0.0.1", 0);
  TSeen seen;
  ASSERT_EQ(ZOLT::sipxEventListenerAdd(instance, OnEvent, &seen), SIPX_RESULT_SUCCESS);
  // The call names no instance, yet the listener of a running instance hears the outcome. For the
  // same reason its arguments are looked up under 0 further down.
  EXPECT_EQ(ZOLT::sipxConfigEnableStun("127.0.0.1", 3478, 28), SIPX_RESULT_SUCCESS);
  ASSERT_TRUE(seen.WaitFor(1));
  EXPECT_NE(seen.thread, std::this_thread::get_id());
  EXPECT_EQ(m_controls.Recorded(0, "sipxConfigEnableStun"), "127.0.0.1|3478|28");
  // Must happen before seen leaves scope, because the delivery thread writes to it.
  EXPECT_EQ(ZOLT::sipxEventListenerRemove(instance, OnEvent, &seen), SIPX_RESULT_SUCCESS);
}

// The record layout the engine reads: byte offsets of the 176-byte contact record.
TEST_F(SipxStandinTest, LocalContactsFillTheRecordsAtTheirOffsets) {
  const SIPX_INST instance = Start("127.0.0.2");
  SIPX_CONTACT_ID mapped = 0;
  // Added before the external transport; the expected ids 1, 2 and 3 follow the order local
  // address, mapped address, transport.
  ASSERT_EQ(m_controls.addContact(instance, CONTACT_NAT_MAPPED, "127.0.0.9", 40000, &mapped),
            SIPX_RESULT_SUCCESS);
  SIPX_TRANSPORT transport = 0;
  ASSERT_EQ(ZOLT::sipxConfigExternalTransportAdd(
                instance, &transport, true, "tunnel", "127.0.0.2", 0,
                [](SIPX_TRANSPORT, const char*, int32_t, const char*, int32_t, const void*,
                   size_t, void*) { return true; },
                "alice", nullptr),
            SIPX_RESULT_SUCCESS);

  SIPX_CONTACT_ADDRESS contacts[16];
  // The size is an input that the call checks. The -1 in port and type are marks: a record that
  // was counted but not filled would show them in the comparisons below.
  for (SIPX_CONTACT_ADDRESS& contact : contacts) {
    std::memset(&contact, 0, sizeof contact);
    contact.recordSize = sizeof contact;
    contact.port = -1;
    contact.type = -1;
    contact.transport = TRANSPORT_UDP;
  }
  size_t count = 0;
  ASSERT_EQ(ZOLT::sipxConfigGetLocalContacts(instance, contacts, 16, &count), SIPX_RESULT_SUCCESS);
  ASSERT_EQ(count, 3u);
  struct TExpected {
    int32_t type;
    int32_t transport;
    const char* address;
  } expected[] = {{CONTACT_LOCAL, TRANSPORT_UDP, "127.0.0.2"},
                  {CONTACT_NAT_MAPPED, TRANSPORT_UDP, "127.0.0.9"},
                  {CONTACT_LOCAL, TRANSPORT_CUSTOM, "127.0.0.2"}};
  for (size_t i = 0; i < count; ++i) {
    // Read through fixed offsets, not through the struct's members, so a shifted field is caught
    // even where both sides share the declaration. The name starts at 12 and the address at 44,
    // which leaves 32 bytes for the name; the size at 72 leaves 28 for the address.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&contacts[i]);
    int32_t id, type, transportType, size, port;
    std::memcpy(&id, bytes + 0, 4);
    std::memcpy(&type, bytes + 4, 4);
    std::memcpy(&transportType, bytes + 8, 4);
    std::memcpy(&size, bytes + 72, 4);
    std::memcpy(&port, bytes + 76, 4);
    EXPECT_EQ(id, static_cast<int32_t>(i) + 1);
    EXPECT_EQ(type, expected[i].type) << i;
    EXPECT_EQ(transportType, expected[i].transport) << i;
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 12), "lo");
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 44), expected[i].address);
    EXPECT_EQ(size, 176);
    // Only the mapped contact has a port of its own. The transport's contact reports the
    // instance's port although the transport was added with 0.
    EXPECT_EQ(port, i == 1 ? 40000 : QuibTest::SipTestPort());
  }
  // One record with a wrong size is enough to have the whole call refused, even though the others
  // still state 176.
  contacts[0].recordSize = 100;
  EXPECT_EQ(ZOLT::sipxConfigGetLocalContacts(instance, contacts, 16, &count),
            SIPX_RESULT_INVALID_ARGS);
}

TEST_F(SipxStandinTest, TheTransportWritesOnAStandinThreadAndKeepsWhatIsHandedIn) {
  const SIPX_INST instance = Start("127.0.0.1", 0);
  // The callback is a lambda without captures, as a plain function pointer is needed, so its
  // results travel through userData into this struct.
  struct TWritten {
    std::mutex mutex;
    std::condition_variable done;
    bool written = false;
    std::thread::id thread;
    std::string destination;
    std::string bytes;
  } written;
  SIPX_TRANSPORT transport = 0;
  ASSERT_EQ(ZOLT::sipxConfigExternalTransportAdd(
                instance, &transport, true, "tunnel", "127.0.0.1", 0,
                [](SIPX_TRANSPORT, const char* destination, int32_t, const char*, int32_t,
                   const void* data, size_t length, void* userData) {
                  auto* seen = static_cast<TWritten*>(userData);
                  std::lock_guard<std::mutex> lock(seen->mutex);
                  seen->thread = std::this_thread::get_id();
                  seen->destination = destination;
                  seen->bytes.assign(static_cast<const char*>(data), length);
                  seen->written = true;
                  seen->done.notify_all();
                  return true;
                },
                "alice", &written),
            SIPX_RESULT_SUCCESS);
  const char message[] = "INFO sip:bob!example SIP/2.0\r\n\r\n";
  // One less than the array size leaves out the terminating zero, which is not part of the
  // message.
  ASSERT_EQ(m_controls.transportWrite(transport, "bob!example", message, sizeof message - 1),
            SIPX_RESULT_SUCCESS);
  {
    std::unique_lock<std::mutex> lock(written.mutex);
    // Waiting releases the lock so the callback can take it. The fields are read without it
    // afterwards, which holds because only one write was requested.
    ASSERT_TRUE(written.done.wait_for(lock, 10s, [&] { return written.written; }));
  }
  EXPECT_NE(written.thread, std::this_thread::get_id());
  EXPECT_EQ(written.destination, "bob!example");
  EXPECT_EQ(written.bytes, std::string(message, sizeof message - 1));

  // Five bytes with a zero inside and no terminator: only the returned length can show that the
  // '!' after the zero was kept.
  const char input[] = {'S', 'I', 'P', '\0', '!'};
  ASSERT_EQ(ZOLT::sipxConfigExternalTransportHandleMessage(transport, "bob!example", 0,
                                                           "127.0.0.1", 0, input, sizeof input),
            SIPX_RESULT_SUCCESS);
  char source[64] = {};
  char bytes[16] = {};
  size_t copied = 0;
  ASSERT_EQ(m_controls.transportInput(transport, source, sizeof source, bytes, sizeof bytes,
                                      &copied),
            SIPX_RESULT_SUCCESS);
  EXPECT_STREQ(source, "bob!example");
  EXPECT_EQ(std::string(bytes, copied), std::string(input, sizeof input));
}

// Credentials and passwords are kept for the tests but never written to the log.
TEST_F(SipxStandinTest, TheLogFileHoldsNoPassword) {
  const std::string log = m_home.Path() + "/sipx.log";
  ASSERT_EQ(ZOLT::sipxConfigSetLogLevel(0), SIPX_RESULT_SUCCESS);
  ASSERT_EQ(ZOLT::sipxConfigSetLogFile(log.c_str()), SIPX_RESULT_SUCCESS);
  const SIPX_INST instance = Start("127.0.0.1", 0);
  SIPX_LINE line = 0;
  ASSERT_EQ(ZOLT::sipxLineAdd(instance, "<sip:alice@example>", &line, 0), SIPX_RESULT_SUCCESS);
  ASSERT_EQ(ZOLT::sipxLineAddCredential(line, "alice1", "line-pa55", "example"),
            SIPX_RESULT_SUCCESS);
  ASSERT_EQ(ZOLT::sipxLineRegister(line, true), SIPX_RESULT_SUCCESS);
  ZOLT::sipxConfigEnableTurn("127.0.0.1", 3478, "alice", "turn-pa55", 28);
  ZOLT::sipxConfigEnableKuv(instance, "127.0.0.1", 443, "alice", "127.0.0.1", 8080, "proxyuser",
                            "proxy-pa55");
  // The log settings take no instance and would outlast this one, so they are reset here, before
  // the file is read.
  ZOLT::sipxConfigSetLogFile(nullptr);
  ZOLT::sipxConfigSetLogLevel(8);

  EXPECT_EQ(m_controls.Recorded(line, "sipxLineAddCredential"), "alice1|line-pa55|example");
  std::ifstream file(log);
  std::stringstream text;
  text << file.rdbuf();
  // Guards the search for secrets: an empty or missing log would pass that search without proving
  // anything.
  EXPECT_NE(text.str().find("sipxLineAddCredential"), std::string::npos);
  EXPECT_NE(text.str().find("alice1"), std::string::npos);
  for (const char* secret : {"line-pa55", "turn-pa55", "proxy-pa55"}) {
    EXPECT_EQ(text.str().find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(ZOLT::sipxLineRemove(line), SIPX_RESULT_SUCCESS);
  // The handle of a removed line is refused, so no credential can be attached to it.
  EXPECT_EQ(ZOLT::sipxLineAddCredential(line, "alice1", "x", "example"), SIPX_RESULT_INVALID_ARGS);
}

TEST_F(SipxStandinTest, SettersAreRecordedAndTheVersionIsAText) {
  char version[256] = {};
  ASSERT_EQ(ZOLT::sipxConfigGetVersion(version, sizeof version), SIPX_RESULT_SUCCESS);
  EXPECT_STREQ(version, "ZoltSipStandin 1.4.2.71");
  char small[4] = {};
  // With room for four bytes the text is cut to three characters and a terminator, and the error
  // still tells the caller that it is incomplete.
  EXPECT_EQ(ZOLT::sipxConfigGetVersion(small, sizeof small), SIPX_RESULT_INSUFFICIENT_BUFFER);
  EXPECT_STREQ(small, "Zol");

  ZOLT::sipxConfigSetUserAgentName("ZOLT/5.2.5.5982 ZoltSipStandin/1.4.2.71", true);
  // The trailing blank is part of the name and must come back unchanged from the recorder.
  ZOLT::sipxConfigSetVideoCodecByName("H263-QCIF ");
  ZOLT::sipxAudioSetVolume(0, 70);
  ZOLT::sipxAudioMute(true);
  EXPECT_EQ(m_controls.Recorded(0, "sipxConfigSetUserAgentName"),
            "ZOLT/5.2.5.5982 ZoltSipStandin/1.4.2.71|1");
  EXPECT_EQ(m_controls.Recorded(0, "sipxConfigSetVideoCodecByName"), "H263-QCIF ");
  int32_t volume = 0;
  bool muted = false;
  EXPECT_EQ(ZOLT::sipxAudioGetVolume(0, &volume), SIPX_RESULT_SUCCESS);
  EXPECT_EQ(volume, 70);
  EXPECT_EQ(ZOLT::sipxAudioIsMuted(&muted), SIPX_RESULT_SUCCESS);
  EXPECT_TRUE(muted);
  // Muting takes no instance, so it is switched off again here.
  ZOLT::sipxAudioMute(false);
  EXPECT_EQ(ZOLT::sipxAudioGetVolume(2, &volume), SIPX_RESULT_INVALID_ARGS);
}

}  // namespace
