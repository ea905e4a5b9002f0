// Test doubles around the asynchronous streams: owners that record their notices, and
// an output stream that takes a scripted number of bytes per write.
#ifndef TESTS_CORE_NET_STREAM_DOUBLES_H
#define TESTS_CORE_NET_STREAM_DOUBLES_H

#include <deque>
#include <string>
#include <vector>

#include "interfaces/net_stream.h"
#include "tests/support/fake_object.h"

namespace NetTest {

// Records "data", "closed" (reader side) and "ready", "closed-out" (writer side).
class TStreamRecorder : public IInputStreamOwner, public IOutputStreamOwner {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IInputStreamOwner, static_cast<IInputStreamOwner*>(this)},
                         {&IID_IOutputStreamOwner, static_cast<IOutputStreamOwner*>(this)})
 public:
  HRESULT OnDataAvailable(IInputStream*, IUnknown*) override {
    events.push_back("data");
    return S_OK;
  }
  HRESULT OnClosed(IInputStream*, IUnknown*) override {
    events.push_back("closed");
    return S_OK;
  }
  HRESULT OnReadyForData(IOutputStream*, IUnknown*) override {
    events.push_back("ready");
    return S_OK;
  }
  HRESULT OnClosed(IOutputStream*, IUnknown*) override {
    events.push_back("closed-out");
    return S_OK;
  }
  std::vector<std::string> Take() {
    std::vector<std::string> taken;
    taken.swap(events);
    return taken;
  }
  std::vector<std::string> events;
};

// An output stream taking, per write, the next count of the script (all when the
// script is empty); a negative entry fails the write. The writer it was given is kept
// so the test can tell it OnReadyForData.
class TScriptedOutput : public IOutputStream {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IOutputStream, static_cast<IOutputStream*>(this)})
 public:
  HRESULT SetOwner(IOutputStreamOwner* owner, IUnknown*) override {
    writer = owner;
    return S_OK;
  }
  HRESULT Write(int32_t size, const uint8_t* data, int32_t* written) override {
    offered.push_back(size);
    int32_t take = size;
    if (!script.empty()) {
      take = script.front();
      script.pop_front();
    }
    if (take < 0) return E_FAIL;
    if (take > size) take = size;
    bytes.append(reinterpret_cast<const char*>(data), static_cast<size_t>(take));
    if (written) *written = take;
    return S_OK;
  }
  // Tells the writer that the stream takes data again.
  void Ready() {
    if (writer) writer->OnReadyForData(this, nullptr);
  }

  IOutputStreamOwner* writer = nullptr;
  std::deque<int32_t> script;
  std::vector<int32_t> offered;
  std::string bytes;
};

}  // namespace NetTest

#endif  // TESTS_CORE_NET_STREAM_DOUBLES_H
