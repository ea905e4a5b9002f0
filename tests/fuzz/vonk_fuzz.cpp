// libFuzzer target: the challenge authorizer's handling of what the login server sends.
// One request runs on a recording GIRT stream; the input's commands reach the
// authorizer's stream-owner side as the stream would deliver them, and the link then
// ends (a sign-off whose reason is the last command, or a plain close).
//
// Input: one options byte (bits 0-2 pick the login variant, bit 3 ends with the last
// command as the sign-off reason, bit 4 answers a token-key request), then commands,
// each a U16 big-endian length and that many bytes (a KEMO command of group 0x17).
//
// Any read outside a buffer, leak or crash is a finding; so is a request that ends
// without exactly one outcome, a callback after the outcome, or an object left alive.
#include <stdlib.h>

#include <vector>

#include "core/component/core_module.h"
#include "interfaces/signon_vonk.h"
#include "runtime/message_queue.h"
#include "tests/core/session/session_harness.h"
#include "tests/core/signon/signon_doubles.h"

namespace {

using KVET::CComPtr;
using SessionTest::TFakeStream;
using SessionTest::TFakeStreamFactory;
using SignonTest::SEvent;
using SignonTest::TFakeSession;
using SignonTest::TRecordingRequestor;

// Session flags of the login variants: challenge (with the second variant's extras),
// no challenge, cleartext, single sign-on, open login, secure challenge.
constexpr uint32_t kVariants[8] = {0x0, 0x84, 0x100, 0x200, 0x1000, 0x2000, 0x400, 0x8};

class TInput {
 public:
  TInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  bool Next(CComPtr<IBuffer>& command) {
    if (m_size - m_pos < 2) return false;
    const size_t length = (size_t{m_data[m_pos]} << 8) | m_data[m_pos + 1];
    m_pos += 2;
    const size_t taken = length < m_size - m_pos ? length : m_size - m_pos;
    command = SessionTest::MakeBuffer(PelanTest::Bytes(m_data + m_pos, m_data + m_pos + taken));
    m_pos += taken;
    return command != nullptr;
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_pos = 0;
};

// One outcome, and nothing told after it.
void CheckOutcome(const TRecordingRequestor& requestor) {
  if (requestor.Outcomes() != 1) abort();
  const SEvent& last = requestor.events.back();
  if (last.kind != SEvent::kReply && last.kind != SEvent::kError) abort();
}

void Run(uint8_t options, TInput& input) {
  TFakeStreamFactory streams;
  if (DwemRegisterClassObject(CLSID_GirtStream, &streams) != S_OK) abort();
  auto* session = new TFakeSession;
  auto* requestor = new TRecordingRequestor;
  {
    CComPtr<IVonkAuthorizer> auth;
    if (DwemCreateSimpleInstance(CLSID_VonkAuthorizer, IID_IVonkAuthorizer,
                                 reinterpret_cast<void**>(&auth)) != S_OK)
      abort();
    if (options & 0x10) requestor->onTokenKey = [&auth](uint32_t) { auth->SetTokenKey(u"123456"); };
    auth->SetConfiguration(u"127.0.0.1", 5190, nullptr, kVariants[options & 7]);
    auth->SetUsername(u"fuzz@user");
    auth->SetPassword(u"Secret-Pw42");
    if (auth->RequestTicket(requestor, session) != S_OK) abort();
    TFakeStream* stream = streams.last;
    if (!stream || !stream->owner) abort();
    KVET::CComPtr<IBuffer> signOn = SessionTest::MakeBuffer({0, 0, 0, 1});
    stream->owner->OnConnect(stream, signOn);
    std::vector<CComPtr<IBuffer>> commands;
    for (CComPtr<IBuffer> command; input.Next(command); command.Release())
      commands.push_back(command);
    CComPtr<IBuffer> reason;
    if ((options & 0x08) && !commands.empty()) {
      reason = commands.back();
      commands.pop_back();
    }
    for (const CComPtr<IBuffer>& command : commands) {
      if (!stream->owner) break;  // a stream stops telling an owner that let it go
      stream->owner->ProcessData(stream, command);
      QuibDispatchMessages(-1);
    }
    if (stream->owner) stream->owner->OnDisconnect(stream, reason, nullptr);
    QuibDispatchMessages(-1);
    CheckOutcome(*requestor);
    requestor->onTokenKey = nullptr;
  }
  requestor->Release();
  session->Release();
  DwemUnregisterClassObject(CLSID_GirtStream);
  QuibDispatchMessages(-1);
  if (DllCanUnloadNow() != S_OK) abort();  // a core object outlived the request
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!getenv("HOME")) setenv("HOME", "/tmp", 1);  // the runtime's external pipe lives there
  return DwemInitialize(nullptr) == S_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0x10000) return 0;
  TInput input(data + 1, size - 1);
  Run(data[0], input);
  return 0;
}
