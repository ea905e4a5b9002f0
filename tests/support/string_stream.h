// A TStream over a std::string for tests: reads hand out at most a given number of
// bytes per call (to cut input at chosen places), writes append and can be made to
// fail after a given number of bytes.
#ifndef TESTS_SUPPORT_STRING_STREAM_H
#define TESTS_SUPPORT_STRING_STREAM_H

#include <algorithm>
#include <cstring>
#include <string>

#include "runtime/stream.h"

namespace QUIB_TEST {

class TStringStream : public QUIB::TStream {
 public:
  explicit TStringStream(std::string data = std::string(), int maxRead = 1 << 30)
      : m_data(std::move(data)), m_maxRead(maxRead) {}

  bool Close() override { return true; }
  int Read(void* buffer, int count) override {
    const size_t left = m_data.size() - m_position;
    const size_t n = std::min<size_t>({left, static_cast<size_t>(std::max(count, 0)),
                                       static_cast<size_t>(m_maxRead)});
    memcpy(buffer, m_data.data() + m_position, n);
    m_position += n;
    ++m_reads;
    return static_cast<int>(n);
  }
  int Write(const void* data, int count) override {
    if (count <= 0) return 0;
    size_t n = static_cast<size_t>(count);
    if (m_writeLimit >= 0) n = std::min(n, static_cast<size_t>(m_writeLimit) - m_data.size());
    m_data.append(static_cast<const char*>(data), n);
    return static_cast<int>(n);
  }
  bool Flush() override { return true; }
  long long GetPosition() const override { return static_cast<long long>(m_position); }
  bool SetPosition(long long, int) override { return false; }
  long long GetLength() const override { return static_cast<long long>(m_data.size()); }
  bool SetLength(long long) override { return false; }

  const std::string& Data() const { return m_data; }
  int Reads() const { return m_reads; }
  // Writes beyond this many bytes in total are refused (-1: no limit).
  void SetWriteLimit(int limit) { m_writeLimit = limit; }

 private:
  std::string m_data;
  size_t m_position = 0;
  int m_maxRead;
  int m_reads = 0;
  int m_writeLimit = -1;
};

}  // namespace QUIB_TEST

#endif  // TESTS_SUPPORT_STRING_STREAM_H
