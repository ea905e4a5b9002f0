/* File-transfer sessions: IFileXferSession, one transfer of a file or folder between
 * two clients (made by the file-transfer agent, IFileXferAgent, or the file-sharing
 * agent), its listener IFileXferSessionListener (registered through the session's
 * IListenable with the null GUID), the agents' side IFileXferSessionInternal and
 * IFileXferAgentInternal, and the host's access hook IFileShareAccessControl. Usable
 * from C.
 *
 * Threads: the owning session's thread only; listeners are called there.
 * Ownership: strings handed out belong to the caller (allocated strings freed with
 * QuibFreeString); arguments are borrowed for the call; the session holds its
 * listeners and the access hook raw (each unregisters or is cleared before it goes).
 * Results not named are 0; E_POINTER for a null out-pointer; E_UNEXPECTED for a call in
 * the wrong state. */
#ifndef INTERFACES_PEER_FILE_XFER_H
#define INTERFACES_PEER_FILE_XFER_H

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "interfaces/net_buffer.h"
#include "interfaces/net_error.h"
#include "interfaces/peer_agents.h"
#include "interfaces/peer_direct_im.h" /* RendezvousState */
#include "interfaces/peer_proposal.h"
#include "interfaces/peer_session.h"

ZOLT_DEFINE_GUID(CLSID_FileXferSession, 0x059DC690, 0x3FBA, 0x40A1, 0x8D, 0x93, 0x4A, 0x72, 0x0B,
                 0xA1, 0xD1, 0x49)
ZOLT_DEFINE_GUID(IID_IFileXferSession, 0xBEDFD5F9, 0x96FC, 0x44F1, 0x9F, 0x81, 0x70, 0xBF, 0x83,
                 0x77, 0xF1, 0x3B)
ZOLT_DEFINE_GUID(IID_IFileXferSessionInternal, 0x8E8A36BD, 0x9A03, 0x4F5F, 0xA4, 0x2C, 0xB2,
                 0x23, 0x4C, 0x8E, 0xFA, 0x8F)
ZOLT_DEFINE_GUID(IID_IFileXferSessionListener, 0x1C72AF35, 0x9C6F, 0x4C00, 0xAA, 0xF2, 0xFD,
                 0x23, 0x7B, 0x5E, 0xB4, 0x0C)
ZOLT_DEFINE_GUID(IID_IFileXferAgentInternal, 0xD5D5AEF0, 0x39C1, 0x4670, 0x96, 0x8F, 0x96, 0x34,
                 0x29, 0x92, 0x36, 0x0F)
/* Project-chosen value (no published one exists). */
ZOLT_DEFINE_GUID(IID_IFileShareAccessControl, 0x5E0B7C41, 0x2D6A, 0x4F83, 0x9B, 0x17, 0xC4, 0x3A,
                 0x8E, 0x61, 0x0D, 0x92)

/* Failures of a transfer (the first three are sub-codes' sources, below). */
#define ZOLT_E_XFER_SOURCE_NOT_FOUND QUIB_HR(0x80040220u)  /* the file to send is gone */
#define ZOLT_E_XFER_TARGET_UNWRITABLE QUIB_HR(0x80040221u) /* the target cannot be written */
#define ZOLT_E_XFER_SOURCE_UNREADABLE QUIB_HR(0x80040223u) /* the file to send cannot be read */
/* The reject reason of a sharing request that cannot be served. */
#define RejectReason_SharingRefused 2

/* What a session moves. */
typedef int32_t FileXferType;
#define FileXferType_File 1
#define FileXferType_Folder 2
#define FileXferType_GetFile 17
#define FileXferType_GetListing 18
#define FileXferType_Stop 20

/* The outcome of one file. */
typedef int32_t FileXferResult;
#define FileXferResult_Done 0
#define FileXferResult_AlreadyPresent 1
#define FileXferResult_Skipped 2
#define FileXferResult_Stopped 3
#define FileXferResult_ChecksumMismatch 4

/* Sub-codes of a failed transfer (error category 10, code 1). */
#define XferError_None 0
#define XferError_SourceNotFound 1
#define XferError_SourceUnreadable 2
#define XferError_TargetUnwritable 3
#define XferError_TooLarge 4

