// The bytes file-transfer peers exchange: the service data of a transfer proposal
// (TLVs 0x2711-0x2713) and the PFT2 / PFT3 headers on the connected stream. Parsers
// take raw bytes from the peer and check every length; writers fill an IBuffer.
//
// Threads: any; nothing here keeps state.
#ifndef CORE_PEER_FILEXFER_FILE_XFER_WIRE_H
#define CORE_PEER_FILEXFER_FILE_XFER_WIRE_H

#include <stdint.h>

#include "interfaces/net_buffer.h"
#include "interfaces/peer_file_xfer.h"
#include "runtime/bstr.h"

namespace ZOLT {

// The service data of a proposal.
struct SFileXferServiceData {
  FileXferType type = 0;
  uint16_t fileCount = 0;
  uint32_t size32 = 0;
  uint64_t size = 0;  // TLV 0x2713 when it holds 8 bytes, else size32
  QUIB::TBstr encoding;
  QUIB::TBstr name;
};

constexpr uint16_t kServiceDataInfoTag = 0x2711;
constexpr uint16_t kServiceDataEncodingTag = 0x2712;
constexpr uint16_t kServiceDataSizeTag = 0x2713;

// Writes 0x2711 (type, count, low 32 bits of size, the name in the narrowest of
// "us-ascii", "iso-8859-1" and "utf-8", one zero byte), 0x2712 (that encoding's name)
// and, with withSize64, 0x2713 (the whole size) at the buffer's cursor.
HRESULT DumpFileXferServiceData(IBuffer* buffer, FileXferType type, uint16_t fileCount,
                                uint64_t size, const QUIB::TBstr& name, bool withSize64);
// Reads service data: E_FAIL when 0x2711 is missing or short, or a TLV runs past the end.
HRESULT ParseFileXferServiceData(const uint8_t* bytes, int32_t n, SFileXferServiceData& out);
HRESULT ReadFileXferServiceData(IBuffer* data, SFileXferServiceData& out);

// Header types.
enum : uint16_t {
  XferHeader_FileToSend = 0x0101,
  XferHeader_FileOkToSend = 0x0202,
  XferHeader_FileWantToResume = 0x0205,
  XferHeader_FileToResume = 0x0106,
  XferHeader_FileOkToResume = 0x0207,
  XferHeader_FileFooter = 0x0204,
  XferHeader_StopGet = 0x0D12,
  XferHeader_FileWantToGet = 0x120C,
  XferHeader_ListWantToGet = 0x120E,
  XferHeader_ListToSend = 0x1108,
  XferHeader_ListOkToSend = 0x1209,
  XferHeader_ListFooter = 0x120B,
  XferHeader_GetError = 0x110F,
};

// Header flags.
enum : uint8_t {
  XferFlag_KeepOpen = 0x01,
  XferFlag_AlreadyPresent = 0x04,
  XferFlag_Skipped = 0x08,
  XferFlag_BinaryListing = 0x10,
  XferFlag_CanStop = 0x20,
  XferFlag_Stopped = 0x40,
};

// The wire version of an engine: PFT2 (32-bit sizes, 16-bit checksums) or PFT3.
enum class EXferWire { kPft2, kPft3 };

constexpr int32_t kPft2FixedSize = 192;
constexpr int32_t kPft3FixedSize = 200;
constexpr int32_t kWrittenHeaderSize = 256;
constexpr int32_t kHeaderCookieBytes = 8;
constexpr int32_t kFileInfoBlockBytes = 16;

// One header, of either version (PFT2 fields are read into the 64-bit ones; the
// 16-bit checksums of PFT2 and the CRCs of PFT3 share the crc fields).
struct SFileXferHeader {
  uint16_t type = 0;
  uint8_t cookie[kHeaderCookieBytes] = {};
  uint16_t totalFiles = 0;
  uint16_t filesLeft = 0;
  uint16_t parts = 1;
  uint16_t partsLeft = 1;
  uint64_t totalSize = 0;
  uint64_t fileSize = 0;
  uint32_t modTime = 0;
  uint32_t fileCrc = 0;           // PFT2: the file checksum
  uint32_t receivedResCrc = 0;    // PFT2 only
  uint64_t resourceSize = 0;
  uint32_t createTime = 0;
  uint32_t resourceCrc = 0;
  uint64_t bytesReceived = 0;
  uint32_t receivedCrc = 0;       // PFT2 only: the checksum of the bytes received
  uint8_t flags = 0;
  uint8_t fixed1 = 28;
  uint8_t fixed2 = 17;
  uint8_t fileInfo[kFileInfoBlockBytes] = {};
  QUIB::TBstr name;               // logical form after reading
};

int32_t XferFixedSize(EXferWire wire);
const char* XferMagic(EXferWire wire);

// Parses the header at the start of bytes: S_OK and its length in *consumed; S_FALSE
// when more bytes are needed; E_FAIL for another magic or a length below the fixed
// size. The name is decoded in its character set and turned into its logical form.
HRESULT ParseFileXferHeader(EXferWire wire, const uint8_t* bytes, int32_t n,
                            SFileXferHeader& out, int32_t* consumed);
// Writes a header (at least 256 bytes, longer when the name needs it) into a new
// buffer, for the caller. The name is a logical path.
HRESULT BuildFileXferHeader(EXferWire wire, const SFileXferHeader& header, IBuffer** out);

}  // namespace ZOLT

#endif  // CORE_PEER_FILEXFER_FILE_XFER_WIRE_H
