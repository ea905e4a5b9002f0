// The request contexts of the stored-list manager: the list query (parts of a reply
// being assembled), one change command (its cluster, kind and record count), the
// transaction cluster of a commit, and an open cluster of reflected changes. Each
// answers a private id of its own, so a reply's context is recognised by asking for
// it, never by trusting the reply's subtype.
//
// Threads: the session's message-queue thread.
#ifndef CORE_CONTACTS_STOWBIN_MANAGER_CONTEXTS_H
#define CORE_CONTACTS_STOWBIN_MANAGER_CONTEXTS_H

#include "core/component/com_object.h"
#include "core/component/request_context.h"
#include "core/component/com_ptr.h"
#include "core/contacts/stowbin_ref.h"
#include "interfaces/contacts_stowbin.h"
#include "interfaces/net_error.h"
#include "runtime/array2.h"

namespace ZOLT {

// {2A7C19E4-5B0D-4E61-9F38-6C0E1A4D7B52}, {2A7C19E5-...}, {2A7C19E6-...}
inline constexpr GUID IID_SStowbinContext = {0x2A7C19E4, 0x5B0D, 0x4E61, {0x9F, 0x38, 0x6C, 0x0E, 0x1A, 0x4D, 0x7B, 0x52}};
inline constexpr GUID IID_SStowbinTransactionCluster = {0x2A7C19E5, 0x5B0D, 0x4E61, {0x9F, 0x38, 0x6C, 0x0E, 0x1A, 0x4D, 0x7B, 0x52}};
inline constexpr GUID IID_SStowbinCommand = {0x2A7C19E6, 0x5B0D, 0x4E61, {0x9F, 0x38, 0x6C, 0x0E, 0x1A, 0x4D, 0x7B, 0x52}};

// A list query: the reply assembled from its parts.
struct SStowbinContext : public TRequestContext<SStowbinContext, &IID_SStowbinContext> {
  KVET::CComPtr<IBuffer> body;
  bool bad = false;  // a part could not be merged: the reply is not used
};

// The records of one change kind, from sending to their answers.
template <class I>
struct SStowbinKindLists {
  QUIB::TArray2<TStowbinRef<I>> inFlight;
  QUIB::TArray2<TStowbinRef<I>> done;
  QUIB::TArray2<TStowbinRef<I>> failed;
  QUIB::TArray2<TStowbinRef<IError>> errors;  // index-aligned with failed
  void Clear() {
    done.RemoveAll();
    failed.RemoveAll();
    errors.RemoveAll();
  }
};

struct SStowbinTransactionCluster
    : public TRequestContext<SStowbinTransactionCluster, &IID_SStowbinTransactionCluster> {
  bool clustered = false;
  int32_t nesting = 0;
  bool closed = false;
  int32_t outstanding = 0;
  SStowbinKindLists<IStowerClass> classes[3];
  SStowbinKindLists<IStowerItem> items[3];
  KVET::CComPtr<IStowbinChanges> changes;
  // The copy whose commit this is, kept so that it cannot be mistaken for a copy that
  // replaced it: a new list from the server knows none of the records in flight.
  KVET::CComPtr<IStowbinInternal> copy;
};

// One change command: which records of its cluster it carries.
struct SStowbinCommand : public TRequestContext<SStowbinCommand, &IID_SStowbinCommand> {
  KVET::CComPtr<IUnknown> cluster;  // an SStowbinTransactionCluster
  bool isClass = false;
  int32_t kind = 0;
  int32_t records = 0;
};

// Reflected changes gathered between a start-cluster and an end-cluster command.
struct SStowbinReflectionCluster : public KVET::TUnknown {
  QUIB::TArray2<int32_t> classKinds;
  QUIB::TArray2<TStowbinRef<IBuffer>> classBodies;
  QUIB::TArray2<int32_t> itemKinds;
  QUIB::TArray2<TStowbinRef<IBuffer>> itemBodies;
};

}  // namespace ZOLT

#endif  // CORE_CONTACTS_STOWBIN_MANAGER_CONTEXTS_H