/* Progress of one request: the current file's index from 0 and the count of files;
 * the current file's bytes done and size; the request's bytes done and total size. */
typedef struct FileXferProgress {
  int32_t fileIndex;
  int32_t totalFiles;
  uint64_t fileBytes;
  uint64_t fileSize;
  uint64_t totalBytes;
  uint64_t totalSize;
} FileXferProgress;

/* Kinds of a listed entry. */
typedef enum FileXferEntryKind {
  FileXferEntryKind_File = 0,
  FileXferEntryKind_Folder = 1,
  FileXferEntryKind_Share = 3 /* a folder whose logical path is a share name */
} FileXferEntryKind;

/* One entry of a received listing, as the file-transfer session's GetEntry returns it
 * (32 bytes; the 4 zero bytes sit before size, where its alignment wants them). The
 * values come from the listing's tags of the same number. */
typedef struct FileXferEntryInfo {
  uint32_t kind;     /* FileXferEntryKind, tag 0x0900 */
  uint32_t reserved; /* always 0 */
  uint64_t size;     /* tag 0x0303 */
  uint32_t modified; /* seconds since 1970, tag 0x0101 */
  uint32_t value0202;
  uint8_t bytes0707[4];
  uint8_t bytes0808[4];
} FileXferEntryInfo;

#ifdef __cplusplus
struct IFileXferSession;
struct IFileShareAccessControl;
struct IFileSharingAgentInternal;
#else
typedef struct IFileXferSession IFileXferSession;
typedef struct IFileShareAccessControl IFileShareAccessControl;
typedef struct IFileSharingAgentInternal IFileSharingAgentInternal;
#endif

/* IFileShareAccessControl: OnAccessCheck(session, logical path, local path); a negative
 * result denies. */
#define ZOLT_SELF IFileShareAccessControl
ZOLT_INTERFACE_(IFileShareAccessControl, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnAccessCheck)(ZOLT_THIS_ IFileXferSession* session, const char16_t* logicalPath,
                             const char16_t* localPath) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IFileXferSessionListener, in slot order. The session holds itself while it reports,
 * so a listener may release it from inside.
 * - OnStateChange(session, state, error): the rendezvous states as they come; 0 ends
 *   the session, with an error object when it failed (category 10, code 1 and an
 *   XferError sub-code; code 20 when the peer went away in the middle).
 * - OnFileCollision(session, logical name, local path): the target exists and differs;
 *   answer with ResolveFileCollision.
 * - OnFileProgress(session, logical name, local path, progress), OnFileComplete(session,
 *   logical name, local path, result), OnSessionComplete(session, keep open). The
 *   local path is null for a listing of a file-sharing session. */
