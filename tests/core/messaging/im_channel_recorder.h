// A listener of the IM channel that records what it hears, for the messaging tests.
#ifndef TESTS_CORE_MESSAGING_IM_CHANNEL_RECORDER_H
#define TESTS_CORE_MESSAGING_IM_CHANNEL_RECORDER_H

#include <string>
#include <vector>

#include "interfaces/messaging_im_channel.h"
#include "tests/core/net/net_test_util.h"
#include "tests/support/component_doubles.h"

namespace MessagingTest {

using NetTest::Take;

// Records what an IM channel reports to its listener (lives on the test's stack).
class TImChannelRecorder
    : public ZoltTest::TStackUnknown<IImChannelListener, &IID_IImChannelListener> {
 public:
  // One entry goes into each of senders, texts and flags per message, so the same index in all
  // three describes the same IM.
  HRESULT OnMessageReceived(IImChannel*, IUser* sender, IIm* im) override {
    char16_t* name = nullptr;
    sender->GetScreenName(&name);
    senders.push_back(Take(name));
    char16_t* text = nullptr;
    im->GetText(&text);
    texts.push_back(Take(text));
    // Starts at zero, so flags still gains a defined entry if GetFlags leaves f untouched.
    ImFlags f = 0;
    im->GetFlags(&f);
    flags.push_back(f);
    return S_OK;
  }
  HRESULT OnClientError(IImChannel*, const char16_t*, const tagKemoCookie&, ClientErrorCode code,
                        IBuffer*) override {
    clientErrors.push_back(code);
    return S_OK;
  }
  HRESULT OnInputStateChange(IImChannel*, const char16_t*, InputState state) override {
    states.push_back(state);
    return S_OK;
  }
  HRESULT OnHostAck(IImChannel*, const char16_t*, IUnknown* context) override {
    // The pointer is kept without AddRef. Tests may count entries or compare addresses, but must
    // not call through one, since the context may be gone by then.
    acks.push_back(context);
    return S_OK;
  }
  HRESULT OnHostError(IImChannel*, const char16_t*, IUnknown* context, IError*) override {
    // Holds a bare pointer under the same rule as acks, and the IError itself is not kept.
    errors.push_back(context);
    return S_OK;
  }
  HRESULT OnSessionEnded(IImChannel*, const char16_t* name) override {
    // The name belongs to the caller, so a fresh copy is made for Take, which elsewhere receives
    // strings handed out by getters.
    ended.push_back(Take(QuibAllocString(name)));
    return S_OK;
  }
  std::vector<std::u16string> senders;
  std::vector<std::u16string> texts;
  std::vector<ImFlags> flags;
  std::vector<ClientErrorCode> clientErrors;
  std::vector<InputState> states;
  std::vector<IUnknown*> acks;
  std::vector<IUnknown*> errors;
  std::vector<std::u16string> ended;
};

}  // namespace MessagingTest

#endif  // TESTS_CORE_MESSAGING_IM_CHANNEL_RECORDER_H
