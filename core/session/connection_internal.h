// Shared by the files of ZOLT::TConnection (connection.cpp, the link; connection_generic.cpp,
// the group-1 manager): the link's constants and small helpers. Internal to them.
#ifndef CORE_SESSION_CONNECTION_INTERNAL_H
#define CORE_SESSION_CONNECTION_INTERNAL_H

#include "core/component/dwem_api.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "core/session/connection.h"
#include "runtime/typed_containers.h"

namespace ZOLT::connection_detail {
// Identifies a TConnection::SServiceRequest among the contexts of group 1.
inline const GUID kIidServiceRequest = {0x8EA3D7EB, 0x3D59, 0x4087,
                                 {0xA8, 0x2A, 0x0B, 0x36, 0x46, 0xB1, 0x91, 0x42}};

// Reconnect schedule of a link: 16 attempts from 2 s, doubling up to 8 s.
constexpr int32_t kRetryAttempts = 16;
constexpr int32_t kRetryFirstDelay = 2000;
constexpr int32_t kRetryLargestDelay = 8000;
constexpr int32_t kRetryFactor = 2;

constexpr int32_t kGenericGroup = 1;
constexpr int32_t kMaxRateClasses = 32;
constexpr uint16_t kTlvReconnecting = 0x0094;
constexpr uint16_t kTlvSslSignOn = 0x00AB;
constexpr uint16_t kTlvRateRequestId = 0x0002;
constexpr uint16_t kMotdServerParameters = 5;
constexpr uint32_t kUserFieldIdleTime = 0x10;
constexpr uint32_t kSessionFlagSslMethodOne = 0x200;
constexpr int32_t kGenericToolId = 16;
constexpr int32_t kGenericToolVersion = 5982;
constexpr int32_t kGenericLowestVersion = 3;
constexpr int32_t kGenericHighestVersion = 4;
constexpr int32_t kServiceErrorGeneric = 1;
constexpr int32_t kServiceErrorTimeout = 3;
constexpr uint32_t kPixoFlagKeep = 0x40;
constexpr uint32_t kPixoFlagOffer = 0x80;

// Services of the map at one moment, so that walks survive changes the calls make.
class TServiceSnapshot {
 public:
  template <class TMap>
  explicit TServiceSnapshot(TMap& map) {
    QUIB::POSITION pos = map.GetStartPosition();
    while (pos && m_taken) {
      IServiceInternal* service = map.GetNextValue(pos);  // lent by the map, held here
      if (m_inline < kInline) {
        service->AddRef();
        m_first[m_inline++] = service;
      } else {
        m_taken = m_more.Add(service) >= 0;
      }
    }
  }
  ~TServiceSnapshot() {
    for (int i = 0; i < m_inline; ++i) m_first[i]->Release();
  }
  TServiceSnapshot(const TServiceSnapshot&) = delete;
  TServiceSnapshot& operator=(const TServiceSnapshot&) = delete;
  // False when the copy could not be made (it then holds only part of the map).
  bool Taken() const { return m_taken; }
  int Count() const { return m_inline + m_more.GetCount(); }
  IServiceInternal* operator[](int i) const {
    return i < m_inline ? m_first[i] : m_more.GetAt(i - m_inline);
  }

 private:
  // The usual number of groups fits on the stack, so a snapshot rarely allocates.
  static constexpr int kInline = 32;
  IServiceInternal* m_first[kInline];
  int m_inline = 0;
  QUIB::TTypedComPtrArray<IServiceInternal*> m_more;
  bool m_taken = true;
};

inline bool ReadRateParameters(IBuffer* buffer, SRateParams* params) {
  uint32_t window = 0, clear = 0, alert = 0, limit = 0, disconnect = 0, current = 0, max = 0,
           since = 0;
  uint8_t limited = 0;
  if (FAILED(buffer->GetU16(&params->classId)) || FAILED(buffer->GetU32(&window)) ||
      FAILED(buffer->GetU32(&clear)) || FAILED(buffer->GetU32(&alert)) ||
      FAILED(buffer->GetU32(&limit)) || FAILED(buffer->GetU32(&disconnect)) ||
      FAILED(buffer->GetU32(&current)) || FAILED(buffer->GetU32(&max)) ||
      FAILED(buffer->GetU32(&since)) || FAILED(buffer->GetU08(&limited))) {
    return false;
  }
  params->window = window;
  params->clearLevel = clear;
  params->alertLevel = alert;
  params->limitLevel = limit;
  params->disconnectLevel = disconnect;
  params->currentAverage = current;
  params->maxAverage = max;
  params->timeSinceLast = static_cast<int32_t>(since);
  params->limited = limited;
  return true;
}

inline HRESULT MakeTicket(IBuffer* record, int32_t defaultPort, ITicket** ticket, IError** error) {
  HRESULT hr = DwemCreateSimpleInstance(CLSID_Ticket, IID_ITicket,
                                        reinterpret_cast<void**>(ticket));
  if (FAILED(hr) || !*ticket) return E_FAIL;
  return (*ticket)->Load(record, defaultPort, error);
}

// A service error of the given code (subcode optional).
inline KVET::CComPtr<IError> ServiceError(int32_t code, int32_t subcode = 0) {
  KVET::CComPtr<IError> error;
  KemoMakeError(ErrorCategory_Service, code, subcode, nullptr, &error);
  return error;
}


inline TConnection::SServiceRequest* AsServiceRequest(IUnknown* context) {
  if (!context) return nullptr;
  void* found = nullptr;
  if (FAILED(context->QueryInterface(kIidServiceRequest, &found)) || !found) return nullptr;
  auto* request = static_cast<TConnection::SServiceRequest*>(static_cast<IUnknown*>(found));
  request->Release();  // the caller's context keeps it alive
  return request;
}

}  // namespace ZOLT::connection_detail

#endif  // CORE_SESSION_CONNECTION_INTERNAL_H
