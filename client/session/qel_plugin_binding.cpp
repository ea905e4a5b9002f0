#include "client/session/qel_plugin_binding.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "runtime/digest.h"
#include "runtime/encoding.h"

namespace QELOS {

namespace {

const char* const kEntryNames[kPluginEntryCount] = {
    "GetPluginUuid",   "GetPluginName",      "GetPluginVersion", "GetPluginDesc", "GetPluginUrl",
    "GetPluginVendor", "GetPluginVendorUrl", "CreateInstance",   "GetQelVersion"};

// The table: the slot's library and the entry points bound from it.
struct SBindingTable {
  std::recursive_mutex lock;
  QUIB::TLibrary* library = nullptr;
  void* bound[kPluginEntryCount] = {};
};

SBindingTable& Table() {
  static SBindingTable table;
  return table;
}

// The entry's address in the slot's library, bound on first use; null when the slot
// is empty or the library does not export it. Called with the lock held.
void* Bind(SBindingTable& table, EQelPluginEntry entry) {
  if (!table.bound[entry] && table.library)
    table.bound[entry] = table.library->GetProcAddress(kEntryNames[entry]);
  return table.bound[entry];
}

// A file the user may trust as code: a regular file owned by the user or root that
// group and others cannot write.
bool IsTrustedFile(const struct stat& info) {
  return S_ISREG(info.st_mode) && (info.st_uid == geteuid() || info.st_uid == 0) &&
         (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool HashDescriptor(int fd, uint8_t digest[kPluginDigestSize]) {
  QUIB::TSha256Digest sha;
  unsigned char block[4096];
  off_t offset = 0;
  for (;;) {
    ssize_t got = pread(fd, block, sizeof block, offset);
    if (got < 0) return false;
    if (got == 0) break;
    sha.Update(block, static_cast<int>(got));
    offset += got;
  }
  return sha.Finish(digest, kPluginDigestSize) == kPluginDigestSize;
}

// The descriptors libraries were loaded through. The system knows a loaded library by
// the name it was opened with, "/proc/self/fd/N", and libraries stay loaded: a number
// once used for a load is never closed, and a file loaded before is loaded again
// through its first descriptor. Guarded by the table's lock.
struct SLoadedFile {
  dev_t device;
  ino_t inode;
  int fd;
};

std::vector<SLoadedFile>& LoadedFiles() {
  static std::vector<SLoadedFile> files;
  return files;
}

// Loads the open file through a descriptor of it, so that the code loaded is the file
// that was checked and hashed, and keeps it mapped for good (RTLD_NODELETE): code a
// plug-in leaves running never outlives its mapping. Takes fd (kept or closed).
QUIB::TLibrary* LoadDescriptor(int fd, const struct stat& info) {
  std::lock_guard<std::recursive_mutex> hold(Table().lock);
  std::vector<SLoadedFile>& files = LoadedFiles();
  int loadFd = fd;
  for (const SLoadedFile& file : files)
    if (file.device == info.st_dev && file.inode == info.st_ino) loadFd = file.fd;
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", loadFd);
  QUIB::TLibrary* library = new QUIB::TLibrary();
  if (library && !library->Load(QUIB::TBstr(path, QUIB::kUtf8Encoding).GetString())) {
    delete library;
    library = nullptr;
  }
  void* pinned = library ? dlopen(path, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) : nullptr;
  if (pinned) dlclose(pinned);
  if (library && !pinned) {
    delete library;
    library = nullptr;
  }
  bool keep = library && loadFd == fd;
  if (keep) {
    try {
      files.push_back({info.st_dev, info.st_ino, fd});
    } catch (...) {
      return library;  // the descriptor stays open unrecorded: its number is never reused
    }
  }
  if (!keep) close(fd);
  return library;
}

}  // namespace

void QelReleasePluginObject(IUnknown* object) {
  if (!object) return;
  try {
    object->Release();
  } catch (...) {
  }
}

bool TQelPluginBinding::Attach(QUIB::TLibrary* library) {
  SBindingTable& table = Table();
  std::lock_guard<std::recursive_mutex> hold(table.lock);
  if (table.library || !library) return false;
  for (void*& address : table.bound) address = nullptr;
  table.library = library;
  return true;
}

void TQelPluginBinding::Detach() {
  SBindingTable& table = Table();
  std::lock_guard<std::recursive_mutex> hold(table.lock);
  for (void*& address : table.bound) address = nullptr;
  table.library = nullptr;
}

HRESULT TQelPluginBinding::GetString(EQelPluginEntry entry, QUIB::TBstr& out) {
  out.Empty();
  if (entry == kPluginEntryCreateInstance || entry < 0 || entry >= kPluginEntryCount)
    return E_INVALIDARG;
  SBindingTable& table = Table();
  std::lock_guard<std::recursive_mutex> hold(table.lock);
  auto call = reinterpret_cast<QelPluginStringEntry>(Bind(table, entry));
  if (!call) return E_NOTIMPL;
  try {
    return call(&out);
  } catch (...) {
    out.Empty();
    return E_FAIL;
  }
}

HRESULT TQelPluginBinding::CreateInstance(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  SBindingTable& table = Table();
  std::lock_guard<std::recursive_mutex> hold(table.lock);
  auto call = reinterpret_cast<QelPluginCreateInstanceEntry>(Bind(table, kPluginEntryCreateInstance));
  if (!call) return E_NOTIMPL;
  HRESULT hr = E_FAIL;
  try {
    hr = call(iid, out);
  } catch (...) {
    hr = E_FAIL;
  }
  if (SUCCEEDED(hr) && *out) return hr;
  QelReleasePluginObject(static_cast<IUnknown*>(*out));
  *out = nullptr;
  return FAILED(hr) ? hr : E_FAIL;
}

HRESULT QelOpenPluginLibrary(const char16_t* path, QUIB::TLibrary** library,
                             uint8_t digest[kPluginDigestSize]) {
  if (!library || !digest) return E_POINTER;
  *library = nullptr;
  if (!path || path[0] != u'/') return E_INVALIDARG;
  QUIB::TBstr text(path);
  const char* bytes = text.GetEncodedString(QUIB::kUtf8Encoding);
  if (!bytes) return E_FAIL;
  // Non-blocking, so that a FIFO or device in the folder cannot hang the session.
  int fd = open(bytes, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return E_FAIL;
  struct stat info;
  HRESULT hr = S_OK;
  if (fstat(fd, &info) != 0)
    hr = E_FAIL;
  else if (!IsTrustedFile(info))
    hr = E_ACCESSDENIED;
  else if (!HashDescriptor(fd, digest))
    hr = E_FAIL;
  if (FAILED(hr)) {
    close(fd);
    return hr;
  }
  *library = LoadDescriptor(fd, info);
  return *library ? S_OK : E_FAIL;
}

HRESULT QelCheckPluginFolder(const char16_t* folder) {
  if (!folder || folder[0] != u'/') return E_ACCESSDENIED;
  QUIB::TBstr text(folder);
  const char* bytes = text.GetEncodedString(QUIB::kUtf8Encoding);
  if (!bytes) return E_FAIL;
  // Without trailing separators: lstat of "link/" would follow the link.
  std::string name(bytes);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  struct stat info;
  if (lstat(name.c_str(), &info) != 0) return S_FALSE;
  if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return E_ACCESSDENIED;
  return S_OK;
}

}  // namespace QELOS
