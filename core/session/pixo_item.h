// ZOLT::TPixoItem (CLSID_PixoItem): one item of a user's buddy art, named by type and
// identified by a digest or carrying small data (at most 255 bytes, the most its
// one-byte wire length can say). Answers IPixoItem, IPixoItemInternal and IBufferable
// (kind 0: type, flags, length, data; kind 1 leaves out the type). The contract is in
// interfaces/session_values.h. Used on one thread.
#ifndef CORE_SESSION_PIXO_ITEM_H
#define CORE_SESSION_PIXO_ITEM_H

#include "core/component/class_factory.h"
#include "interfaces/class_ids.h"
#include "interfaces/session_session.h"
#include "interfaces/session_values.h"

namespace ZOLT {

// The result of data that does not fit an item.
constexpr HRESULT kPixoDataTooLong = ZOLT_E_TOO_LARGE;

class TPixoItem : public IPixoItem,
                  public IPixoItemInternal,
                  public IBufferable,
                  public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                  public KVET::CComCoClass<TPixoItem, &CLSID_PixoItem> {
 public:
  KVET_BEGIN_COM_MAP(TPixoItem)
  KVET_COM_INTERFACE_ENTRY(IPixoItem)
  KVET_COM_INTERFACE_ENTRY(IPixoItemInternal)
  KVET_COM_INTERFACE_ENTRY(IBufferable)
  KVET_END_COM_MAP()

  TPixoItem() = default;
  ~TPixoItem();
  TPixoItem(const TPixoItem&) = delete;
  TPixoItem& operator=(const TPixoItem&) = delete;

  HRESULT GetType(PixoItemType* out) override;
  HRESULT SetType(PixoItemType type) override;
  HRESULT GetFlags(uint32_t* out) override;
  HRESULT GetDataAsString(char16_t** text, char16_t** language) override;
  HRESULT SetDataAsString(const char16_t* text, const char16_t* language) override;
  HRESULT GetDataAsBuffer(IBuffer** out) override;
  HRESULT SetDataAsBuffer(IBuffer* data) override;
  HRESULT GetId(char16_t** out) override;
  HRESULT SetId(const char16_t* base64) override;
  HRESULT SetIdFromDigest(int32_t size, const uint8_t* digest) override;
  HRESULT SetIdFromComputedDigest(IBuffer* content) override;
  HRESULT Clone(IPixoItem** out) override;
  HRESULT IsEqual(IPixoItem* other) override;

  HRESULT InternalCompare(PixoItemType type, uint32_t flags, IBuffer* data) override;

  HRESULT Load(IBuffer* buffer, int32_t kind) override;
  HRESULT Dump(IBuffer* buffer, int32_t kind) override;

 private:
  bool HoldsData() const { return (m_flags & PIXO_FLAGS_DATA) && m_data; }
  bool HoldsId() const { return (m_flags & 0x06) == 0 && m_data; }
  void SetData(IBuffer* data);
  // Replaces the data's bytes with those of content (writing into the item's own data
  // buffer, made when missing) and sets the flags; content over 255 bytes is refused.
  HRESULT StoreContent(IBuffer* content, uint32_t flags);

  PixoItemType m_type = -1;
  uint32_t m_flags = 0;
  IBuffer* m_data = nullptr;
};

}  // namespace ZOLT

#endif  // CORE_SESSION_PIXO_ITEM_H
