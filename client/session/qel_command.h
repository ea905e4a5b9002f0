// TQelCommand: one command of a plug-in (IQelCommand), made by the plug-in through its
// information object (AddCommand). It keeps its id, two texts, flags and an integer
// for the host, and forwards QueryStatus and Exec with its id to the information it
// belongs to, which it borrows: the information detaches its commands when it drops
// them or goes, and a detached command answers E_UNEXPECTED there.
//
// Threads: the session's thread only.
#ifndef CLIENT_SESSION_QEL_COMMAND_H
#define CLIENT_SESSION_QEL_COMMAND_H

#include "client/session/qel_object.h"
#include "interfaces/qel_plugin.h"
#include "runtime/bstr.h"

namespace QELOS {

class TQelPluginInfo;

class TQelCommand : public TQelNoDispatch<IQelCommand>, public TQelRefCounted {
 public:
  // A new command of info with id (one reference, the caller's); E_POINTER, E_OUTOFMEMORY.
  static HRESULT Create(TQelPluginInfo* info, int32_t id, TQelCommand** out);
  // Called by the information when it drops the command.
  void Detach() { m_info = nullptr; }
  int32_t Id() const { return m_id; }

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return AddRefCount(); }
  uint32_t Release() override { return ReleaseCount(); }

  // IQelCommand: properties 0 id (I4, read only), 1 and 2 texts (BSTR), 3 flags (UI4),
  // 4 the integer (I4); values are converted to the property's type (E_INVALIDARG when
  // they cannot be, or for another id).
  HRESULT get_Id(int32_t* out) override;
  HRESULT get_Property(QelCommandProp id, VARIANT* out) override;
  HRESULT put_Property(QelCommandProp id, VARIANT value) override;
  HRESULT QueryStatus(VARIANT argument, int16_t* status) override;
  HRESULT Exec(VARIANT argument) override;

 private:
  TQelCommand(TQelPluginInfo* info, int32_t id) : m_info(info), m_id(id) {}

  TQelPluginInfo* m_info;
  int32_t m_id;
  int32_t m_value = -1;
  uint32_t m_flags = 0;
  QUIB::TBstr m_text1;
  QUIB::TBstr m_text2;
};

}  // namespace QELOS

#endif  // CLIENT_SESSION_QEL_COMMAND_H
