#include "runtime/zip_archive.h"

#include <limits.h>
#include <minizip/unzip.h>
#include <stdint.h>

#include "runtime/encoding.h"
#include "runtime/flags.h"
#include "runtime/zip_stream.h"

namespace QUIB {
namespace {

constexpr uintptr_t kFirstEntry = 1;
constexpr uint32_t kDosDirectory = 0x10;
constexpr uint32_t kEncryptedEntry = 0x1;  // general-purpose bit 0 of the entry
constexpr int kNameBytes = 255;  // longer stored names are cut

// minizip's file operations routed to the TStream handed to unzOpen2_64 as the "file
// name". The 64-bit record is used so that offsets beyond 4 GB stay exact.
voidpf StreamOpen(voidpf, const void* name, int) { return const_cast<void*>(name); }

uLong StreamRead(voidpf, voidpf stream, void* buffer, uLong size) {
  const int count = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  const int read = static_cast<TStream*>(stream)->Read(buffer, count);
  return read > 0 ? static_cast<uLong>(read) : 0;
}

uLong StreamWrite(voidpf, voidpf stream, const void* data, uLong size) {
  const int count = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  const int written = static_cast<TStream*>(stream)->Write(data, count);
  return written > 0 ? static_cast<uLong>(written) : 0;
}

ZPOS64_T StreamTell(voidpf, voidpf stream) {
  const long long position = static_cast<TStream*>(stream)->GetPosition();
  return position < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(position);
}

long StreamSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  // minizip's origins (set, current, end) are the stream's whence values.
  const bool ok = static_cast<TStream*>(stream)->SetPosition(static_cast<long long>(offset),
                                                             origin);
  return ok ? 0 : -1;
}

int StreamClose(voidpf, voidpf stream) {
  static_cast<TStream*>(stream)->Close();
  return 0;
}

int StreamError(voidpf, voidpf) { return 0; }

unzFile Handle(void* handle) { return static_cast<unzFile>(handle); }

// An MS-DOS date and time word (local time) as a point in time.
TTime DosTime(uLong d) {
  TTime time;
  time.Set(1980 + static_cast<int>(d >> 25), static_cast<int>((d >> 21) & 0x0F),
           static_cast<int>((d >> 16) & 0x1F), static_cast<int>((d >> 11) & 0x1F),
           static_cast<int>((d >> 5) & 0x3F), static_cast<int>(2 * (d & 0x1F)));
  return time;
}

}  // namespace

TZipArchive::TZipArchive(TStream& stream)
    : m_stream(stream), m_handle(nullptr), m_openStream(nullptr) {}

TZipArchive::~TZipArchive() {
  if (m_openStream) m_openStream->Detach();
  if (m_handle) unzClose(Handle(m_handle));
}

bool TZipArchive::Init() {
  if (m_handle) return true;
  zlib_filefunc64_def functions = {StreamOpen,  StreamRead,  StreamWrite, StreamTell,
                                   StreamSeek,  StreamClose, StreamError, nullptr};
  m_handle = unzOpen2_64(&m_stream, &functions);
  return m_handle != nullptr;
}

int TZipArchive::GetCount() {
  unz_global_info64 info;
  if (!Init() || unzGetGlobalInfo64(Handle(m_handle), &info) != UNZ_OK) return 0;
  return info.number_entry > INT_MAX ? INT_MAX : static_cast<int>(info.number_entry);
}

POSITION TZipArchive::GetHeadPosition() {
  return GetCount() > 0 ? reinterpret_cast<POSITION>(kFirstEntry) : nullptr;
}

bool TZipArchive::GetAt(POSITION pos, TFileInfo& info) {
  return Init() && SetCurrentPosition(pos) && GetCurrentFileInfo(info);
}