#define ZOLT_SELF IFileXferSessionListener
ZOLT_INTERFACE_(IFileXferSessionListener, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnStateChange)(ZOLT_THIS_ IFileXferSession* session, RendezvousState state,
                             IError* error) ZOLT_PURE;
  ZOLT_METHOD(OnFileCollision)(ZOLT_THIS_ IFileXferSession* session, const char16_t* logicalName,
                               const char16_t* localPath) ZOLT_PURE;
  ZOLT_METHOD(OnFileProgress)(ZOLT_THIS_ IFileXferSession* session, const char16_t* logicalName,
                              const char16_t* localPath, const FileXferProgress* progress)
      ZOLT_PURE;
  ZOLT_METHOD(OnFileComplete)(ZOLT_THIS_ IFileXferSession* session, const char16_t* logicalName,
                              const char16_t* localPath, FileXferResult result) ZOLT_PURE;
  ZOLT_METHOD(OnSessionComplete)(ZOLT_THIS_ IFileXferSession* session, bool keepOpen) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IFileXferSession, in slot order.
 * - GetType, GetFileName (the offered file's or folder's name), GetTotalNumFiles,
 *   GetTotalSize, GetTotalBytes (E_FAIL before the connection), GetTotalXferredBytes,
 *   GetSpeed (bytes per second since the first transfer started).
 * - IsSecure, GetRendezvousMode: the rendezvous session's; E_UNEXPECTED without one.
 * - GetCurrentFileName, GetCurrentFileSize, GetCurrentFileBytes: E_UNEXPECTED before
 *   the connection; GetCurrentFileNum: the current file's index from 0.
 * - AcceptSend(path or null): the receiver takes an offer to that path (the target file
 *   of a file, the target folder of a folder; null: the offered name under the agent's
 *   download folder); E_UNEXPECTED once started; E_FAIL without a download folder, or
 *   when the offered name is no plain name or meets a link or special file there.
 * - AcceptGet(): a sharing server takes a listing request (builds the listing, then
 *   accepts); a file request, or a listing that cannot be built, is rejected (reason
 *   RejectReason_SharingRefused) and gives E_FAIL; E_UNEXPECTED once started.
 * - SetAccessControl(hook): the raw hook a sharing server asks for every entry it lists
 *   or sends; the caller keeps it alive as long as the session.
 * - RequestListing(logical), RequestFile(logical, local or null): a requester between
 *   requests asks over the open connection (E_UNEXPECTED otherwise); a file without a
 *   local path goes under the sharing agent's download folder (E_FAIL when its leaf is
 *   no plain name). A refused file request ends with OnSessionComplete(true).
 * - GetNumEntries(folder, out), GetEntry(folder, index, out name, out info): the
 *   listings received; the name is a new string for the caller (may be null);
 *   E_UNEXPECTED for a folder never listed, E_INVALIDARG for an index outside.
 * - Reject(reason): before the start only.
 * - ResolveFileCollision(write, path or null): after OnFileCollision only; without
 *   write the file is skipped, with write it is received again from its start (into
 *   path when one is given).
 * - CanStop: 0 when the peer handles stop requests, else 1. StopRecv: the receiver
 *   stops the current file and the request; E_FAIL when the peer cannot stop.
 * - Close: ends the session (always 0). GetRemoteName: the peer; E_FAIL without a
 *   rendezvous session. */
#define ZOLT_IFILEXFERSESSION_METHODS                                                         \
  ZOLT_METHOD(GetType)(ZOLT_THIS_ FileXferType* out) ZOLT_PURE;                               \
  ZOLT_METHOD(GetFileName)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;                              \
  ZOLT_METHOD(GetTotalNumFiles)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                           \
  ZOLT_METHOD(GetTotalSize)(ZOLT_THIS_ uint64_t* out) ZOLT_PURE;                              \
  ZOLT_METHOD(GetTotalBytes)(ZOLT_THIS_ uint64_t* out) ZOLT_PURE;                             \
  ZOLT_METHOD(GetTotalXferredBytes)(ZOLT_THIS_ uint64_t* out) ZOLT_PURE;                      \
  ZOLT_METHOD(GetSpeed)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                                   \
  ZOLT_METHOD(IsSecure)(ZOLT_THIS) ZOLT_PURE;                                                 \
  ZOLT_METHOD(GetRendezvousMode)(ZOLT_THIS_ RendezvousMode* out) ZOLT_PURE;                   \
  ZOLT_METHOD(GetCurrentFileName)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;                       \
  ZOLT_METHOD(GetCurrentFileNum)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                          \
  ZOLT_METHOD(GetCurrentFileSize)(ZOLT_THIS_ uint64_t* out) ZOLT_PURE;                        \
  ZOLT_METHOD(GetCurrentFileBytes)(ZOLT_THIS_ uint64_t* out) ZOLT_PURE;                       \
  ZOLT_METHOD(AcceptSend)(ZOLT_THIS_ const char16_t* path) ZOLT_PURE;                         \
  ZOLT_METHOD(AcceptGet)(ZOLT_THIS) ZOLT_PURE;                                                \
  ZOLT_METHOD(Reject)(ZOLT_THIS_ RejectReason reason) ZOLT_PURE;                              \
  ZOLT_METHOD(ResolveFileCollision)(ZOLT_THIS_ bool write, const char16_t* path) ZOLT_PURE;   \
  ZOLT_METHOD(SetAccessControl)(ZOLT_THIS_ IFileShareAccessControl* hook) ZOLT_PURE;          \
  ZOLT_METHOD(RequestFile)(ZOLT_THIS_ const char16_t* logicalPath, const char16_t* localPath) \
      ZOLT_PURE;                                                                              \
  ZOLT_METHOD(RequestListing)(ZOLT_THIS_ const char16_t* logicalPath) ZOLT_PURE;              \
  ZOLT_METHOD(GetNumEntries)(ZOLT_THIS_ const char16_t* folder, int32_t* out) ZOLT_PURE;      \
  ZOLT_METHOD(GetEntry)(ZOLT_THIS_ const char16_t* folder, int32_t index, char16_t** name,    \
                        FileXferEntryInfo* info) ZOLT_PURE;                                   \
  ZOLT_METHOD(CanStop)(ZOLT_THIS) ZOLT_PURE;                                                  \
  ZOLT_METHOD(StopRecv)(ZOLT_THIS) ZOLT_PURE;                                                 \
  ZOLT_METHOD(Close)(ZOLT_THIS) ZOLT_PURE;                                                    \
  ZOLT_METHOD(GetRemoteName)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;

