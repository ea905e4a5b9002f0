// ZOLT::TKemoStream: the login-host session's command stream of one KEMO group. It
// sends through the session and hands the group's commands and time-outs to its one
// owner. It holds its session without a reference and leaves the session's map when
// its last reference goes; the session detaches it when it goes first. Made only by
// TWoxSession::GetKemoStream. Contract: IKemoStream in interfaces/signon_kemo_stream.h.
#ifndef CORE_SIGNON_KEMO_STREAM_H
#define CORE_SIGNON_KEMO_STREAM_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/signon_kemo_stream.h"

namespace ZOLT {

class TWoxSession;

class TKemoStream : public IKemoStream,
                    public KVET::CComObjectRootEx<KVET::CComSingleThreadModel> {
 public:
  KVET_BEGIN_COM_MAP(TKemoStream)
  KVET_COM_INTERFACE_ENTRY(IKemoStream)
  KVET_END_COM_MAP()

  void FinalRelease();
  void Init(TWoxSession* session, uint16_t group);
  void Detach() { m_session = nullptr; }
  IKemoStreamOwner* Owner() const { return m_owner; }

  HRESULT SetOwner(IKemoStreamOwner* owner) override;
  HRESULT SendKemo(const KemoHeaderInfo& info, IBuffer* data, IUnknown* context) override;

 private:
  TWoxSession* m_session = nullptr;
  uint16_t m_group = 0;
  IKemoStreamOwner* m_owner = nullptr;
};

}  // namespace ZOLT

#endif  // CORE_SIGNON_KEMO_STREAM_H
