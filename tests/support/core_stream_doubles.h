// Doubles of the core's byte streams for tests of their owners (the client's stream
// objects): an IInputStream that hands out bytes the test feeds and an IOutputStream
// with a room limit (in all and per call) the test sets. Unlike a real stream they tell their owner only when
// the test says so (Notify, Ready, Close), so a test controls every notice and can
// repeat one (a close reported twice). Each records its owner and can be made to fail.
//
// Test's thread only; the doubles live on the stack or in a fixture (their count never
// deletes them, so a test can check that every reference was given back).
#ifndef TESTS_SUPPORT_CORE_STREAM_DOUBLES_H
#define TESTS_SUPPORT_CORE_STREAM_DOUBLES_H

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "interfaces/net_stream.h"
#include "tests/support/fake_object.h"

namespace ZoltTest {

class TFakeInputStream : public IInputStream {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IInputStream, static_cast<IInputStream*>(this)})

 public:
  void Feed(const std::vector<uint8_t>& bytes) {
    m_unread.insert(m_unread.end(), bytes.begin(), bytes.end());
  }
  void Notify() {
    if (owner) owner->OnDataAvailable(this, m_cookie);
  }
  void Close() {
    if (owner) owner->OnClosed(this, m_cookie);
  }

  HRESULT SetOwner(IInputStreamOwner* newOwner, IUnknown* cookie) override {
    owner = newOwner;
    m_cookie = cookie;
    return S_OK;
  }
  HRESULT Read(int32_t size, uint8_t* data, int32_t* read) override {
    if (FAILED(readResult)) return readResult;
    const size_t n = std::min(m_unread.size(), static_cast<size_t>(std::max(size, 0)));
    if (n) memcpy(data, m_unread.data(), n);
    m_unread.erase(m_unread.begin(), m_unread.begin() + static_cast<std::ptrdiff_t>(n));
    if (read) *read = static_cast<int32_t>(n);
    return S_OK;
  }

  size_t Unread() const { return m_unread.size(); }

  IInputStreamOwner* owner = nullptr;
  HRESULT readResult = S_OK;  // a failure here is answered by every Read

 private:
  std::vector<uint8_t> m_unread;
  IUnknown* m_cookie = nullptr;
};

class TFakeOutputStream : public IOutputStream {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IOutputStream, static_cast<IOutputStream*>(this)})

 public:
  void Ready() {
    if (owner) owner->OnReadyForData(this, m_cookie);
  }
  void Close() {
    if (owner) owner->OnClosed(this, m_cookie);
  }

  HRESULT SetOwner(IOutputStreamOwner* newOwner, IUnknown* cookie) override {
    owner = newOwner;
    m_cookie = cookie;
    return S_OK;
  }
  HRESULT Write(int32_t size, const uint8_t* data, int32_t* written) override {
    if (FAILED(writeResult)) return writeResult;
    const size_t n = std::min({room, perCall, static_cast<size_t>(std::max(size, 0))});
    bytes.insert(bytes.end(), data, data + n);
    room -= n;
    if (written) *written = static_cast<int32_t>(n);
    return S_OK;
  }

  IOutputStreamOwner* owner = nullptr;
  std::vector<uint8_t> bytes;  // everything written
  size_t room = SIZE_MAX;       // bytes the stream still takes
  size_t perCall = SIZE_MAX;    // bytes one Write takes at most
  HRESULT writeResult = S_OK;

 private:
  IUnknown* m_cookie = nullptr;
};

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_CORE_STREAM_DOUBLES_H
