// ZOLT::TTlvBlock (CLSID_TlvBlock): a set of TLVs (U16 tag, U16 length, value) over a
// backing buffer. Loading shares the source's storage and records, per tag, where its
// length field lies; values are read from the backing bytes only when asked for.
// Setting a value appends a new TLV to the backing buffer and points the tag at it.
// Dumps follow the order of the tag map (the runtime's integer hash map: bucket by
// bucket, newest first within a bucket).
//
// QueryInterface also answers CLSID_TlvBlock with the object itself, so code can tell
// this implementation apart. Threads: one thread. Contract: interfaces/net_buffer.h.
#ifndef CORE_NET_TLV_BLOCK_H
#define CORE_NET_TLV_BLOCK_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_buffer.h"
#include "runtime/ptr_map.h"

namespace ZOLT {

class TTlvBlock : public ITlvBlock,
                  public IBufferable,
                  public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                  public KVET::CComCoClass<TTlvBlock, &CLSID_TlvBlock> {
 public:
  KVET_BEGIN_COM_MAP(TTlvBlock)
  KVET_COM_INTERFACE_ENTRY(ITlvBlock)
  KVET_COM_INTERFACE_ENTRY(IBufferable)
  KVET_COM_INTERFACE_ENTRY_IID(CLSID_TlvBlock, ITlvBlock)
  KVET_END_COM_MAP()

  TTlvBlock() : m_tags(10) {}

  // ITlvBlock.
  HRESULT Init(IBuffer* source, int32_t maxCount, int32_t maxLength) override;
  HRESULT GetSize(int32_t* out) override;
  HRESULT IsTagPresent(int32_t tag) override;
  HRESULT RemoveTag(int32_t tag) override;
  HRESULT GetValueAsInteger(int32_t tag, int32_t* out) override;
  HRESULT SetValueAsInteger(int32_t tag, int32_t value, int32_t width) override;
  HRESULT GetValueAsUnsignedInteger(int32_t tag, uint32_t* out) override;
  HRESULT SetValueAsUnsignedInteger(int32_t tag, uint32_t value, int32_t width) override;
  HRESULT GetValueAsDouble(int32_t tag, double* out) override;
  HRESULT SetValueAsDouble(int32_t tag, double value) override;
  HRESULT GetValueAsString(int32_t tag, char16_t** out) override;
  HRESULT SetValueAsString(int32_t tag, const char16_t* text) override;
  HRESULT GetValueAsCharArray(int32_t tag, const char16_t* charset, char16_t** out) override;
  HRESULT SetValueAsCharArray(int32_t tag, const char16_t* charset,
                              const char16_t* text) override;
  HRESULT GetValueAsEncodedString(int32_t tag, const char16_t* charset,
                                  char16_t** out) override;
  HRESULT SetValueAsEncodedString(int32_t tag, const char16_t* charset,
                                  const char16_t* text) override;
  HRESULT GetValueAsStringWithInfo(int32_t tag, char16_t** text, char16_t** language) override;
  HRESULT SetValueAsStringWithInfo(int32_t tag, const char16_t* text,
                                   const char16_t* language) override;
  HRESULT GetValueAsBuffer(int32_t tag, IBuffer** out) override;
  HRESULT SetValueAsBuffer(int32_t tag, IBuffer* value) override;
  HRESULT GetValueAsTlvBlock(int32_t tag, int32_t kind, ITlvBlock** out) override;
  HRESULT SetValueAsTlvBlock(int32_t tag, int32_t kind, ITlvBlock* block) override;
  HRESULT GetValueSize(int32_t tag, int32_t* out) override;
  HRESULT GetValueData(int32_t tag, int32_t offset, int32_t count, uint8_t* out) override;

  // IBufferable: kind 1 a U16 count of TLVs first, 2 a U16 byte length first, any
  // other kind no prefix.
  HRESULT Load(IBuffer* buffer, int32_t kind) override;
  HRESULT Dump(IBuffer* buffer, int32_t kind) override;

  // The value is the n given bytes.
  virtual HRESULT SetValueAsBlock(int32_t tag, int32_t n, const uint8_t* bytes);

 private:
  // Position of a TLV being written: its tag field and its length field.
  struct STlvStart {
    int32_t tagPosition;
    int32_t lengthPosition;
  };

  HRESULT MakeBuffer();
  HRESULT BeginTlv(int32_t tag, STlvStart* start);
  // Writes the length and points tag at the new TLV; a value too long for a U16
  // length, or a failed write (hr), drops the new TLV and leaves the tag as it was;
  // so does a tag that cannot be stored for want of memory (E_OUTOFMEMORY).
  HRESULT EndTlv(int32_t tag, const STlvStart& start, HRESULT hr);
  bool SetTagPosition(int32_t tag, int32_t position);  // false when memory fails
  bool GetTagPosition(int32_t tag, int32_t* position);
  HRESULT SeekTagPosition(int32_t tag);
  HRESULT SeekTagValuePosition(int32_t tag, int32_t* length);
  HRESULT GetValueView(int32_t tag, IBuffer** out);
  template <class TWrite>
  HRESULT SetValue(int32_t tag, TWrite write);

  QUIB::TPtrFromIntMap<int32_t> m_tags;
  KVET::CComPtr<IBuffer> m_buffer;
};

}  // namespace ZOLT

#endif  // CORE_NET_TLV_BLOCK_H
