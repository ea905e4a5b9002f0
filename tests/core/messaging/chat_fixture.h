// Doubles for tests of the chat navigation manager, chat rooms and the gateway manager
// without a server: a scripted service that records what it is asked to send and can
// deliver commands to its owner under the subtype of the request they answer; a
// session that makes the real message service manager (over a scripted service) and a
// real chat room for each qualified group-14 request; a recorder of a room's events; a
// requestor of rooms. All live in the test's fixture.
#ifndef TESTS_CORE_MESSAGING_CHAT_FIXTURE_H
#define TESTS_CORE_MESSAGING_CHAT_FIXTURE_H

#include <memory>
#include <string>
#include <vector>

#include "core/component/com_ptr.h"
#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_chat.h"
#include "interfaces/messaging_tolv.h"
#include "interfaces/net_error.h"
#include "runtime/alloc_string.h"
#include "runtime/bstr.h"
#include "tests/support/component_doubles.h"
#include "tests/support/fake_stowbin_service.h"

namespace ChatTest {

using Bytes = std::vector<uint8_t>;

// A service whose connection and state the test drives.
class TChatService : public ZoltTest::TFakeStowbinService {
 public:
  HRESULT Connect() override {
    ++connects;
    return connectResult;
  }
  HRESULT Disconnect() override {
    ++disconnects;
    return S_OK;
  }
  HRESULT SetReconnect(bool enabled) override {
    reconnect = enabled;
    return S_OK;
  }
  // Delivers a command to the owner as the answer to a request of requestSubtype.
  HRESULT Answer(uint16_t subtype, const Bytes& payload, uint16_t requestSubtype,
                 IUnknown* context) {
    KVET::CComPtr<IBuffer> buffer;
    CreateBuffer(static_cast<int32_t>(payload.size()), payload.data(), &buffer);
    buffer->SetPosition(0);
    return owner->OnKemoArrival(this, subtype, buffer, requestSubtype, context, false);
  }
  // The context of the last command of the subtype (null when none).
  IUnknown* ContextOf(uint16_t subtype) const {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (it->subtype == subtype) return it->context;
    }
    return nullptr;
  }
  const ZoltTest::SSentKemo* Last(uint16_t subtype) const {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (it->subtype == subtype) return &*it;
    }
    return nullptr;
  }
  size_t Count(uint16_t subtype) const {
    size_t n = 0;
    for (const auto& kemo : sent) n += kemo.subtype == subtype;
    return n;
  }
  int connects = 0;
  int disconnects = 0;
  bool reconnect = false;
  HRESULT connectResult = S_OK;
};