bool TZipArchive::GetNext(POSITION& pos, TFileInfo& info) {
  if (!GetAt(pos, info)) return false;
  const int result = unzGoToNextFile(Handle(m_handle));
  if (result == UNZ_END_OF_LIST_OF_FILE) {
    pos = nullptr;
    return true;
  }
  if (result != UNZ_OK) return false;
  pos = GetCurrentPosition();
  return true;
}

POSITION TZipArchive::Find(const char16_t* name) {
  if (!name || !Init()) return nullptr;
  TConvertFromUcs2 bytes(name, kSystemEncoding);
  // 1: compare case-sensitively whatever minizip's build default is.
  if (unzLocateFile(Handle(m_handle), bytes.m_bytes, 1) != UNZ_OK) return nullptr;
  return GetCurrentPosition();
}

TStream* TZipArchive::ExtractAt(POSITION pos) {
  if (!Init() || !SetCurrentPosition(pos)) return nullptr;
  unz_file_info64 entry;
  const bool known =
      unzGetCurrentFileInfo64(Handle(m_handle), &entry, nullptr, 0, nullptr, 0, nullptr, 0) ==
      UNZ_OK;
  // Without a password minizip would hand out an encrypted entry's bytes undecrypted.
  if (known && QuibTestFlags(static_cast<uint32_t>(entry.flag), kEncryptedEntry)) return nullptr;
  const long long length = known ? static_cast<long long>(entry.uncompressed_size) : -1;
  // Opening an entry ends the one read before.
  if (m_openStream) {
    m_openStream->Detach();
    m_openStream = nullptr;
  }
  if (unzOpenCurrentFile(Handle(m_handle)) != UNZ_OK) return nullptr;
  TZipStream* stream = new TZipStream(*this, m_handle, length);
  if (!stream) {
    unzCloseCurrentFile(Handle(m_handle));
    return nullptr;
  }
  m_openStream = stream;
  return stream;
}

bool TZipArchive::SetCurrentPosition(POSITION pos) const {
  if (!pos || !m_handle) return false;
  const unzFile handle = Handle(m_handle);
  if (reinterpret_cast<uintptr_t>(pos) == kFirstEntry) return unzGoToFirstFile(handle) == UNZ_OK;
  if (pos == GetCurrentPosition()) return true;
  // Walk from the first entry rather than jump with unzSetOffset: a jump loses the
  // entry's index, after which the end of the list reads as an error, and it would
  // read any offset given as an entry.
  for (int result = unzGoToFirstFile(handle); result == UNZ_OK; result = unzGoToNextFile(handle)) {
    if (GetCurrentPosition() == pos) return true;
  }
  return false;
}

POSITION TZipArchive::GetCurrentPosition() const {
  if (!m_handle) return nullptr;
  return reinterpret_cast<POSITION>(static_cast<uintptr_t>(unzGetOffset64(Handle(m_handle))));
}

bool TZipArchive::GetCurrentFileInfo(TFileInfo& info) const {
  if (!m_handle) return false;
  unz_file_info64 entry;
  char name[kNameBytes + 1];
  if (unzGetCurrentFileInfo64(Handle(m_handle), &entry, name, kNameBytes, nullptr, 0, nullptr,
                              0) != UNZ_OK) {
    return false;
  }
  const int length = entry.size_filename < kNameBytes ? static_cast<int>(entry.size_filename)
                                                      : kNameBytes;
  const uint32_t attributes = QuibTestFlags(static_cast<uint32_t>(entry.external_fa), kDosDirectory)
                                  ? uint32_t{TFileInfo::kAttrDirectory}
                                  : 0u;
  const TTime time = DosTime(entry.dosDate);
  info.Init(TBstr(name, length, kUtf8Encoding), attributes,
            static_cast<int64_t>(entry.uncompressed_size), time, time, time);
  return true;
}

void TZipArchive::StreamClosed(TZipStream* stream) {
  if (m_openStream == stream) {
    unzCloseCurrentFile(Handle(m_handle));
    m_openStream = nullptr;
  }
}

}  // namespace QUIB
