// Doubles of the core's generic agent and the sessions it hands out, for tests of the
// client's custom sessions: the agent records what it was asked and hands out one
// message session and one rendezvous session double; each double keeps its owner so
// the test can report states, members, messages and replies as the core would, and
// records the calls made on it.
//
// Test's thread only; the doubles live in a fixture (their count never deletes them).
#ifndef TESTS_SUPPORT_GENERIC_AGENT_DOUBLES_H
#define TESTS_SUPPORT_GENERIC_AGENT_DOUBLES_H

#include <string>
#include <vector>

#include "interfaces/peer_agents.h"
#include "interfaces/peer_message_session.h"
#include "interfaces/peer_session.h"
#include "runtime/alloc_string.h"
#include "tests/support/core_stream_doubles.h"
#include "tests/support/fake_object.h"
#include "tests/support/quiet_agent.h"

namespace ZoltTest {

// Lets a test drive a custom session with no network. The agent's create and receive calls hand
// out its messages or rendezvous member with a reference added, and the code that gets the session
// registers itself with SetOwner. The test then reports events through the stored owner and reads
// calls, a list of short texts such as "Reject 3", to see what was asked. As there is one double
// of each kind, two sessions taken from the same agent share owner, state and call list. CopyOut
// makes the strings that the getters hand over, which the receiver has to free.
inline char16_t* CopyOut(const std::u16string& text) { return QuibAllocString(text.c_str()); }

class TFakeMessageSession : public IMessageSession {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IMessageSession, static_cast<IMessageSession*>(this)})

 public:
  virtual ~TFakeMessageSession() = default;
  // Kept without a reference. Null clears it, and the test must not report through it after that.
  HRESULT SetOwner(IMessageSessionOwner* value) override {
    owner = value;
    return S_OK;
  }
  HRESULT GetName(char16_t** out) override {
    *out = CopyOut(name);
    return S_OK;
  }
  HRESULT GetCreationTime(uint32_t* out) override {
    *out = 0;
    return S_OK;
  }
  HRESULT GetMaxOccupants(int32_t* out) override {
    *out = maxOccupants;
    return S_OK;
  }
  // Stays 0 even after Accept, because the double does not track members.
  HRESULT GetNumOccupants(int32_t* out) override {
    *out = 0;
    return S_OK;
  }
  HRESULT GetOccupantList(IObjectList**) override { return E_NOTIMPL; }
  // S_FALSE is the "no" of such calls and passes SUCCEEDED, so a caller has to compare with S_OK.
  HRESULT IsSecure() override { return S_FALSE; }
  // Only noted: the owner hears nothing until the test calls it.
  HRESULT Accept() override { return Record("Accept"); }
  HRESULT Reject(RejectReason reason) override {
    return Record("Reject " + std::to_string(reason));
  }
  HRESULT CreateMessage(const char16_t*, const char16_t*, IIm**) override { return E_NOTIMPL; }
  HRESULT EncryptMessage(IIm*, IX509Certificate*) override { return E_NOTIMPL; }
  HRESULT DecryptMessage(IIm*, IX509Certificate**) override { return E_NOTIMPL; }
  // Notes the recipient and the context but not the message itself. A null recipient gives "Send "
  // with nothing after the space.
  HRESULT SendMessage(const char16_t* recipient, IIm*, IUnknown* context) override {
    lastContext = context;
    return Record("Send " + Narrow(recipient));
  }
  // Invitee "pal" with invitation "hi" is noted as "Invite pal hi". inviteData tells only whether
  // the latest invite carried a buffer; the content is not kept.
  HRESULT Invite(const char16_t* invitee, const char16_t* invitation, const char16_t*,
                 IBuffer* data, IUnknown* context) override {
    lastContext = context;
    inviteData = data != nullptr;
    return Record("Invite " + Narrow(invitee) + " " + Narrow(invitation));
  }
  HRESULT SecureInvite(const char16_t*, const char16_t*, const char16_t*, IBuffer*,
                       IUnknown*) override {
    return E_NOTIMPL;
  }
  // Sets lastContext just as SendMessage and Invite do, so the field belongs to whichever of the
  // three was called last.
  HRESULT Eject(const char16_t* who, IUnknown* context) override {
    lastContext = context;
    return Record("Eject " + Narrow(who));
  }
  HRESULT CancelProposal(const char16_t* who) override { return Record("Cancel " + Narrow(who)); }
  HRESULT Close() override { return Record("Close"); }

  // Cuts each UTF-16 unit to its low byte, so only ASCII text compares as written; U+0416, for
  // example, becomes 0x16. Null gives an empty string.
  static std::string Narrow(const char16_t* text) {
    std::string out;
    for (; text && *text; ++text) out.push_back(static_cast<char>(*text));
    return out;
  }

  IMessageSessionOwner* owner = nullptr;
  IUnknown* lastContext = nullptr;  // borrowed; valid while its caller keeps it
  bool inviteData = false;
  std::u16string name = u"Room";
  int32_t maxOccupants = 8;
  std::vector<std::string> calls;

 private:
  // Answers S_OK each time, so a recorded call cannot be made to fail by the test.
  HRESULT Record(const std::string& call) {
    calls.push_back(call);
    return S_OK;
  }
};

