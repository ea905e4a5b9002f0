/*
 * Converts between the structures of a file transfer and their bytes, for two formats: the service
 * data of a proposal, a block of tag-length-value items, and the PFT2 or PFT3 header that precedes
 * file data. Numbers are read big-endian at fixed offsets, and lengths are checked before the
 * bytes they cover are used. Writers put a zero length first and patch it once the end is known.
 * Header names change between logical and wire form on the way in and out. No state is kept
 * between calls.
 */
#include "core/peer/filexfer/file_xfer_wire.h"

#include <string.h>

#include "core/component/com_ptr.h"
#include "core/net/kemo.h"
#include "core/peer/rendezvous_helpers.h"
#include "runtime/encoding.h"

namespace ZOLT {

namespace {

constexpr const char16_t* kUcs2 = u"unicode-2-0";
constexpr int32_t kTailBytes = 124;  // identification to the name's character set
// Copied without its terminator into a zeroed 32-byte field, so it must stay shorter than that
// field.
constexpr char kIdentification[] = "Zolt FileXfer";
constexpr int32_t kIdentificationBytes = 32;
constexpr int32_t kReservedBytes = 69;

// Reading byte by byte works at any alignment and in any host byte order.
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// The high half is widened before the shift; a uint16_t would be promoted to a signed int and
// could shift into its sign bit.
uint32_t Be32(const uint8_t* p) {
  return (static_cast<uint32_t>(Be16(p)) << 16) | Be16(p + 2);
}
uint64_t Be64(const uint8_t* p) { return (static_cast<uint64_t>(Be32(p)) << 32) | Be32(p + 4); }

// The value of the first TLV with that tag: true with its place, false when absent.
// A TLV that runs past the end makes the whole block unreadable (*bad).
bool FindTlv(const uint8_t* bytes, int32_t n, uint16_t tag, const uint8_t** value,
             int32_t* length, bool* bad) {
  // Each step moves at least the 4 bytes of tag and length, so an empty value cannot stall the
  // loop.
  int32_t at = 0;
  while (at < n) {
    if (n - at < 4) return *bad = true, false;
    const uint16_t t = Be16(bytes + at);
    const int32_t len = Be16(bytes + at + 2);
    // Compares against what is left instead of adding to the offset. With 8 bytes left and a
    // length of 5, 8 - 4 = 4 is less than 5, so the block is bad.
    if (n - at - 4 < len) return *bad = true, false;
    if (t == tag) {
      *value = bytes + at + 4;
      *length = len;
      // The search ends at the match, so bad says nothing about the items after it.
      return true;
    }
    at += 4 + len;
  }
  return false;
}

bool ValidTlvBlock(const uint8_t* bytes, int32_t n) {
  bool bad = false;
  const uint8_t* v = nullptr;
  int32_t len = 0;
  FindTlv(bytes, n, 0, &v, &len, &bad);  // tag 0 is never used: walks every TLV
  return !bad;
}

// Bytes in the text up to its first zero character (two-byte units for UCS-2).
int32_t TextLength(const uint8_t* p, int32_t n, bool ucs2) {
  if (!ucs2) {
    const void* zero = memchr(p, 0, static_cast<size_t>(n));
    return zero ? static_cast<int32_t>(static_cast<const uint8_t*>(zero) - p) : n;
  }
  // Steps by whole units, so zeros that only meet across two units do not end the text: 01 00 00
  // 41 is two characters. Without a terminator an odd last byte is dropped, so 5 bytes give 4.
  int32_t i = 0;
  while (i + 1 < n && (p[i] != 0 || p[i + 1] != 0)) i += 2;
  return i + 1 < n ? i : n - (n % 2);
}

// The name's text: UCS-2 big-endian units taken as they are (the runtime's converters
// know no UCS-2), any other character set through the runtime.
QUIB::TBstr DecodeName(const uint8_t* p, int32_t n, const QUIB::TBstr& charset, bool ucs2) {
  if (!ucs2) return QUIB::TBstr(reinterpret_cast<const char*>(p), n, charset.GetString());
  QUIB::TBstr name;
  for (int32_t i = 0; i + 1 < n; i += 2)
    if (!name.TryAppend(static_cast<char16_t>(Be16(p + i)))) return QUIB::TBstr();
  return name;
}

// An unknown code falls back to us-ascii, so a header is not refused for its character set.
QUIB::TBstr CharsetName(uint16_t code) {
  QUIB::TBstr name;
  if (!QuibZukToIsoEncoding(code, &name) || name.IsEmpty()) name = u"us-ascii";
  return name;
}

// The name's character set for writing: the narrowest that holds it, UCS-2 for text
// that needs more than iso-8859-1.
QUIB::TBstr WireCharset(const QUIB::TBstr& name) {
  QUIB::TBstr best = name.GetBestEncoding();
  if (best.Compare(u"utf-8") == 0) best = kUcs2;
  return best;
}

// Writes the part that differs between the versions, in the order ReadBody expects. Any change
// must be made in both.
void PutBody(EXferWire wire, const SFileXferHeader& h, IBuffer* b) {
  b->PutU16(h.parts);
  b->PutU16(h.partsLeft);
  if (wire == EXferWire::kPft2) {
    b->PutU32(static_cast<uint32_t>(h.totalSize));
    // PFT2 sizes keep only their low 32 bits: 0x100000001 goes out as 1.
    b->PutU32(static_cast<uint32_t>(h.fileSize));
    b->PutU32(h.modTime);
    // A 16-bit checksum sits in the upper half of a 32-bit field: 0xABCD becomes the bytes AB CD
    // 00 00, and ReadBody takes the first two.
    b->PutU32(h.fileCrc << 16);
    b->PutU32(h.receivedResCrc << 16);
    b->PutU32(static_cast<uint32_t>(h.resourceSize));
    b->PutU32(h.createTime);
    b->PutU32(h.resourceCrc << 16);
    b->PutU32(static_cast<uint32_t>(h.bytesReceived));
    b->PutU32(h.receivedCrc << 16);
    return;
  }
  b->PutU64(h.totalSize);
  b->PutU64(h.fileSize);
  b->PutU32(h.modTime);
  b->PutU32(h.fileCrc);
  b->PutU64(h.resourceSize);
  b->PutU32(h.createTime);
  b->PutU32(h.resourceCrc);
  b->PutU64(h.bytesReceived);
}

// The offsets count from the start of the header, not of the body. The PFT2 body ends at byte 68
// and the PFT3 body at 76, where the shared tail begins.
void ReadBody(EXferWire wire, const uint8_t* p, SFileXferHeader& h) {
  h.parts = Be16(p + 24);
  h.partsLeft = Be16(p + 26);
  if (wire == EXferWire::kPft2) {
    h.totalSize = Be32(p + 28);
    h.fileSize = Be32(p + 32);
    h.modTime = Be32(p + 36);
    h.fileCrc = Be16(p + 40);
    h.receivedResCrc = Be16(p + 44);
    h.resourceSize = Be32(p + 48);
    h.createTime = Be32(p + 52);
    h.resourceCrc = Be16(p + 56);
    h.bytesReceived = Be32(p + 60);
    h.receivedCrc = Be16(p + 64);
    return;
  }
  // PFT3 carries neither receivedCrc nor receivedResCrc, so both keep the values of a fresh
  // header.
  h.totalSize = Be64(p + 28);
  h.fileSize = Be64(p + 36);
  h.modTime = Be32(p + 44);
  h.fileCrc = Be32(p + 48);
  h.resourceSize = Be64(p + 52);
  h.createTime = Be32(p + 60);
  h.resourceCrc = Be32(p + 64);
  h.bytesReceived = Be64(p + 68);
}

}  // namespace

// Appends at the buffer's current position, which need not be 0. The info item holds type, count,
// the low 32 bits of the size, the name and one zero byte; the full size goes into an item of its
// own when asked for.
HRESULT DumpFileXferServiceData(IBuffer* buffer, FileXferType type, uint16_t fileCount,
                                uint64_t size, const QUIB::TBstr& name, bool withSize64) {
  if (!buffer) return E_POINTER;
  const QUIB::TBstr encoding = name.GetBestEncoding();
  int32_t start = 0;
  buffer->GetPosition(&start);
  int32_t written = 0;
  if (FAILED(buffer->PutU16(kServiceDataInfoTag)) || FAILED(buffer->PutU16(0)) ||
      FAILED(buffer->PutU16(static_cast<uint16_t>(type))) || FAILED(buffer->PutU16(fileCount)) ||
      FAILED(buffer->PutU32(static_cast<uint32_t>(size))) ||
      FAILED(buffer->PutEncodedStringData(encoding.GetString(), name.GetString(), &written)) ||
      FAILED(buffer->PutU08(0)))
    return E_FAIL;
  int32_t end = 0;
  buffer->GetPosition(&end);
  if (end - start - 4 > 0xFFFF) return E_FAIL;
  // The length leaves out the item's own 4 bytes of tag and length. A one-byte name gives 2 + 2 +
  // 4 + 1 + 1 = 10.
  if (FAILED(buffer->PutU16AtPosition(start + 2, static_cast<uint16_t>(end - start - 4))) ||
      FAILED(KemoPutStringTlv(buffer, kServiceDataEncodingTag, encoding.GetString())))
    return E_FAIL;
  if (withSize64 && (FAILED(buffer->PutU16(kServiceDataSizeTag)) ||
                     FAILED(buffer->PutU16(8)) || FAILED(buffer->PutU64(size))))
    return E_FAIL;
  return S_OK;
}

HRESULT ParseFileXferServiceData(const uint8_t* bytes, int32_t n, SFileXferServiceData& out) {
  if (!bytes || n <= 0 || !ValidTlvBlock(bytes, n)) return E_FAIL;
  bool bad = false;
  const uint8_t* value = nullptr;
  int32_t length = 0;
  out = SFileXferServiceData();
  // The encoding is fetched first because the name below needs it. Each search starts at the
  // beginning of the block, so the order of the items does not matter.
  if (FindTlv(bytes, n, kServiceDataEncodingTag, &value, &length, &bad) &&
      !out.encoding.TryAssign(reinterpret_cast<const char*>(value), length, u"us-ascii"))
    return E_OUTOFMEMORY;
  // The smallest info value is 8 bytes of numbers and the name's terminator. Hence the name takes
  // length - 9 bytes: a value of 14 holds a name of 5.
  if (!FindTlv(bytes, n, kServiceDataInfoTag, &value, &length, &bad) || length < 9) return E_FAIL;
  out.type = Be16(value);
  out.fileCount = Be16(value + 2);
  out.size32 = Be32(value + 4);
  const char16_t* charset = out.encoding.IsEmpty() ? u"us-ascii" : out.encoding.GetString();
  if (!out.name.TryAssign(reinterpret_cast<const char*>(value + 8), length - 9, charset))
    return E_OUTOFMEMORY;
  // The 32-bit size stands unless a 64-bit item of at least 8 bytes replaces it.
  out.size = out.size32;
  if (FindTlv(bytes, n, kServiceDataSizeTag, &value, &length, &bad) && length >= 8)
    out.size = Be64(value);
  return S_OK;
}

// Parses the whole buffer from its start and leaves its position moved. A missing or empty buffer
// is a failure.
HRESULT ReadFileXferServiceData(IBuffer* data, SFileXferServiceData& out) {
  if (!data) return E_FAIL;
  int32_t total = 0;
  uint8_t* bytes = nullptr;
  data->SetPosition(0);
  if (FAILED(data->GetTotalBytes(&total)) || total <= 0 ||
      FAILED(data->GetPointer(total, &bytes)) || !bytes)
    return E_FAIL;
  return ParseFileXferServiceData(bytes, total, out);
}

int32_t XferFixedSize(EXferWire wire) {
  return wire == EXferWire::kPft2 ? kPft2FixedSize : kPft3FixedSize;
}

const char* XferMagic(EXferWire wire) { return wire == EXferWire::kPft2 ? "PFT2" : "PFT3"; }

// Reads one header from the front of a stream. S_FALSE asks for more bytes and counts as success
// for FAILED, so callers must tell it from S_OK. Until a whole header is there, out is untouched
// and *consumed is 0.
HRESULT ParseFileXferHeader(EXferWire wire, const uint8_t* bytes, int32_t n,
                            SFileXferHeader& out, int32_t* consumed) {
  if (!bytes || !consumed) return E_POINTER;
  *consumed = 0;
  if (n < 6) return S_FALSE;
  if (memcmp(bytes, XferMagic(wire), 4) != 0) return E_FAIL;
  const int32_t length = Be16(bytes + 4);
  const int32_t fixed = XferFixedSize(wire);
  // This must hold before anything past the length is read: the body, the tail and the name's
  // size, length - fixed, all rely on it.
  if (length < fixed) return E_FAIL;
  if (n < length) return S_FALSE;
  out = SFileXferHeader();
  out.type = Be16(bytes + 6);
  memcpy(out.cookie, bytes + 8, kHeaderCookieBytes);
  out.totalFiles = Be16(bytes + 20);
  out.filesLeft = Be16(bytes + 22);
  ReadBody(wire, bytes, out);
  // Counting back from the end of the fixed part lets one set of tail offsets serve both versions.
  const uint8_t* tail = bytes + fixed - kTailBytes;
  out.flags = tail[kIdentificationBytes];
  out.fixed1 = tail[kIdentificationBytes + 1];
  out.fixed2 = tail[kIdentificationBytes + 2];
  memcpy(out.fileInfo, tail + 104, kFileInfoBlockBytes);
  const QUIB::TBstr charset = CharsetName(Be16(tail + 120));
  const bool ucs2 = charset.CompareNoCase(kUcs2) == 0;
  const int32_t text = TextLength(bytes + fixed, length - fixed, ucs2);
  out.name = XferToLogicalPath(DecodeName(bytes + fixed, text, charset, ucs2));
  *consumed = length;
  return S_OK;
}

// Builds a complete header in a new buffer; on success the caller owns the reference. The flag for
// stopping is added to whatever flags the header has.
HRESULT BuildFileXferHeader(EXferWire wire, const SFileXferHeader& h, IBuffer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComPtr<IBuffer> b;
  if (FAILED(CreateBuffer(&b)) || FAILED(b->SetTotalBytes(kWrittenHeaderSize, 0)) ||
      FAILED(b->SetPosition(0)))
    return E_FAIL;
  b->PutBlock(4, reinterpret_cast<const uint8_t*>(XferMagic(wire)));
  // Holds the place of the length, which is filled in at the end.
  b->PutU16(0);
  b->PutU16(h.type);
  b->PutBlock(kHeaderCookieBytes, h.cookie);
  b->PutU32(0);
  b->PutU16(h.totalFiles);
  b->PutU16(h.filesLeft);
  PutBody(wire, h, b);
  uint8_t identification[kIdentificationBytes] = {};
  memcpy(identification, kIdentification, sizeof kIdentification - 1);
  b->PutBlock(kIdentificationBytes, identification);
  b->PutU08(static_cast<uint8_t>(h.flags | XferFlag_CanStop));
  b->PutU08(h.fixed1);
  b->PutU08(h.fixed2);
  b->SkipBytes(kReservedBytes);
  b->PutBlock(kFileInfoBlockBytes, h.fileInfo);
  const QUIB::TBstr xferName = LogicalToXferPath(h.name);
  const QUIB::TBstr charset = WireCharset(xferName);
  uint32_t code = 0;
  QuibIsoToZukEncoding(charset.GetString(), &code);
  int32_t written = 0;
  const bool ucs2 = charset.Compare(kUcs2) == 0;
  // An empty name writes only its terminator, which is two bytes for UCS-2 and one otherwise,
  // matching what TextLength looks for.
  if (FAILED(b->PutU16(static_cast<uint16_t>(code))) || FAILED(b->PutU16(0)) ||
      (!xferName.IsEmpty() &&
       FAILED(b->PutEncodedStringData(charset.GetString(), xferName.GetString(), &written))) ||
      FAILED(b->PutU08(0)) || (ucs2 && FAILED(b->PutU08(0))))
    return E_FAIL;
  int32_t total = 0;
  b->GetTotalBytes(&total);
  // The length is the buffer's total size, so space set aside beyond the name counts too; the
  // reader finds the name's end by its zero. A total that does not fit 16 bits fails instead of
  // being cut.
  if (total > 0xFFFF || FAILED(b->PutU16AtPosition(4, static_cast<uint16_t>(total))))
    return E_FAIL;
  *out = b.Detach();
  return S_OK;
}

}  // namespace ZOLT
