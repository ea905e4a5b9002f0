// A listener of the IM channel that takes every report and counts the messages it is
// told of, for the tests, fuzz targets and benchmarks of the message service.
#ifndef TESTS_SUPPORT_IM_CHANNEL_COUNTER_H
#define TESTS_SUPPORT_IM_CHANNEL_COUNTER_H

#include "interfaces/messaging_im_channel.h"
#include "tests/support/component_doubles.h"

namespace ZoltTest {

class TImChannelCounter
    : public TStackUnknown<IImChannelListener, &IID_IImChannelListener> {
 public:
  HRESULT OnMessageReceived(IImChannel*, IUser*, IIm*) override {
    ++received;
    return S_OK;
  }
  HRESULT OnClientError(IImChannel*, const char16_t*, const tagKemoCookie&, ClientErrorCode,
                        IBuffer*) override {
    return S_OK;
  }
  HRESULT OnInputStateChange(IImChannel*, const char16_t*, InputState) override { return S_OK; }
  HRESULT OnHostAck(IImChannel*, const char16_t*, IUnknown*) override { return S_OK; }
  HRESULT OnHostError(IImChannel*, const char16_t*, IUnknown*, IError*) override { return S_OK; }
  HRESULT OnSessionEnded(IImChannel*, const char16_t*) override { return S_OK; }
  int64_t received = 0;
};

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_IM_CHANNEL_COUNTER_H