#define ZOLT_SELF IFileXferSession
ZOLT_INTERFACE_(IFileXferSession, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_IFILEXFERSESSION_METHODS
};
#undef ZOLT_SELF

/* IFileXferAgentInternal = IFileXferAgent plus SendStats(record, sampled): the
 * finished session's statistics record goes out as report type 10. */
#define ZOLT_SELF IFileXferAgentInternal
ZOLT_INTERFACE_(IFileXferAgentInternal, IFileXferAgent) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IAGENT_METHODS ZOLT_IFILEXFERAGENT_METHODS)
  ZOLT_METHOD(SendStats)(ZOLT_THIS_ IBuffer* record, bool sampled) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IFileXferSessionInternal = IFileXferSession plus, for the agents, before the
 * rendezvous session starts (the session becomes its owner):
 * - InitSend(agent, rendezvous session, path, proposal time-out): offers the file or
 *   folder at path ("folder/ *" stands for the folder); E_FAIL for a folder without
 *   files; 0x80000009 when the path cannot be inspected.
 * - InitRecv(agent, rendezvous session, service data): takes a received offer; E_FAIL
 *   when the data cannot be read.
 * - InitGet(agent, rendezvous session, logical path, local path or null, listing,
 *   proposal time-out): a requester's proposal for a listing or a file.
 * - InitPut(agent, rendezvous session, service data): takes a requester's proposal;
 *   E_FAIL when the data cannot be read.
 * InitGet and InitPut need a session made by the file-sharing agent (E_UNEXPECTED).
 * - SetWaitLimit(milliseconds): how long the connected session may wait in one step
 *   with no byte moving (for the peer's answer or footer, or for the host's answer to
 *   a collision) before it ends with error 10, 3 (RendezvousError_Timeout); 120000 by
 *   default, 0 waits without limit, a negative value gives E_INVALIDARG. */
#define ZOLT_SELF IFileXferSessionInternal
ZOLT_INTERFACE_(IFileXferSessionInternal, IFileXferSession) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IFILEXFERSESSION_METHODS)
  ZOLT_METHOD(InitSend)(ZOLT_THIS_ IFileXferAgentInternal* agent, IRendezvousSession* session,
                        const char16_t* path, int32_t proposalTimeout) ZOLT_PURE;
  ZOLT_METHOD(InitRecv)(ZOLT_THIS_ IFileXferAgentInternal* agent, IRendezvousSession* session,
                        IBuffer* serviceData) ZOLT_PURE;
  ZOLT_METHOD(InitGet)(ZOLT_THIS_ IFileSharingAgentInternal* agent, IRendezvousSession* session,
                       const char16_t* logicalPath, const char16_t* localPath, bool listing,
                       int32_t proposalTimeout) ZOLT_PURE;
  ZOLT_METHOD(InitPut)(ZOLT_THIS_ IFileSharingAgentInternal* agent, IRendezvousSession* session,
                       IBuffer* serviceData) ZOLT_PURE;
  ZOLT_METHOD(SetWaitLimit)(ZOLT_THIS_ int32_t milliseconds) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_PEER_FILE_XFER_H */
