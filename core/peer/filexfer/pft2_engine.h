// The PFT2 engine: 32-bit sizes, and the 16-bit Internet checksum of each file, taken
// over the whole file before it is announced and kept running over the bytes received.
#ifndef CORE_PEER_FILEXFER_PFT2_ENGINE_H
#define CORE_PEER_FILEXFER_PFT2_ENGINE_H

#include "core/peer/filexfer/file_xfer_session_impl.h"
#include "runtime/checksum.h"

namespace ZOLT {

class TPft2Engine final : public TFileXferSessionImpl {
 public:
  // Files of this size and more cannot be announced in 32 bits.
  static constexpr uint64_t kSizeLimit = 1ull << 32;

  explicit TPft2Engine(TFileXferSession* session) : TFileXferSessionImpl(session) {}
  EXferWire Wire() const override { return EXferWire::kPft2; }

  void FillHeader(SFileXferHeader& header, uint64_t bytesReceived) const override;
  void ClearCurr() override;
  HRESULT StartCurrSend() override;
  HRESULT HandleFileWantToResume(const SFileXferHeader& header) override;
  bool FileFooterCheck(const SFileXferHeader& footer) const override;
  void SetCurrRecv(const SFileXferHeader& header) override;
  HRESULT HandleFileToSend() override;
  HRESULT HandleFileToResume(const SFileXferHeader& header) override;

  // The checksum of the first n bytes of a file (0xFFFF for none); false when the
  // file cannot be read.
  static bool ChecksumOf(const QUIB::TBstr& path, uint64_t n, uint16_t* out);

 private:
  HRESULT HandleData3() override;
  void UpdateChecker(const uint8_t* data, int32_t n) override { m_running.Update(data, n); }

  uint16_t m_fileChecksum = 0;
  uint16_t m_resourceChecksum = 0;
  uint16_t m_receivedChecksum = 0;
  uint16_t m_receivedResChecksum = 0;
  QUIB::TInetChecksum m_running;
};

}  // namespace ZOLT

#endif  // CORE_PEER_FILEXFER_PFT2_ENGINE_H