class TFakeRendezvousSession : public IRendezvousSession {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IRendezvousSession, static_cast<IRendezvousSession*>(this)})

 public:
  virtual ~TFakeRendezvousSession() = default;
  // A null peer becomes an empty string, because a std::u16string must not be assigned from a null
  // pointer. The proposal is ignored.
  HRESULT Init(IProposal*, const char16_t* value) override {
    peer = value ? value : u"";
    return Record("Init");
  }
  HRESULT SetOwner(IRendezvousSessionOwner* value) override {
    owner = value;
    return S_OK;
  }
  // Succeeds without an entry in calls, as do the timeout, security and version setters, so a test
  // cannot see their values or order.
  HRESULT SetConfiguration(RendezvousMode, const char16_t*, const char16_t*, int32_t,
                           const char16_t*, int32_t, const char16_t*, IProxyDescriptor*) override {
    return S_OK;
  }
  HRESULT SetConnectTimeout(int32_t) override { return S_OK; }
  HRESULT SetSecurity(RendezvousSecurity, IX509Certificate*, IX509Certificate*) override {
    return S_OK;
  }
  HRESULT SetSupportedVersions(int32_t, int32_t) override { return S_OK; }
  // Changes the state at once but does not tell the owner; a test that needs the notice has to
  // send it through owner.
  HRESULT Start(IBuffer*, int32_t) override {
    state = 50;
    return Record("Start");
  }
  // Unlike Start, this leaves the state as it was, so the test sets the next one.
  HRESULT Accept(IBuffer*) override { return Record("Accept"); }
  HRESULT Reject(RejectReason reason) override {
    return Record("Reject " + std::to_string(reason));
  }
  HRESULT GetState(RendezvousState* out) override {
    *out = state;
    return S_OK;
  }
  HRESULT GetScreenName(char16_t** out) override {
    *out = CopyOut(peer);
    return S_OK;
  }
  // The answer does not depend on how the session was obtained: one from ReceiveProposalRS reads
  // as the originator too.
  HRESULT IsOriginator() override { return S_OK; }
  HRESULT IsListener() override { return S_FALSE; }
  HRESULT IsSecure() override { return S_FALSE; }
  HRESULT GetNegotiatedVersion(int32_t* out) override {
    *out = 0;
    return S_OK;
  }
  HRESULT GetRendezvousMode(RendezvousMode* out) override {
    *out = 0;
    return S_OK;
  }
  // The primary pair is stream 0, so this call is noted as "GetStream 0", the same as a direct
  // request for it.
  HRESULT GetPrimaryStreams(IInputStream** in, IOutputStream** out) override {
    return GetStream(0, in, out);
  }
  // Any id gives the same two streams; the id shows only in calls.
  HRESULT GetStream(int32_t id, IInputStream** in, IOutputStream** out) override {
    Record("GetStream " + std::to_string(id));
    // The receiver releases each stream it is given, so a reference is added for it first.
    input.AddRef();
    output.AddRef();
    *in = &input;
    *out = &output;
    return S_OK;
  }
  HRESULT GetStreamLocalAddress(int32_t, char16_t**, int32_t*) override { return E_NOTIMPL; }
  HRESULT AddStream(RendezvousStreamType, int32_t*) override { return E_NOTIMPL; }
  HRESULT AcceptStream(RendezvousStreamType, int32_t, int32_t*) override { return E_NOTIMPL; }
  HRESULT CompleteStream(int32_t, int32_t) override { return E_NOTIMPL; }
  HRESULT SetStreamNoDelay(int32_t, bool) override { return S_OK; }
  HRESULT RemoveStream(int32_t) override { return E_NOTIMPL; }
  HRESULT DumpCookie(int32_t, IBuffer*) override { return E_NOTIMPL; }
  HRESULT VerifyCookie(int32_t, const tagKemoCookie&) override { return E_NOTIMPL; }
  HRESULT SendDataProposal(IBuffer*, int32_t) override { return E_NOTIMPL; }
  // Leaves the state and owner alone. Each call adds an entry, so a test can check that the
  // session was closed exactly once.
  HRESULT Close() override { return Record("Close"); }
  HRESULT DumpStats(IBuffer*, bool*) override { return E_NOTIMPL; }

  IRendezvousSessionOwner* owner = nullptr;
  // Written by Start and otherwise by the test, which plays later states by setting it before it
  // calls the owner.
  RendezvousState state = 0;
  std::u16string peer;
  // The streams are members, so a pointer to one must not be used after this session double is
  // gone.
  TFakeInputStream input;
  TFakeOutputStream output;
  std::vector<std::string> calls;

 private:
  HRESULT Record(const std::string& call) {
    calls.push_back(call);
    return S_OK;
  }
};

