// TQelStreamOnFile: a stream object over a buffered file. Its length is 64-bit; -1
// takes the file's length when it is opened. A temporary file stream works on a new
// private file (0600, made exclusively) and removes it when it goes. Clones open the
// same path for reading.
//
// Threads: the stream's thread.
#ifndef CLIENT_SECONDARY_QEL_STREAM_ON_FILE_H
#define CLIENT_SECONDARY_QEL_STREAM_ON_FILE_H

#include "client/io/qel_stream_on_quib_stream.h"

namespace QELOS {

class TQelStreamOnFile : public TQelStreamOnQuibStream {
 public:
  // The default size of the file's buffers (bufferSize < 0).
  static constexpr int32_t kDefaultBufferSize = 32768;

  // A stream over path with one reference in *out; the file stays when the stream
  // goes. access: QUIB::TFile's flags (1 read, 2 write, 0x10 and 0x20 passed on); create
  // makes or empties the file. An empty name becomes the file's name. 0; E_POINTER;
  // E_FAIL when the file cannot be opened or the object made; E_OUTOFMEMORY;
  // E_INVALIDARG for a length below -1.
  static HRESULT Create(const char16_t* path, uint32_t access, bool create, int32_t bufferSize,
                        int64_t length, const char16_t* name, TQelStream** out);
  // The same over a new temporary file, removed when the stream goes.
  static HRESULT CreateTemp(uint32_t access, int32_t bufferSize, int64_t length,
                            const char16_t* name, TQelStream** out);

  const QUIB::TBstr& Path() const { return m_path; }

 protected:
  HRESULT InternalClone(TQelStream** out) override;

 private:
  TQelStreamOnFile() = default;
  ~TQelStreamOnFile() override;
  static HRESULT Make(const char16_t* path, uint32_t access, bool create, int32_t bufferSize,
                      int64_t length, const char16_t* name, bool removeOnClose,
                      TQelStream** out);
  HRESULT Init(const char16_t* path, uint32_t access, bool create, int32_t bufferSize,
               int64_t length, const char16_t* name);

  QUIB::TBstr m_path;
  int32_t m_bufferSize = kDefaultBufferSize;
  bool m_removeOnClose = false;
};

}  // namespace QELOS

#endif  // CLIENT_SECONDARY_QEL_STREAM_ON_FILE_H
