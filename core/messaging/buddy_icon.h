// ZOLT::TBuddyIcon (CLSID_BuddyIcon): one buddy icon: the image bytes (opaque), the
// checksum declared for them, the checksum computed over them, a time stamp and a
// name. Answers IBuddyIcon (interfaces/messaging_im.h). Its file form (Dump, Load) is
// what an icon proposal carries to a peer and what the icon cache keeps.
//
// Loading never trusts the file's lengths: a declared length too short for the data
// and header, or a data size or name past the end, fails with E_FAIL.
//
// Threads: the thread that holds the icon.
#ifndef CORE_MESSAGING_BUDDY_ICON_H
#define CORE_MESSAGING_BUDDY_ICON_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/messaging_im.h"
#include "runtime/bstr.h"

namespace ZOLT {

class TBuddyIcon : public IBuddyIcon,
                   public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                   public KVET::CComCoClass<TBuddyIcon, &CLSID_BuddyIcon> {
 public:
  KVET_BEGIN_COM_MAP(TBuddyIcon)
  KVET_COM_INTERFACE_ENTRY(IBuddyIcon)
  KVET_END_COM_MAP()

  static constexpr uint16_t kMagic = 10001;
  // Magic, length, reserved word, checksum, size, time stamp: the bytes before the data.
  static constexpr int32_t kHeaderBytes = 16;

  TBuddyIcon() = default;
  TBuddyIcon(const TBuddyIcon&) = delete;
  TBuddyIcon& operator=(const TBuddyIcon&) = delete;

  HRESULT Init(IBuffer* data, int32_t timestamp, const char16_t* name) override;
  HRESULT InitFromFile(const char16_t* path) override;
  HRESULT GetSize(int32_t* out) override;
  HRESULT GetData(IBuffer** out) override;
  HRESULT GetChecksum(uint16_t* out) override;
  HRESULT GetVerifiedChecksum(uint16_t* out) override;
  HRESULT GetTimestamp(int32_t* out) override;
  HRESULT GetName(char16_t** out) override;
  HRESULT PersistToFile(const char16_t* path) override;
  HRESULT Load(IBuffer* buffer) override;
  // Writes the file form; E_FAIL (nothing written) when the name has a character
  // above 255 or the form would be longer than its U16 length field allows.
  HRESULT Dump(IBuffer* buffer) override;

  // The checksum as the wire carries it (the one's complement, bytes swapped), and
  // back: the transform is its own inverse.
  static uint16_t WireChecksum(uint16_t checksum);

 private:
  // The checksum over the whole content of data (0xFFFF for none).
  static uint16_t ChecksumOf(IBuffer* data);

  KVET::CComPtr<IBuffer> m_data;
  uint16_t m_checksum = 0xFFFF;
  uint16_t m_verifiedChecksum = 0xFFFF;
  int32_t m_timestamp = 0;
  QUIB::TBstr m_name;
};

}  // namespace ZOLT

#endif  // CORE_MESSAGING_BUDDY_ICON_H
