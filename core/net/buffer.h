// ZOLT::TBuffer (CLSID_Buffer): the byte buffer behind every wire format, with one
// read-write cursor, typed big-endian access, the protocol's string forms, base64,
// UUIDs, TLV blocks, KEMO header fields and sub-buffers that share storage
// copy-on-write. It is also an IOutputStream whose writes go in at the cursor.
//
// Storage is one block (TBufferRep) that several buffers may reference, each with its
// own view [begin, end) and cursor; a buffer copies its view into private storage
// before it first writes while the block is shared. Capacity grows in steps of the
// given size (512 bytes by default) and at least by half of what is there, so long
// runs of small writes copy each byte a bounded number of times.
//
// Threads: one thread; buffers that share storage must stay on the same thread (the
// storage count is a plain counter). The interface contract is in interfaces/net_buffer.h.
#ifndef CORE_NET_BUFFER_H
#define CORE_NET_BUFFER_H

#include "core/component/class_factory.h"
#include "core/component/com_object.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_buffer.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TBuffer : public IBuffer,
                public IOutputStream,
                public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                public KVET::CComCoClass<TBuffer, &CLSID_Buffer> {
 public:
  // Shared storage: header, then capacity bytes inline.
  struct TBufferRep {
    uint8_t* data;
    int32_t capacity;
    int32_t refs;
  };

  KVET_BEGIN_COM_MAP(TBuffer)
  KVET_COM_INTERFACE_ENTRY(IBuffer)
  KVET_COM_INTERFACE_ENTRY(IOutputStream)
  KVET_END_COM_MAP()

  TBuffer() = default;
  ~TBuffer();
  TBuffer(const TBuffer&) = delete;
  TBuffer& operator=(const TBuffer&) = delete;

  // Cursor and size.
  HRESULT GetPosition(int32_t* out) override;
  HRESULT SetPosition(int32_t pos) override;
  HRESULT SkipBytes(int32_t n) override;
  HRESULT GetTotalBytes(int32_t* out) override;
  HRESULT SetTotalBytes(int32_t total, int32_t growStep) override;
  HRESULT InsertBytes(int32_t n) override;
  HRESULT RemoveBytes(int32_t n) override;
  HRESULT GetRemainingBytes(int32_t* out) override;
  HRESULT AtEndOfBuffer() override;
  HRESULT GetPointer(int32_t n, uint8_t** out) override;

  // Typed values at the cursor.
  HRESULT GetU08(uint8_t* out) override;
  HRESULT GetU16(uint16_t* out) override;
  HRESULT GetU32(uint32_t* out) override;
  HRESULT GetU64(uint64_t* out) override;
  HRESULT GetS08(int8_t* out) override;
  HRESULT GetS16(int16_t* out) override;
  HRESULT GetS32(int32_t* out) override;
  HRESULT GetS64(int64_t* out) override;
  HRESULT PutU08(uint8_t value) override;
  HRESULT PutU16(uint16_t value) override;
  HRESULT PutU32(uint32_t value) override;
  HRESULT PutU64(uint64_t value) override;
  HRESULT PutS08(int8_t value) override;
  HRESULT PutS16(int16_t value) override;
  HRESULT PutS32(int32_t value) override;
  HRESULT PutS64(int64_t value) override;

  // Typed values at a position.
  HRESULT GetU08AtPosition(int32_t pos, uint8_t* out) override;
  HRESULT GetU16AtPosition(int32_t pos, uint16_t* out) override;
  HRESULT GetU32AtPosition(int32_t pos, uint32_t* out) override;
  HRESULT GetU64AtPosition(int32_t pos, uint64_t* out) override;
  HRESULT GetS08AtPosition(int32_t pos, int8_t* out) override;
  HRESULT GetS16AtPosition(int32_t pos, int16_t* out) override;
  HRESULT GetS32AtPosition(int32_t pos, int32_t* out) override;
  HRESULT GetS64AtPosition(int32_t pos, int64_t* out) override;
  HRESULT PutU08AtPosition(int32_t pos, uint8_t value) override;
  HRESULT PutU16AtPosition(int32_t pos, uint16_t value) override;
  HRESULT PutU32AtPosition(int32_t pos, uint32_t value) override;
  HRESULT PutU64AtPosition(int32_t pos, uint64_t value) override;
  HRESULT PutS08AtPosition(int32_t pos, int8_t value) override;
  HRESULT PutS16AtPosition(int32_t pos, int16_t value) override;
  HRESULT PutS32AtPosition(int32_t pos, int32_t value) override;
  HRESULT PutS64AtPosition(int32_t pos, int64_t value) override;

  // Doubles and blocks.
  HRESULT GetDouble(double* out) override;
  HRESULT PutDouble(double value) override;
  HRESULT GetBlock(int32_t n, uint8_t* data) override;
  HRESULT GetU16Block(int32_t count, uint16_t* out) override;
  HRESULT GetU32Block(int32_t count, uint32_t* out) override;
  HRESULT PutBlock(int32_t n, const uint8_t* data) override;
  HRESULT PutU16Block(int32_t count, const uint16_t* data) override;
  HRESULT PutU32Block(int32_t count, const uint32_t* data) override;
  HRESULT AppendBlock(int32_t n, const uint8_t* data) override;

  // Base64.
  HRESULT GetBase64(int32_t n, char16_t** out) override;
  HRESULT PutBase64(const char16_t* text, int32_t* bytesOut) override;

  // Integers of a given width.
  HRESULT GetUnsignedInteger(int32_t width, uint32_t* out) override;
  HRESULT GetInteger(int32_t width, int32_t* out) override;
  HRESULT PutUnsignedInteger(int32_t width, uint32_t value) override;
  HRESULT PutInteger(int32_t width, int32_t value) override;

  // String data without a prefix.
  HRESULT GetStringData(int32_t n, char16_t** out) override;
  HRESULT GetUtf8StringData(int32_t n, char16_t** out) override;
  HRESULT GetUnicodeStringData(int32_t n, char16_t** out) override;
  HRESULT GetEncodedStringData(int32_t n, const char16_t* charset, char16_t** out) override;
  HRESULT PutStringData(const char16_t* text, int32_t* bytesOut) override;
  HRESULT PutUtf8StringData(const char16_t* text, int32_t* bytesOut) override;
  HRESULT PutUnicodeStringData(const char16_t* text, int32_t* bytesOut) override;
  HRESULT PutEncodedStringData(const char16_t* charset, const char16_t* text,
                               int32_t* bytesOut) override;

  // Prefixed integers.
  HRESULT GetPrefixedUnsignedInteger(uint32_t* out) override;
  HRESULT GetPrefixedInteger(int32_t* out) override;
  HRESULT PutPrefixedUnsignedInteger(int32_t width, uint32_t value) override;
  HRESULT PutPrefixedInteger(int32_t width, int32_t value) override;

  // Names and strings.
  HRESULT GetName(char16_t** out) override;
  HRESULT GetUtf8Name(char16_t** out) override;
  HRESULT GetString(char16_t** out) override;
  HRESULT GetUtf8String(char16_t** out) override;
  HRESULT GetUnicodeString(char16_t** out) override;
  HRESULT GetEncodedString(const char16_t* charset, char16_t** out) override;
  HRESULT GetStringWithInfo(char16_t** text, char16_t** language) override;
  HRESULT PutName(const char16_t* text) override;
  HRESULT PutUtf8Name(const char16_t* text) override;
  HRESULT PutString(const char16_t* text) override;
  HRESULT PutUtf8String(const char16_t* text) override;
  HRESULT PutUnicodeString(const char16_t* text) override;
  HRESULT PutEncodedString(const char16_t* charset, const char16_t* text) override;
  HRESULT PutStringWithInfo(const char16_t* text, const char16_t* language) override;

  // UUIDs.
  HRESULT GetUuid(GUID* out) override;
  HRESULT PutUuid(const GUID& uuid) override;

  // TLV blocks.
  HRESULT GetTlvBlock(ITlvBlock** out) override;
  HRESULT GetTlvBlockEx(int32_t maxCount, int32_t maxLength, ITlvBlock** out) override;
  HRESULT GetCountPrefixedTlvBlock(ITlvBlock** out) override;
  HRESULT GetSmallCountPrefixedTlvBlock(ITlvBlock** out) override;
  HRESULT GetLengthPrefixedTlvBlock(ITlvBlock** out) override;

  // KEMO header fields.
  HRESULT InitKemo() override;
  HRESULT GetKemoPosition(int32_t* out) override;
  HRESULT SetKemoPosition(int32_t pos) override;
  HRESULT GetKemoGroup(uint16_t* out) override;
  HRESULT SetKemoGroup(uint16_t value) override;
  HRESULT GetKemoType(uint16_t* out) override;
  HRESULT SetKemoType(uint16_t value) override;
  HRESULT GetKemoFlags(uint16_t* out) override;
  HRESULT SetKemoFlags(uint16_t value) override;
  HRESULT GetKemoRequestId(uint32_t* out) override;
  HRESULT SetKemoRequestId(uint32_t value) override;

  // Buffers.
  HRESULT GetBuffer(int32_t n, IBuffer** out) override;
  HRESULT PutBuffer(IBuffer* other) override;
  HRESULT AppendBuffer(IBuffer* other) override;
  HRESULT Clone(IBuffer** out) override;
  HRESULT IsEqual(IBuffer* other) override;
  HRESULT IsEqualBlock(int32_t n, const uint8_t* data) override;

  // IOutputStream: SetOwner tells a non-null owner OnReadyForData at once, from inside
  // the call (a buffer always takes data); OnClosed is never told. Write puts the bytes
  // at the cursor; any failure gives E_FAIL.
  HRESULT SetOwner(IOutputStreamOwner* owner, IUnknown* cookie) override;
  HRESULT Write(int32_t size, const uint8_t* data, int32_t* written) override;

  // Storage capacity counted from begin (0 without storage).
  int32_t AvailableBufferSize() const;
  // A storage block of capacity bytes with count 1 holding a copy of count bytes of
  // data; E_OUTOFMEMORY when the allocation fails.
  static HRESULT AllocateBuffer(int32_t capacity, const uint8_t* data, int32_t count,
                                TBufferRep** out);

 private:
  enum class ECharset { Latin1, Utf8, Ucs2, Unknown };
  class TEncodedText;

  static ECharset CharsetFromName(const char16_t* charset);
  static void ReleaseRep(TBufferRep* rep);

  int32_t Position() const { return static_cast<int32_t>(m_cursor - m_begin); }
  int32_t Total() const { return static_cast<int32_t>(m_end - m_begin); }
  int32_t Remaining() const { return static_cast<int32_t>(m_end - m_cursor); }
  bool Has(int32_t n) const { return n >= 0 && n <= Remaining(); }
  // True when n bytes fit at the cursor in storage this buffer alone holds: the cached
  // end of private room, null whenever the storage may be shared (see m_privateEnd).
  bool HasPrivateRoom(int32_t n) const {
    const auto end = reinterpret_cast<uintptr_t>(m_privateEnd);
    const auto at = reinterpret_cast<uintptr_t>(m_cursor);
    return end >= at && end - at >= static_cast<uintptr_t>(n);
  }
  void RefreshPrivateEnd() {
    m_privateEnd = m_rep && m_rep->refs <= 1 ? m_rep->data + m_rep->capacity : nullptr;
  }

  // Room for n bytes at the cursor in private storage.
  HRESULT ValidateBuffer(int32_t n);
  HRESULT ResizeBuffer(int32_t total, int32_t step);
  HRESULT RelocateCopy(int32_t capacity, int32_t kept);
  HRESULT RelocateInPlace(int32_t capacity, int32_t kept);
  // Makes the storage private, with room for at least minCapacity bytes from begin.
  HRESULT CloneBufferOnWrite(int32_t minCapacity);
  void UpdateStateOnBufferRelocate(TBufferRep* rep, int32_t kept);
  void UpdateStateOnBufferShare(TBuffer* other, uint8_t* from, int32_t n);

  // Bytes at the cursor: Store needs room made by ValidateBuffer; WriteBytes makes it
  // (data may point into this buffer's own storage).
  void Store(const uint8_t* data, int32_t n);
  TBufferRep* PinIfInside(const void* data);
  HRESULT WriteBytes(const uint8_t* data, int32_t n);
  bool ReadBytes(uint8_t* out, int32_t n);
  HRESULT ReadWidth(int32_t width, bool signExtend, uint32_t* out);
  template <class T>
  HRESULT ReadBig(T* out);
  template <class T>
  HRESULT WriteBig(T value);
  template <class T>
  [[gnu::noinline]] HRESULT WriteBigGrowing(T value);
  template <class T>
  void StoreBigAtCursor(T value);
  template <class T>
  HRESULT ReadBigAt(int32_t pos, T* out);
  template <class T>
  HRESULT WriteBigAt(int32_t pos, T value);

  HRESULT ReadText(ECharset charset, int32_t n, char16_t** out);
  HRESULT ReadLatin1(int32_t n, char16_t** out);
  HRESULT ReadUtf8(int32_t n, char16_t** out);
  HRESULT ReadUcs2(int32_t n, char16_t** out);
  HRESULT ReadPrefixed(int32_t prefixWidth, ECharset charset, char16_t** out);
  HRESULT WriteText(ECharset charset, const char16_t* text, int32_t* bytesOut);
  HRESULT WritePrefixed(int32_t prefixWidth, ECharset charset, const char16_t* text);
  HRESULT ReadStringInfoItems(QUIB::TBstr* charset, QUIB::TBstr* language);
  HRESULT MakeTlvBlock(ITlvBlock** out);
  HRESULT LoadTlvBlock(int32_t maxCount, int32_t maxLength, ITlvBlock** out);
  HRESULT ViewOf(uint8_t* from, int32_t n, IBuffer** out);

  uint8_t* m_begin = nullptr;
  uint8_t* m_cursor = nullptr;
  uint8_t* m_end = nullptr;
  TBufferRep* m_rep = nullptr;
  // The end of the storage when this buffer alone holds it, else null. Only a holder of
  // the storage can share it, so it is set while the count is 1 and cleared by every
  // change of storage, share and pin; a count that drops back to 1 is seen again by
  // the next write that finds no room (RefreshPrivateEnd).
  uint8_t* m_privateEnd = nullptr;
  IOutputStreamOwner* m_owner = nullptr;
  IUnknown* m_cookie = nullptr;
};

}  // namespace ZOLT

#endif  // CORE_NET_BUFFER_H