// The generic agent: every session it hands out is the one double of its kind.
class TFakeGenericAgent : public ZoltTest::TQuietAgent<IGenericAgent> {
  // IAgent is answered with the IGenericAgent pointer, while IAgent_Manager gets a cast of its
  // own.
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IGenericAgent, static_cast<IGenericAgent*>(this)},
                         {&IID_IAgent, static_cast<IGenericAgent*>(this)},
                         {&IID_IAgent_Manager, static_cast<IAgent_Manager*>(this)})

 public:
  virtual ~TFakeGenericAgent() = default;
  // The null check comes before the entry, so a bad call leaves nothing in calls. The proposal is
  // neither read nor kept.
  HRESULT ReceiveProposalRS(IProposal* proposal, IRendezvousSession** out) override {
    if (!proposal || !out) return E_UNEXPECTED;
    calls.push_back("ReceiveRS");
    return Hand(&rendezvous, out);
  }
  // Keeps the service id and ignores the string and the security mode. The peer of the double is
  // not set here but in its Init.
  HRESULT CreateRendezvousSession(const GUID& service, const char16_t*, RendezvousSecurity,
                                  IRendezvousSession** out) override {
    if (!out) return E_UNEXPECTED;
    lastService = service;
    calls.push_back("CreateRS");
    return Hand(&rendezvous, out);
  }
  HRESULT ReceiveProposalMS(IProposal* proposal, IMessageSession** out) override {
    if (!proposal || !out) return E_UNEXPECTED;
    calls.push_back("ReceiveMS");
    return Hand(&messages, out);
  }
  HRESULT CreateMessageSession(const GUID& service, const char16_t*, RendezvousSecurity,
                               IMessageSession** out) override {
    if (!out) return E_UNEXPECTED;
    lastService = service;
    calls.push_back("CreateMS");
    return Hand(&messages, out);
  }

  // Handed out by address, so the agent has to outlive whatever still holds either session.
  TFakeMessageSession messages;
  TFakeRendezvousSession rendezvous;
  // Written by both create calls and left alone by the receive calls; the last "CreateRS" or
  // "CreateMS" entry in calls tells which one set it.
  GUID lastService{};
  std::vector<std::string> calls;

 private:
  // Converts the double to the interface type of the out pointer and adds the reference that the
  // receiver will release.
  template <class I, class T>
  static HRESULT Hand(T* session, I** out) {
    session->AddRef();
    *out = session;
    return S_OK;
  }
};

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_GENERIC_AGENT_DOUBLES_H
