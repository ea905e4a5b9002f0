// An in-memory byte stream double for tests of stream readers and writers (the GIRT
// stream's Attach side, its fuzz target): IInputStream over bytes the test feeds, read
// at most `chunk` bytes per Read, and IOutputStream recording every byte written (it
// takes everything and tells a new writer at once that it is ready).
//
// The test drives reading itself with Deliver(), which tells the reader of data until
// everything fed has been read or the reader stops reading. Test's thread only; the
// double lives on the stack or in a fixture (its reference count never deletes it).
#ifndef TESTS_SUPPORT_MEMORY_BYTE_STREAM_H
#define TESTS_SUPPORT_MEMORY_BYTE_STREAM_H

#include <stdint.h>
#include <string.h>

#include <vector>

#include "interfaces/net_stream.h"
#include "tests/support/fake_object.h"

namespace ZoltTest {

class TMemoryByteStream : public IInputStream, public IOutputStream {
  ZOLT_TEST_FAKE_UNKNOWN({&IID_IInputStream, static_cast<IInputStream*>(this)},
                         {&IID_IOutputStream, static_cast<IOutputStream*>(this)})

 public:
  explicit TMemoryByteStream(int32_t chunk = 1 << 30) : m_chunk(chunk) {}

  void Feed(const std::vector<uint8_t>& bytes) {
    m_unread.insert(m_unread.end(), bytes.begin(), bytes.end());
  }
  void Feed(const uint8_t* data, size_t size) { m_unread.insert(m_unread.end(), data, data + size); }
  size_t Unread() const { return m_unread.size() - m_readAt; }
  // Tells the reader of data until all is read or a notice reads nothing.
  void Deliver() {
    while (m_reader && Unread() > 0) {
      const size_t before = Unread();
      m_reader->OnDataAvailable(this, m_readerCookie);
      if (Unread() == before) break;
    }
  }

  HRESULT SetOwner(IInputStreamOwner* owner, IUnknown* cookie) override {
    m_reader = owner;
    m_readerCookie = cookie;
    return S_OK;
  }
  HRESULT Read(int32_t size, uint8_t* data, int32_t* read) override {
    size_t n = Unread();
    if (n > static_cast<size_t>(size)) n = static_cast<size_t>(size);
    if (n > static_cast<size_t>(m_chunk)) n = static_cast<size_t>(m_chunk);
    if (n) memcpy(data, m_unread.data() + m_readAt, n);
    m_readAt += n;
    if (read) *read = static_cast<int32_t>(n);
    return S_OK;
  }

  HRESULT SetOwner(IOutputStreamOwner* owner, IUnknown* cookie) override {
    m_writer = owner;
    if (owner) owner->OnReadyForData(this, cookie);
    return S_OK;
  }
  HRESULT Write(int32_t size, const uint8_t* data, int32_t* written) override {
    if (size > 0) m_written.insert(m_written.end(), data, data + size);
    if (written) *written = size;
    return S_OK;
  }

  std::vector<uint8_t> m_written;
  IInputStreamOwner* m_reader = nullptr;
  IOutputStreamOwner* m_writer = nullptr;

 private:
  int32_t m_chunk;
  std::vector<uint8_t> m_unread;
  size_t m_readAt = 0;
  IUnknown* m_readerCookie = nullptr;
};

}  // namespace ZoltTest

#endif  // TESTS_SUPPORT_MEMORY_BYTE_STREAM_H