// A session that serves the message service manager and chat rooms.
class TChatSession : public SignonTest::TSessionInternalStub {
 public:
  explicit TChatSession(const char16_t* name) : screenName(name) {}
  ~TChatSession() { Release_(); }

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (IsEqualGUID(iid, IID_ISession) || IsEqualGUID(iid, IID_ISessionInternal) ||
        IsEqualGUID(iid, IID_IUnknown)) {
      *out = static_cast<ISessionInternal*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT GetScreenName(char16_t** out) override {
    *out = QuibAllocString(screenName.c_str());
    return S_OK;
  }
  HRESULT GetManager(int32_t group, IBuffer* qualifiers, const GUID& iid, void** out) override {
    *out = nullptr;
    if (group == 4) {
      if (!tolv) {
        if (FAILED(DwemCreateSimpleInstance(CLSID_TolvManager, IID_ITolvManager,
                                            reinterpret_cast<void**>(&tolv))) ||
            FAILED(tolv->Init(this, &tolvService))) {
          return E_FAIL;
        }
      }
      return tolv->QueryInterface(iid, out);
    }
    if (group != 14 || !qualifiers || failRooms) return E_FAIL;
    Bytes bytes;
    int32_t total = 0;
    qualifiers->GetTotalBytes(&total);
    for (int32_t i = 0; i < total; ++i) {
      uint8_t byte = 0;
      qualifiers->GetU08AtPosition(i, &byte);
      bytes.push_back(byte);
    }
    roomQualifiers.push_back(bytes);
    roomServices.push_back(std::make_unique<TChatService>());
    KVET::CComPtr<IManager> room;
    if (FAILED(DwemCreateSimpleInstance(CLSID_ChatRoom, IID_IManager,
                                        reinterpret_cast<void**>(&room))) ||
        FAILED(room->Init(this, roomServices.back().get()))) {
      return E_FAIL;
    }
    return room->QueryInterface(iid, out);
  }
  void Release_() { tolv.Release(); }

  std::u16string screenName;
  ZoltTest::TFakeStowbinService tolvService;
  KVET::CComPtr<ITolvManager> tolv;
  std::vector<Bytes> roomQualifiers;
  std::vector<std::unique_ptr<TChatService>> roomServices;
  bool failRooms = false;
};

inline std::string Narrow(const char16_t* text) {
  std::string out;
  for (const char16_t* p = text; p && *p; ++p) out.push_back(static_cast<char>(*p));
  return out;
}

inline std::string ErrorText(IError* error) {
  if (!error) return "ok";
  ErrorCategory category = ErrorCategory_None;
  int32_t code = 0, subcode = 0;
  error->GetCategory(&category);
  error->GetCode(&code);
  error->GetSubcode(&subcode);
  return std::to_string(static_cast<int>(category)) + "/" + std::to_string(code) + "/" +
         std::to_string(subcode);
}

inline std::string NameOf(IParticipant* participant) {
  char16_t* name = nullptr;
  participant->GetScreenName(&name);
  std::string out = Narrow(name);
  QuibFreeString(name);
  return out;
}

inline std::string TextOf(IIm* im) {
  char16_t* text = nullptr;
  im->GetText(&text);
  std::string out = Narrow(text);
  QuibFreeString(text);
  return out;
}

// Records every event of a room as one line of text.
class TRoomRecorder : public ZoltTest::TStackUnknown<IChatRoomListener, &IID_IChatRoomListener> {
 public:
  HRESULT OnStateChange(IChatRoom*, ConnectionState state, IError* error) override {
    return Add("state " + std::to_string(static_cast<int>(state)) + " " + ErrorText(error));
  }
  HRESULT OnInfoUpdate(IChatRoom*) override { return Add("info"); }
  HRESULT OnUserJoined(IChatRoom*, IParticipant* p) override { return Add("joined " + NameOf(p)); }
  HRESULT OnUserLeft(IChatRoom*, IParticipant* p) override { return Add("left " + NameOf(p)); }
  HRESULT OnInviteReply(IChatRoom*, const char16_t* name, IUnknown*, IError* error) override {
    return Add("invite " + Narrow(name) + " " + ErrorText(error));
  }
  HRESULT OnEjectReply(IChatRoom*, const char16_t* name, IUnknown*, IError* error) override {
    return Add("eject " + Narrow(name) + " " + ErrorText(error));
  }
  HRESULT OnMessageReceived(IChatRoom*, IParticipant* sender, IIm* im, int32_t whisper) override {
    return Add((whisper ? "whisper " : "message ") + NameOf(sender) + " " + TextOf(im));
  }
  HRESULT OnClientError(IChatRoom*, const char16_t* name, const tagKemoCookie&, uint16_t code,
                        IBuffer*) override {
    return Add("client error " + Narrow(name) + " " + std::to_string(code));
  }
  HRESULT OnInputStateChange(IChatRoom*, const char16_t* name, InputState state) override {
    return Add("typing " + Narrow(name) + " " + std::to_string(state));
  }
  HRESULT OnHostError(IChatRoom*, IUnknown*, IError* error) override {
    return Add("host error " + ErrorText(error));
  }
  HRESULT OnPaused(IChatRoom*) override { return Add("paused"); }
  HRESULT OnResumed(IChatRoom*) override { return Add("resumed"); }

  std::vector<std::string> events;

 private:
  HRESULT Add(std::string event) {
    events.push_back(std::move(event));
    return S_OK;
  }
};

// Records room answers.
class TRoomRequestor : public ZoltTest::TStackUnknown<IChatRoomRequestor, &IID_IChatRoomRequestor> {
 public:
  HRESULT OnRequestRoomComplete(const char16_t*, IUnknown*, IChatRoom* room) override {
    rooms.push_back(KVET::CComPtr<IChatRoom>(room));
    return S_OK;
  }
  HRESULT OnRequestRoomError(const char16_t*, IUnknown*, IError* error) override {
    errors.push_back(ErrorText(error));
    return S_OK;
  }
  std::vector<KVET::CComPtr<IChatRoom>> rooms;
  std::vector<std::string> errors;
};

}  // namespace ChatTest

#endif  // TESTS_CORE_MESSAGING_CHAT_FIXTURE_H
