// The request contexts of the user-information manager (core/contacts/locate_manager.*):
// each travels with its command through the service and comes back with the reply,
// error or time-out, and names the requestor to answer.
#ifndef CORE_CONTACTS_LOCATE_CONTEXTS_H
#define CORE_CONTACTS_LOCATE_CONTEXTS_H

#include "core/component/com_ptr.h"
#include "core/contacts/stowbin_manager_contexts.h"
#include "interfaces/contacts_locate_manager.h"
#include "interfaces/session_user.h"
#include "runtime/bstr.h"

namespace ZOLT {

// {7A41C2D0-5E93-4F1B-B86C-2D04E7A9C311} and the three after it.
inline constexpr GUID IID_TLocateInfoContext = {
    0x7A41C2D0, 0x5E93, 0x4F1B, {0xB8, 0x6C, 0x2D, 0x04, 0xE7, 0xA9, 0xC3, 0x11}};
inline constexpr GUID IID_TLocateDirectoryContext = {
    0x7A41C2D1, 0x5E93, 0x4F1B, {0xB8, 0x6C, 0x2D, 0x04, 0xE7, 0xA9, 0xC3, 0x11}};
inline constexpr GUID IID_TLocateGroupContext = {
    0x7A41C2D2, 0x5E93, 0x4F1B, {0xB8, 0x6C, 0x2D, 0x04, 0xE7, 0xA9, 0xC3, 0x11}};
inline constexpr GUID IID_TLocateLocationContext = {
    0x7A41C2D3, 0x5E93, 0x4F1B, {0xB8, 0x6C, 0x2D, 0x04, 0xE7, 0xA9, 0xC3, 0x11}};

// A user-information request: answered once every part (the server's reply or the
// cache's dispatch, and each item completing later) has been counted.
struct TLocateInfoContext
    : public TRequestContext<TLocateInfoContext, &IID_TLocateInfoContext> {
  KVET::CComPtr<ILocateInfoRequestor> requestor;
  QUIB::TBstr name;
  uint32_t requested = 0;
  uint32_t remaining = 0;  // asked of the server
  uint32_t missed = 0;     // digest known, cache empty
  KVET::CComPtr<IUser> record;
  KVET::CComPtr<IUnknown> context;
  int32_t pending = 1;
  bool answered = false;
};

// A directory set or get.
struct TLocateDirectoryContext
    : public TRequestContext<TLocateDirectoryContext, &IID_TLocateDirectoryContext> {
  KVET::CComPtr<ILocateDirectoryRequestor> requestor;
  bool isSet = false;
  QUIB::TBstr name;  // empty for a set
  DirectoryInfoType kind = 0;
  KVET::CComPtr<IUnknown> item;
  KVET::CComPtr<IUnknown> context;
};

struct TLocateGroupContext
    : public TRequestContext<TLocateGroupContext, &IID_TLocateGroupContext> {
  KVET::CComPtr<ILocateGroupInfoRequestor> requestor;
  KVET::CComPtr<IStringList> names;
  KVET::CComPtr<IUnknown> context;
};

struct TLocateLocationContext
    : public TRequestContext<TLocateLocationContext, &IID_TLocateLocationContext> {
  KVET::CComPtr<ILocateLocationRequestor> requestor;
  KVET::CComPtr<IUnknown> context;
};

}  // namespace ZOLT

#endif  // CORE_CONTACTS_LOCATE_CONTEXTS_H
