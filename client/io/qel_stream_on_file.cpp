/*
 * Opens buffered files and presents them as stream objects. Both factories run through Make, which
 * builds the object, lets Init open the file and set up the base stream, and hands out the
 * reference only when all of it succeeded. The base class then does the reading, writing and
 * seeking on the runtime stream given to SetQuibStream. The path and buffer size are kept so that
 * a clone can open the same file again.
 */
#include "client/io/qel_stream_on_file.h"

#include "runtime/buffered_file.h"

namespace QELOS {
namespace {

// Access of a clone: read, with the runtime's sharing bits.
constexpr uint32_t kCloneAccess = 0x31;

}  // namespace

HRESULT TQelStreamOnFile::Create(const char16_t* path, uint32_t access, bool create,
                                 int32_t bufferSize, int64_t length, const char16_t* name,
                                 TQelStream** out) {
  return Make(path, access, create, bufferSize, length, name, false, out);
}

HRESULT TQelStreamOnFile::CreateTemp(uint32_t access, int32_t bufferSize, int64_t length,
                                     const char16_t* name, TQelStream** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The runtime has made the file already, exclusively and private: it is opened, not
  // created again, so nothing planted at the name can be followed.
  const QUIB::TBstr path = QUIB::TFile::CreateTempFileSpec();
  if (path.IsEmpty()) return E_FAIL;
  HRESULT hr = Make(path.GetString(), access, false, bufferSize, length, name, true, out);
  // A failed Make releases its stream with m_removeOnClose still false, so the file has to be
  // removed here.
  if (FAILED(hr)) QUIB::TFile::Remove(path.GetString());
  return hr;
}

HRESULT TQelStreamOnFile::Make(const char16_t* path, uint32_t access, bool create,
                               int32_t bufferSize, int64_t length, const char16_t* name,
                               bool removeOnClose, TQelStream** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!path) return E_POINTER;
  auto* stream = new TQelStreamOnFile();
  if (!stream) return E_FAIL;
  HRESULT hr = stream->Init(path, access, create, bufferSize, length, name);
  if (FAILED(hr)) {
    stream->Release();
    return hr;
  }
  stream->m_removeOnClose = removeOnClose;
  *out = stream;
  return S_OK;
}

TQelStreamOnFile::~TQelStreamOnFile() {
  SetQuibStream(nullptr);  // flushes and closes the file
  // Init stores m_path as its last step, so the path is complete whenever the flag is set.
  if (m_removeOnClose) QUIB::TFile::Remove(m_path.GetString());
}

HRESULT TQelStreamOnFile::Init(const char16_t* path, uint32_t access, bool create,
                               int32_t bufferSize, int64_t length, const char16_t* name) {
  if (length < -1) return E_INVALIDARG;
  const QUIB::TBstr fileName =
      name && *name ? QUIB::TBstr(name) : QUIB::TFile::FileNameFromFullSpec(path);
  // Only a negative size selects the default; 0 is passed on unchanged.
  if (bufferSize < 0) bufferSize = kDefaultBufferSize;
  auto* file = new QUIB::TBufferedFile(bufferSize);
  if (!file) return E_OUTOFMEMORY;
  // The stream owns file from here on, so the error returns below need no delete: Make's Release
  // destroys both.
  SetQuibStream(file);
  if (!file->Open(path, access, create)) return E_FAIL;
  if (length == -1) length = file->GetLength();
  HRESULT hr = TQelStream::Init(length, fileName.GetString(),
                                (access & QUIB::TFile::kAccessRead) != 0,
                                (access & QUIB::TFile::kAccessWrite) != 0);
  if (FAILED(hr)) return hr;
  if (!m_path.TryAssign(path)) return E_OUTOFMEMORY;
  m_bufferSize = bufferSize;
  return S_OK;
}

HRESULT TQelStreamOnFile::InternalClone(TQelStream** out) {
  // The clone gets this stream's TotalBytes instead of -1, so it does not take the file's present
  // length. Going through Create also leaves its removal flag false: a clone of a temporary stream
  // does not remove the file.
  return Create(m_path.GetString(), kCloneAccess, false, m_bufferSize, TotalBytes(),
                Name().GetString(), out);
}

}  // namespace QELOS
