/*
 * Runs a file or folder transfer, or the requests of a sharing connection, over one rendezvous
 * session, as sender or receiver. Once connected it builds an engine and the streams, and from
 * then on m_state decides whether incoming bytes are a header for Dispatch or data for the engine.
 * Sending is driven by the spool running empty, receiving by the input stream and a timer. Each
 * file ends in FinishCurrRecv or FinishCurrSend, which go on to the next file or finish the
 * session. ResetAndNotify takes the connection down, tells the listeners and reports the
 * statistics.
 */
#include "core/peer/filexfer/file_xfer_session.h"

#include <string.h>

#include "core/component/dwem_api.h"
#include "core/net/error.h"
#include "core/net/kemo.h"
#include "core/peer/filexfer/partial_files.h"
#include "core/peer/filexfer/pft2_engine.h"
#include "core/peer/filexfer/pft3_engine.h"
#include "core/peer/rendezvous_helpers.h"
#include "interfaces/class_ids.h"
#include "runtime/alloc_string.h"
#include "runtime/file.h"
#include "runtime/file_finder.h"
#include "runtime/file_info.h"
#include "runtime/timer.h"

namespace ZOLT {

namespace {

constexpr int32_t kUnexpectedClose = 20;

// An empty text may come out as null with S_OK, so a caller has to be ready for null; with text
// present, null means that memory failed.
HRESULT CopyOut(const QUIB::TBstr& text, char16_t** out) {
  if (!out) return E_POINTER;
  *out = text.Copy();
  return *out || text.IsEmpty() ? S_OK : E_OUTOFMEMORY;
}

// The leaf of a path, trailing separators removed.
QUIB::TBstr LeafOf(const QUIB::TBstr& path) {
  // "/srv/docs/" has nothing after its last separator; trimmed first, it gives "docs".
  const QUIB::TBstr trimmed = QUIB::TFile::RemoveTrailingSeparator(path.GetString());
  return QUIB::TFile::FileNameFromFullSpec(trimmed.GetString());
}

// A checksum mismatch has no flag: it gives 0 like a finished file, and the sender finds the
// mismatch itself through FileFooterCheck in HandleFooter.
uint8_t FooterFlags(FileXferResult result) {
  switch (result) {
    case FileXferResult_AlreadyPresent: return XferFlag_AlreadyPresent;
    case FileXferResult_Skipped: return XferFlag_Skipped;
    case FileXferResult_Stopped: return XferFlag_Stopped;
    default: return 0;
  }
}

}  // namespace

HRESULT TFileXferSession::CreateSharing(TFileXferSharing* sharing,
                                        IFileXferSessionInternal** out) {
  // Ownership of sharing passes with the call, even when it fails: the unique_ptr deletes it on
  // the early returns.
  std::unique_ptr<TFileXferSharing> side(sharing);
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!side) return E_POINTER;
  KVET::CComPtr<IFileXferSessionInternal> session;
  const HRESULT hr = Create(&session);
  if (FAILED(hr)) return hr;
  // The cast holds because Create makes a TFileXferSession and nothing else.
  static_cast<TFileXferSession*>(session.Get())->m_sharingSide = std::move(side);
  *out = session.Detach();
  return S_OK;
}

HRESULT TFileXferSession::Create(IFileXferSessionInternal** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  KVET::CComObject<TFileXferSession>* session = nullptr;
  HRESULT hr = KVET::CComObject<TFileXferSession>::CreateInstance(&session);
  if (FAILED(hr) || !session) return E_FAIL;
  *out = session;
  // This is the one reference the caller gets.
  session->AddRef();
  return S_OK;
}

// The first Reset closes the connection and the second lets go of it. ResetAndNotify does not fit
// here, since it takes a new reference to an object that is already being destroyed.
void TFileXferSession::FinalRelease() {
  if (m_rendezvous) {
    Reset(true);
    Reset(false);
  }
}

void TFileXferSession::TStats::Init(FileXferType type, uint32_t count, uint64_t total,
                                    const QUIB::TBstr& name) {
  folder = type == FileXferType_Folder ? 1 : 0;
  files = count;
  size = total;
  memset(extension, 0, sizeof extension);
  if (folder) return;
  // The text after the last dot counts: "photo.jpeg" gives j, p, e, g, and "a.c" gives c and three
  // zero bytes. Longer extensions are cut after four units, and of each unit the low byte is kept.
  const int dot = name.ReverseFind(u'.');
  if (dot < 0) return;
  for (int i = 0; i < 4 && dot + 1 + i < name.GetLength(); ++i)
    extension[i] = static_cast<uint8_t>(name.GetAt(dot + 1 + i) & 0xFF);
}

// A code not listed here becomes XferError_None, so the error the listeners get then carries no
// transfer detail.
int32_t TFileXferSession::ConvertHResultToXferError(HRESULT hr) {
  switch (hr) {
    case ZOLT_E_XFER_SOURCE_NOT_FOUND: return XferError_SourceNotFound;
    case ZOLT_E_XFER_SOURCE_UNREADABLE: return XferError_SourceUnreadable;
    case ZOLT_E_XFER_TARGET_UNWRITABLE: return XferError_TargetUnwritable;
    case ZOLT_E_TOO_LARGE: return XferError_TooLarge;
    default: return XferError_None;
  }
}

// Reading the session.

HRESULT TFileXferSession::GetType(FileXferType* out) {
  if (!out) return E_POINTER;
  *out = m_type;
  return S_OK;
}
HRESULT TFileXferSession::GetFileName(char16_t** out) { return CopyOut(m_fileName, out); }
HRESULT TFileXferSession::GetTotalNumFiles(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_totalFiles;
  return S_OK;
}
HRESULT TFileXferSession::GetTotalSize(uint64_t* out) {
  if (!out) return E_POINTER;
  *out = m_totalSize;
  return S_OK;
}
// m_completed grows by the whole size of each ended file, skipped ones too, so this is the
// position in the offer and not the number of bytes moved; m_transferred serves for that.
HRESULT TFileXferSession::GetTotalBytes(uint64_t* out) {
  if (!out) return E_POINTER;
  if (!m_engine) return E_FAIL;
  *out = m_completed + m_engine->CurrentBytes();
  return S_OK;
}
HRESULT TFileXferSession::GetTotalXferredBytes(uint64_t* out) {
  if (!out) return E_POINTER;
  *out = m_transferred;
  return S_OK;
}
// Bytes per second since the start: 5000 bytes in 250 ms give 20000. A start time of 0 means not
// started, and an elapsed time of 0 counts as 1 ms to keep the division valid.
HRESULT TFileXferSession::GetSpeed(int32_t* out) {
  if (!out) return E_POINTER;
  uint64_t elapsed = m_startTime ? QuibGetMilliseconds() - m_startTime : 0;
  if (elapsed == 0) elapsed = 1;
  *out = static_cast<int32_t>(static_cast<uint32_t>(m_transferred * 1000 / elapsed));
  return S_OK;
}
HRESULT TFileXferSession::IsSecure() {
  return m_rendezvous ? m_rendezvous->IsSecure() : E_UNEXPECTED;
}
HRESULT TFileXferSession::GetRendezvousMode(RendezvousMode* out) {
  if (!out) return E_POINTER;
  return m_rendezvous ? m_rendezvous->GetRendezvousMode(out) : E_UNEXPECTED;
}
HRESULT TFileXferSession::GetCurrentFileName(char16_t** out) {
  if (!out) return E_POINTER;
  return m_engine ? CopyOut(m_engine->LogicalName(), out) : E_UNEXPECTED;
}
// Counts from zero: of 3 files the first gives 0 (3 left) and the last gives 2 (1 left).
HRESULT TFileXferSession::GetCurrentFileNum(int32_t* out) {
  if (!out) return E_POINTER;
  *out = m_totalFiles - m_filesLeft;
  return S_OK;
}
HRESULT TFileXferSession::GetCurrentFileSize(uint64_t* out) {
  if (!out) return E_POINTER;
  if (!m_engine) return E_UNEXPECTED;
  *out = m_engine->FileSize() + m_engine->ResourceSize();
  return S_OK;
}
HRESULT TFileXferSession::GetCurrentFileBytes(uint64_t* out) {
  if (!out) return E_POINTER;
  if (!m_engine) return E_UNEXPECTED;
  *out = m_engine->CurrentBytes();
  return S_OK;
}
HRESULT TFileXferSession::GetRemoteName(char16_t** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return m_rendezvous ? m_rendezvous->GetScreenName(out) : E_FAIL;
}

// Setting up.

HRESULT TFileXferSession::TakeRendezvousSession(IFileXferAgentInternal* agent,
                                                IRendezvousSession* session, int32_t direction) {
  if (!agent || !session) return E_POINTER;
  // One connection at a time: a second Init call stops here while the first connection is held.
  if (m_rendezvous) return E_UNEXPECTED;
  m_agent = agent;
  m_direction = direction;
  m_rendezvous = session;
  // The owner is set last, because callbacks can follow from here on and need the agent, the
  // direction and the session in place.
  return session->SetOwner(this);
}

HRESULT TFileXferSession::InitSend(IFileXferAgentInternal* agent, IRendezvousSession* session,
                                   const char16_t* path, int32_t proposalTimeout) {
  if (!path || !*path) return E_INVALIDARG;
  // Each step is checked: a path cut short by a failed copy would offer another folder.
  QUIB::TBstr local, leaf;
  HRESULT hr = QUIB::TFile::FileNameFromFullSpec(path, leaf);
  if (SUCCEEDED(hr)) {
    hr = leaf.Compare(u"*") == 0 ? QUIB::TFile::DirSpecFromFullSpec(path, local)
                                 : (local.TryAssign(path) ? S_OK : E_OUTOFMEMORY);
  }
  if (SUCCEEDED(hr)) hr = QUIB::TFile::RemoveTrailingSeparator(local.GetString(), local);
  if (FAILED(hr)) return hr;
  QUIB::TFileInfo info;
  if (!QUIB::TFile::GetInfo(local.GetString(), info)) return E_ACCESSDENIED;
  hr = TakeRendezvousSession(agent, session, kSends);
  if (FAILED(hr)) return hr;
  const bool folder = (info.attributes & QUIB::TFileInfo::kAttrDirectory) != 0;
  // Type, name and local path must be set before InitFileSend, because MapLogicalSpec reads them
  // to find the root.
  m_type = folder ? FileXferType_Folder : FileXferType_File;
  m_fileName = LeafOf(local);
  if (m_fileName.IsEmpty() || !m_localPath.TryAssign(local)) hr = E_OUTOFMEMORY;
  // A folder starts from the empty logical name and a file from its own name; MapLogicalSpec
  // resolves both to m_localPath.
  if (SUCCEEDED(hr)) hr = InitFileSend(folder ? QUIB::TBstr() : m_fileName, info);
  KVET::CComPtr<IBuffer> data;
  if (SUCCEEDED(hr) && FAILED(CreateBuffer(&data))) hr = E_FAIL;
  if (SUCCEEDED(hr))
    hr = DumpFileXferServiceData(data, m_type, static_cast<uint16_t>(m_totalFiles), m_totalSize,
                                 m_fileName, true);
  if (SUCCEEDED(hr)) hr = m_rendezvous->Start(data, proposalTimeout);
  if (FAILED(hr)) {
    // This lets go of the rendezvous session without closing it or clearing its owner;
    // TFileXferAgent::SendFile clears the owner through its own reference.
    Reset(false);
    return hr;
  }
  // The statistics are a separate copy, since ClearSession empties the session's fields before
  // SendStats reads them.
  m_stats.Init(m_type, static_cast<uint32_t>(m_totalFiles), m_totalSize, m_fileName);
  return hr;
}

// Fills m_names with the logical names to send, in sending order, and counts files and bytes for
// the offer. FinishCurrSend finds the next name from m_filesLeft, so m_totalFiles has to equal the
// length of the list.
HRESULT TFileXferSession::InitFileSend(const QUIB::TBstr& logical, const QUIB::TFileInfo& info) {
  QUIB::TBstr root;
  if (FAILED(MapLogicalSpec(logical, &root)) || root.IsEmpty()) return E_FAIL;
  m_names.clear();
  m_totalFiles = 0;
  m_totalSize = 0;
  if ((info.attributes & QUIB::TFileInfo::kAttrDirectory) == 0) {
    m_names.push_back(logical);
    m_totalFiles = 1;
    m_totalSize = static_cast<uint64_t>(info.size);
  } else if (IsSharingServer()) {
    TAccess access(*this);
    if (FAILED(m_sharingSide->ListFolderFiles(logical, root, access, m_names, m_totalSize)))
      return E_FAIL;
    m_totalFiles = static_cast<int32_t>(m_names.size());
  } else {
    // Every path is checked: a failed copy must never turn the walk to another folder.
    QUIB::TBstr physicalRoot, pattern;
    const QUIB::TBstr logicalRoot = AddTrailingLogicalSeparator(logical);
    if (FAILED(QUIB::TFile::AddTrailingSeparator(root.GetString(), physicalRoot)) ||
        FAILED(QUIB::TFile::AppendFileNameToSpec(physicalRoot.GetString(), u"*", pattern)) ||
        logicalRoot.GetLength() < logical.GetLength())
      return E_OUTOFMEMORY;
    QUIB::TFileFinder finder;
    const unsigned int flags = QUIB::TFileFinder::kSearchRecursive;
    for (bool found = finder.Find(pattern.GetString(), flags); found;
         found = finder.FindNext(flags)) {
      const QUIB::TFileInfo& entry = finder.GetFileInfo();
      // Folders are walked (the finder never follows links); a link would send its
      // target's bytes at the link's size, so links and special files are left out.
      if ((entry.attributes & (QUIB::TFileInfo::kAttrDirectory | QUIB::TFileInfo::kAttrLink |
                               QUIB::TFileInfo::kAttrSpecial)) != 0)
        continue;
      QUIB::TBstr spec, name;
      if (FAILED(finder.GetFileSpec(spec))) return E_OUTOFMEMORY;
      // The root ends with a separator, so cutting its length leaves a relative path: with
      // "/srv/docs/" (10 units), "/srv/docs/a/b.txt" becomes "a/b.txt".
      const QUIB::TBstr relative = PhysicalToLogicalPath(spec.Mid(physicalRoot.GetLength()));
      if (relative.IsEmpty() || !name.TryAssign(logicalRoot) || !name.TryAppend(relative))
        return E_OUTOFMEMORY;
      m_names.push_back(name);
      ++m_totalFiles;
      m_totalSize += static_cast<uint64_t>(entry.size);
    }
    if (finder.Failed()) return E_OUTOFMEMORY;  // never a folder sent with entries missing
  }
  // A folder without files cannot be offered; this check also keeps m_names[0] valid below.
  if (m_totalFiles == 0) return E_FAIL;
  m_filesLeft = m_totalFiles;
  m_nextLogical = m_names[0];
  m_nextLocal.Empty();
  return S_OK;
}

// Records a received offer without answering it; AcceptSend or Reject comes later. The data is
// read before the connection is taken, so unreadable data leaves the session unchanged.
HRESULT TFileXferSession::InitRecv(IFileXferAgentInternal* agent, IRendezvousSession* session,
                                   IBuffer* serviceData) {
  SFileXferServiceData data;
  if (FAILED(ReadFileXferServiceData(serviceData, data))) return E_FAIL;
  HRESULT hr = TakeRendezvousSession(agent, session, kReceives);
  if (FAILED(hr)) return hr;
  QUIB::TBstr name = data.name;
  // Both foreign separators become the local one, so that the leaf cut drops the peer's folders
  // whichever it used: "a\b:c.txt" ends as "c.txt".
  name.Replace(u'\\', QUIB::TFile::kDirectorySeparator);
  name.Replace(u':', QUIB::TFile::kDirectorySeparator);
  QUIB::TBstr leaf = QUIB::TFile::FileNameFromFullSpec(name.GetString());
  // An offer named "docs\*" means the folder, so its name becomes "docs".
  if (leaf.IsEmpty() || leaf.Compare(u"*") == 0)
    leaf = LeafOf(QUIB::TFile::DirSpecFromFullSpec(name.GetString()));
  m_type = data.type;
  m_totalFiles = data.fileCount;
  m_filesLeft = m_totalFiles;
  m_totalSize = data.size;
  m_fileName = leaf;
  m_stats.Init(m_type, static_cast<uint32_t>(m_totalFiles), m_totalSize, m_fileName);
  return S_OK;
}

// Settles where the received data goes, then accepts. A path from the caller is used as it is;
// without one, the offered name is resolved under the agent's download folder. This works only
// while the session is idle and has no engine yet.
HRESULT TFileXferSession::AcceptSend(const char16_t* path) {
  if (m_state != kIdle || !m_rendezvous || m_engine ||
      (m_type != FileXferType_File && m_type != FileXferType_Folder))
    return E_UNEXPECTED;
  const bool folder = m_type == FileXferType_Folder;
  if (path && *path) {
    if (!m_localPath.TryAssign(path)) return E_OUTOFMEMORY;
  } else {
    char16_t* download = nullptr;
    if (m_agent) m_agent->GetDownloadDirectory(&download);
    const QUIB::TBstr root(download ? download : u"");
    QuibFreeString(download);
    // The offered name is the peer's: it must stay a plain name under the folder.
    if (root.IsEmpty() ||
        FAILED(ResolvePeerPath(root, LogicalToPhysicalPath(m_fileName), folder, &m_localPath)))
      return E_FAIL;
  }
  return m_rendezvous->Accept(nullptr);
}

HRESULT TFileXferSession::Reject(RejectReason reason) {
  if (m_state != kIdle || !m_rendezvous || m_engine) return E_UNEXPECTED;
  return m_rendezvous->Reject(reason);
}

HRESULT TFileXferSession::Close() {
  // Once a close has released m_rendezvous, another call does nothing and still succeeds.
  if (m_rendezvous) ResetAndNotify(nullptr);
  return S_OK;
}

// Turns a logical name into a local path. In a folder transfer the whole name is relative to
// m_localPath; otherwise the leading m_fileName is dropped, because m_localPath already stands for
// it. With m_fileName "docs", "docs/a.txt" leaves "/a.txt", "docs" leaves nothing and means
// m_localPath itself, and "docs2/a.txt" fails.
HRESULT TFileXferSession::MapLogicalSpec(const QUIB::TBstr& logical, QUIB::TBstr* local) const {
  if (IsSharingServer()) return m_sharingSide->MapServedPath(m_sharingAgent, logical, *local);
  int n = 0;
  if (m_type != FileXferType_Folder) {
    // The requested name is stripped only where it stands whole at the start.
    n = m_fileName.GetLength();
    const bool whole = logical.Left(n).Compare(m_fileName.GetString()) == 0 &&
                       (logical.GetLength() == n || logical.GetAt(n) == u'/');
    if (!whole) return E_FAIL;
  }
  QUIB::TBstr rest;
  if (!rest.TryAssign(logical.GetString() + n, logical.GetLength() - n)) return E_OUTOFMEMORY;
  const QUIB::TBstr physical = LogicalToPhysicalPath(rest);
  if (physical.IsEmpty()) {
    // Only a name that ends at the root means the root itself; any other empty result
    // is a failed copy, never the folder as the target.
    if (rest.TrimLeft(u'/').GetLength() > 0) return E_FAIL;
    return local->TryAssign(m_localPath) ? S_OK : E_OUTOFMEMORY;
  }
  // Names that came from the peer go through ResolvePeerPath; the sender's own names are just
  // appended.
  if (m_direction == kReceives) return ResolvePeerPath(m_localPath, physical, false, local);
  return QUIB::TFile::AppendFileNameToSpec(m_localPath.GetString(), physical.GetString(), *local);
}

// The connection.

HRESULT TFileXferSession::OnStateChange(IRendezvousSession*, RendezvousState state,
                                        IError* error) {
  // Keeps the session alive to the end of the call, since a listener may drop the last outside
  // reference.
  KVET::CComPtr<IFileXferSession> self(this);
  if (state == RendezvousState_Closed) {
    // A close without an error is normal only between requests; in another state it cuts something
    // short and is reported as kUnexpectedClose.
    if (error || m_state == kBetweenRequests)
      ResetAndNotify(error);
    else
      ResetAndNotify(ErrorCategory_Rendezvous, kUnexpectedClose, 0);
    return S_OK;
  }
  if (state == RendezvousState_Connected) {
    const HRESULT hr = OnConnected();
    if (FAILED(hr)) {
      FailWith(hr);
      return S_OK;
    }
  }
  FireState(state, nullptr);
  // A listener may have closed the session during FireState, so m_input is tested again. The
  // stream gets its owner only now, so that listeners hear of the connection before its data is
  // handled.
  if (state == RendezvousState_Connected && m_input) {
    m_input->SetOwner(this, nullptr);
    // The pump runs from the start, so that a peer that never sends is noticed.
    if (FAILED(StartTimer())) ResetAndNotify(ErrorCategory_Rendezvous, 1, 0);
  }
  return S_OK;
}

HRESULT TFileXferSession::EstablishEngine() {
  int32_t version = 0;
  m_rendezvous->GetNegotiatedVersion(&version);
  TFileXferSessionImpl* engine = nullptr;
  // CreateXferRendezvous offers versions 1 and 2: 1 selects the Pft2 engine, 2 the Pft3 engine.
  if (version == 1)
    engine = new TPft2Engine(this);
  else
    engine = new TPft3Engine(this);
  if (!engine) return E_OUTOFMEMORY;
  m_engine = engine;
  return S_OK;
}

// The order matters to a sender: StartSession sends the first header at once and needs the engine
// as well as a spool that has its output and owner.
HRESULT TFileXferSession::OnConnected() {
  HRESULT hr = EstablishEngine();
  KVET::CComPtr<IOutputStream> output;
  if (SUCCEEDED(hr)) hr = m_rendezvous->GetPrimaryStreams(&m_input, &output);
  if (SUCCEEDED(hr))
    hr = DwemCreateSimpleInstance(CLSID_BufferSpool, IID_IBufferSpool,
                                  reinterpret_cast<void**>(&m_spool));
  if (SUCCEEDED(hr)) hr = m_spool->Init(output);
  if (SUCCEEDED(hr)) hr = m_spool->SetOwner(this);
  if (SUCCEEDED(hr)) hr = StartSession();
  return hr;
}

HRESULT TFileXferSession::StartSession() {
  // Setting the lowest bit keeps the value from being 0, which stands for not started.
  if (m_startTime == 0) m_startTime = QuibGetMilliseconds() | 1;
  if (m_direction == kSends) return StartCurrSend();
  // A receiver sends nothing here; it waits for the sender's first header.
  m_state = m_type == FileXferType_GetListing ? kWaitListing : kWaitAnnounce;
  return S_OK;
}

// Only announces the file or listing. Its data waits for the peer's answer, with which Dispatch
// enters a sending state.
HRESULT TFileXferSession::StartCurrSend() {
  m_engine->SetCurrSend(m_nextLogical, m_nextLocal);
  HRESULT hr = m_engine->StartCurrSend();
  if (FAILED(hr)) return hr;
  if (m_type == FileXferType_GetListing)
    return SendHeader(XferHeader_ListToSend, m_binaryListing ? XferFlag_BinaryListing : 0, 0);
  return SendHeader(XferHeader_FileToSend, 0, 0);
}

// Builds a header from the fields of the session and the engine, moves m_state to the step that
// follows it and sends it. Callers rely on that move. StopGet is not in the switch, so a receiver
// that asks for a stop stays in kReceiving and goes on taking data until the stop offset arrives.
HRESULT TFileXferSession::SendHeader(uint16_t type, uint8_t flags, uint64_t bytesReceived) {
  if (!m_engine || !m_spool || !m_rendezvous) return E_UNEXPECTED;
  SFileXferHeader h;
  h.type = type;
  KVET::CComPtr<IBuffer> cookie;
  uint8_t* bytes = nullptr;
  // The buffer is rewound after DumpCookie has written to it, so that the pointer starts at the
  // cookie's first byte.
  if (FAILED(CreateBuffer(&cookie)) || FAILED(m_rendezvous->DumpCookie(0, cookie)) ||
      FAILED(cookie->SetPosition(0)) || FAILED(cookie->GetPointer(kHeaderCookieBytes, &bytes)))
    return E_FAIL;
  memcpy(h.cookie, bytes, kHeaderCookieBytes);
  // A listing's header counts the entries it lists.
  h.totalFiles = static_cast<uint16_t>(m_type == FileXferType_GetListing ? m_entriesListed
                                                                          : m_totalFiles);
  h.filesLeft = static_cast<uint16_t>(m_filesLeft);
  m_engine->FillHeader(h, bytesReceived);
  h.totalSize = m_totalSize;
  h.flags = flags;
  KVET::CComPtr<IBuffer> header;
  if (FAILED(BuildFileXferHeader(m_engine->Wire(), h, &header))) return E_FAIL;
  switch (type) {
    case XferHeader_FileToSend: m_state = kAnnounced; break;
    case XferHeader_FileToResume: m_state = kResumeAnswered; break;
    case XferHeader_FileOkToSend:
    case XferHeader_FileOkToResume: m_state = kReceiving; break;
    case XferHeader_FileFooter:
    case XferHeader_ListFooter: m_state = kBetweenRequests; break;
    case XferHeader_FileWantToResume: m_state = kWaitResume; break;
    case XferHeader_ListToSend: m_state = kListingAnnounced; break;
    case XferHeader_ListOkToSend: m_state = kReceivingListing; break;
    case XferHeader_FileWantToGet: m_state = kWaitAnnounce; break;
    case XferHeader_ListWantToGet: m_state = kWaitListing; break;
    default: break;
  }
  // The state has changed by now, so a callback set off by Send finds the new one.
  const HRESULT hr = m_spool->Send(header);
  // Other success codes become S_OK, because S_FALSE tells the read pump that a header is
  // incomplete.
  return FAILED(hr) ? hr : S_OK;
}

// The read pump.

HRESULT TFileXferSession::OnDataAvailable(IInputStream*, IUnknown*) {
  HandleHeaderOrData();
  return S_OK;
}

// Runs the same pump as arriving data, which also gives WaitedTooLong its chance to notice a
// silent peer.
HRESULT TFileXferSession::OnTimer(ITimer*) {
  if (m_input) HandleHeaderOrData();
  return S_OK;
}

// Appends one read behind the bytes not yet handled. True means the read filled the whole chunk,
// so more may be waiting. A failed read counts as nothing read, and the buffer shrinks back to
// what really came.
bool TFileXferSession::FillReceiveBuffer() {
  const size_t before = m_receive.size();
  m_receive.resize(before + kReadChunk);
  int32_t read = 0;
  const HRESULT hr = m_input->Read(kReadChunk, m_receive.data() + before, &read);
  if (FAILED(hr) || read < 0) read = 0;
  m_receive.resize(before + static_cast<size_t>(read));
  return SUCCEEDED(hr) && read == kReadChunk;
}

void TFileXferSession::HandleHeaderOrData() {
  KVET::CComPtr<IFileXferSession> self(this);
  // A handler may reset the session and release m_engine; the local references keep both objects
  // alive until the loop is left.
  KVET::CComPtr<TFileXferSessionImpl> engine(m_engine);
  if (!m_input || !engine) return;
  if (m_timer) m_timer->Stop();
  HRESULT hr = S_OK;
  // Reads until the stream has nothing more now, handling what came after each read,
  // so that the stream announces new data again.
  bool more = true;
  bool moved = false;
  while (more && SUCCEEDED(hr) && m_input) {
    const size_t before = m_receive.size();
    more = FillReceiveBuffer();
    moved = moved || m_receive.size() > before;
    size_t at = 0;
    hr = S_OK;
    // One read can hold the end of a file's data and the next header. HandleOne takes one part at
    // a time under the state the part before it left, and at moves on by what was consumed.
    // S_FALSE ends this loop and leaves a partial header in the buffer.
    while (at < m_receive.size() && hr == S_OK && m_input) {
      int32_t consumed = 0;
      const int32_t n = static_cast<int32_t>(m_receive.size() - at);
      hr = HandleOne(m_receive.data() + at, n, &consumed);
      at += static_cast<size_t>(consumed);
    }
    if (!m_input) return;  // the session ended inside
    // The rest moves to the front, where the next read is appended to it.
    m_receive.erase(m_receive.begin(), m_receive.begin() + static_cast<std::ptrdiff_t>(at));
    if (hr == S_FALSE) hr = S_OK;  // a header waits for more bytes
  }
  if (FAILED(hr)) {
    // The failure code travels as the error's subcode, for example XferError_TargetUnwritable.
    ResetAndNotify(ErrorCategory_Rendezvous, 1, ConvertHResultToXferError(hr));
    return;
  }
  if (WaitedTooLong(moved)) {
    ResetAndNotify(ErrorCategory_Rendezvous, RendezvousError_Timeout, 0);
    return;
  }
  if (FAILED(StartTimer())) ResetAndNotify(ErrorCategory_Rendezvous, 1, 0);
}

// The wait starts again when bytes came in, the state changed or m_transferred moved, so a slow
// transfer that still makes progress is not ended. With a limit of 30000 and the last change at
// 5000, the result turns true at 35000. A limit of 0 turns the check off.
bool TFileXferSession::WaitedTooLong(bool moved) {
  const uint32_t now = QuibGetMilliseconds();
  if (moved || m_state != m_waitState || m_transferred != m_waitMark) {
    m_waitState = m_state;
    m_waitMark = m_transferred;
    m_waitSince = now;
    return false;
  }
  // Between requests a sharing connection stays open for the next one by design.
  if (m_state == kBetweenRequests || m_waitLimitMs == 0) return false;
  return now - m_waitSince >= static_cast<uint32_t>(m_waitLimitMs);
}

HRESULT TFileXferSession::SetWaitLimit(int32_t milliseconds) {
  if (milliseconds < 0) return E_INVALIDARG;
  m_waitLimitMs = milliseconds;
  return S_OK;
}

HRESULT TFileXferSession::StartTimer() {
  // The timer is created at the first start and reused until Reset releases it.
  if (!m_timer) {
    HRESULT hr = DwemCreateSimpleInstance(CLSID_Timer, IID_ITimer,
                                          reinterpret_cast<void**>(&m_timer));
    if (FAILED(hr) || FAILED(m_timer->SetOwner(this))) return E_FAIL;
  }
  return m_timer->Start(kPumpIntervalMs, false);
}

HRESULT TFileXferSession::HandleOne(const uint8_t* bytes, int32_t n, int32_t* consumed) {
  *consumed = 0;
  // The state alone tells what the bytes are. The first group expects a header, the second data.
  // In the remaining states, such as kSendingListing and the two collision states, the peer has no
  // turn to speak and its bytes end the connection.
  switch (m_state) {
    case kWaitAnnounce:
    case kAnnounced:
    case kWaitResume:
    case kResumeAnswered:
    case kSending:
    case kAllSent:
    case kBetweenRequests:
    case kWaitListing:
    case kListingAnnounced:
    case kListingSent:
      return HandleHeader(bytes, n, consumed);
    case kReceiving:
    case kReceivingListing: {
      // The engine may finish the file in this call and change m_state; bytes beyond consumed are
      // then read as a header.
      const HRESULT hr = m_engine->HandleData(bytes, n, consumed);
      return FAILED(hr) ? hr : S_OK;
    }
    default:
      return E_UNEXPECTED;
  }
}

HRESULT TFileXferSession::HandleHeader(const uint8_t* bytes, int32_t n, int32_t* consumed) {
  SFileXferHeader header;
  HRESULT hr = ParseFileXferHeader(m_engine->Wire(), bytes, n, header, consumed);
  // S_FALSE goes up to the pump unchanged and means that the header needs more bytes.
  if (hr != S_OK) return hr;
  tagKemoCookie cookie;
  memcpy(&cookie, header.cookie, sizeof cookie);
  // Name and cookie are checked before the header has any effect: the cookie must belong to this
  // rendezvous session, and the name must pass as a logical path.
  if (!IsSafeLogicalPath(header.name) || m_rendezvous->VerifyCookie(0, cookie) != S_OK)
    return E_FAIL;
  if (m_engine->Checking()) return E_UNEXPECTED;
  // The flag is kept once seen, and ClearSession leaves it alone; StopRecv depends on it.
  if (header.flags & XferFlag_CanStop) m_peerCanStop = true;
  hr = Dispatch(header);
  return FAILED(hr) ? hr : S_OK;
}

// Ties the header types to the states in which they may arrive. A header out of turn returns a
// failure, on which the pump closes the connection; a StopGet is the exception.
HRESULT TFileXferSession::Dispatch(const SFileXferHeader& h) {
  switch (h.type) {
    case XferHeader_FileToSend:
      return m_state == kWaitAnnounce ? HandleFileToSend(h) : E_UNEXPECTED;
    case XferHeader_FileOkToSend:
      if (m_state != kAnnounced) return E_UNEXPECTED;
      // The state changes first, because the engine may start sending inside the call and OnEmpty
      // goes on only in a sending state.
      m_state = kSending;
      return m_engine->HandleFileOkToSend(h);
    case XferHeader_FileWantToResume:
      return m_state == kAnnounced ? m_engine->HandleFileWantToResume(h) : E_UNEXPECTED;
    case XferHeader_FileToResume:
      return m_state == kWaitResume ? m_engine->HandleFileToResume(h) : E_UNEXPECTED;
    case XferHeader_FileOkToResume:
      if (m_state != kResumeAnswered) return E_UNEXPECTED;
      m_state = kSending;
      return m_engine->HandleFileOkToResume(h);
    case XferHeader_FileFooter:
      // A receiver can end a file before its data flows, for instance one it skips or already has,
      // so a footer is valid during the announcing and resuming steps too.
      if (m_state != kAnnounced && m_state != kWaitResume && m_state != kResumeAnswered &&
          m_state != kAllSent)
        return E_UNEXPECTED;
      return HandleFooter(h);
    case XferHeader_StopGet:
      // A stop request may cross with the end of the data. It is then ignored: HandleHeader turns
      // S_FALSE into S_OK, and the footer is still awaited.
      return m_state == kSending ? HandleStopGet() : S_FALSE;
    case XferHeader_ListToSend:
      return m_state == kWaitListing ? HandleListToSend(h) : E_UNEXPECTED;
    case XferHeader_ListOkToSend:
      if (m_state != kListingAnnounced) return E_UNEXPECTED;
      m_state = kSendingListing;
      return m_engine->HandleFileOkToSend(h);
    case XferHeader_ListFooter:
      if (m_state != kListingAnnounced && m_state != kListingSent) return E_UNEXPECTED;
      return FinishCurrSend(FileXferResult_Done, (h.flags & XferFlag_KeepOpen) != 0);
    case XferHeader_FileWantToGet:
    case XferHeader_ListWantToGet:
      return m_state == kBetweenRequests && IsSharingServer() ? HandleRequest(h) : E_UNEXPECTED;
    case XferHeader_GetError:
      // An error in answer to a file request ends that request but keeps the sharing connection
      // for the next one.
      return m_state == kWaitAnnounce && m_sharing ? FinishSession(true) : E_UNEXPECTED;
    default:
      return E_UNEXPECTED;
  }
}

// Holds an announcement against the offer, takes over its count of files left, maps its name to a
// local path and leaves the rest to the engine. An announcement that does not match the offer
// fails before a path is mapped.
HRESULT TFileXferSession::HandleFileToSend(const SFileXferHeader& h) {
  // A file request learns its totals from the first announcement.
  if (m_type == FileXferType_GetFile && !m_requestAnnounced && h.totalFiles == h.filesLeft) {
    m_requestAnnounced = true;
    m_totalFiles = h.totalFiles;
    m_filesLeft = h.filesLeft;
    m_totalSize = h.totalSize;
  }
  // Only the 32 bits of the proposal may have been known: the header's 64-bit total
  // stands in for a 32-bit one.
  if (h.totalSize != m_totalSize && h.totalSize > 0xFFFFFFFFull && m_totalSize <= 0xFFFFFFFFull &&
      m_totalSize != 0xFFFFFFFFull)
    m_totalSize = h.totalSize;
  if (h.totalFiles != m_totalFiles || h.totalSize != m_totalSize ||
      (m_type == FileXferType_File && h.name.Compare(m_fileName.GetString()) != 0))
    return E_UNEXPECTED;
  // A file larger than the whole offer, or one without a name, is a lie.
  if (h.fileSize > m_totalSize || h.name.IsEmpty() || h.filesLeft == 0 ||
      h.filesLeft > m_totalFiles)
    return E_FAIL;
  // FinishCurrRecv knows the last file by this number: 3 files are announced with 3, 2 and 1 left.
  m_filesLeft = h.filesLeft;
  m_engine->SetCurrRecv(h);
  QUIB::TBstr local;
  // The pump turns this code into XferError_TargetUnwritable for the listeners.
  if (FAILED(MapLogicalSpec(h.name, &local))) return ZOLT_E_XFER_TARGET_UNWRITABLE;
  m_engine->SetLocalPath(local);
  return m_engine->HandleFileToSend();
}

// The receiver's flags come before the checksum: a file marked as present, skipped or stopped is
// not compared, since its data need not have been sent whole. Only a footer without these flags is
// checked against the engine's values.
HRESULT TFileXferSession::HandleFooter(const SFileXferHeader& h) {
  FileXferResult result = FileXferResult_Done;
  if (h.flags & XferFlag_AlreadyPresent)
    result = FileXferResult_AlreadyPresent;
  else if (h.flags & XferFlag_Skipped)
    result = FileXferResult_Skipped;
  else if (h.flags & XferFlag_Stopped)
    result = FileXferResult_Stopped;
  else if (!m_engine->FileFooterCheck(h))
    result = FileXferResult_ChecksumMismatch;
  // The receiver's count replaces the local one, so the last progress report shows what arrived.
  m_engine->SetCurrentBytes(h.bytesReceived);
  return FinishCurrSend(result, (h.flags & XferFlag_KeepOpen) != 0);
}

// Tells the receiver at which offset the sending stopped, by a data proposal of type Stop whose
// size field carries the offset. The session then leaves kSending, so OnEmpty sends no more, and
// waits for the receiver's footer.
HRESULT TFileXferSession::HandleStopGet() {
  KVET::CComPtr<IBuffer> data;
  const uint64_t done = m_engine->CurrentBytes();
  if (FAILED(CreateBuffer(&data)) ||
      FAILED(DumpFileXferServiceData(data, FileXferType_Stop, 0, done, QUIB::TBstr(), true)) ||
      FAILED(m_rendezvous->SendDataProposal(data, -1)))
    return E_FAIL;
  return FinishCurrSend2();
}

HRESULT TFileXferSession::OnDataProposal(IRendezvousSession*, IBuffer* data) {
  SFileXferServiceData stop;
  if (FAILED(ReadFileXferServiceData(data, stop)) || stop.type != FileXferType_Stop)
    return E_FAIL;
  // A stop offset that comes when no file is being received changes nothing.
  if (m_state != kReceiving || !m_engine) return S_FALSE;
  KVET::CComPtr<IFileXferSession> self(this);
  // The receiver learns here how far the data goes.
  const HRESULT hr = m_engine->HandleStopOffset(stop.size);
  if (FAILED(hr)) FailWith(hr);
  return S_OK;
}

// Works only with a peer that has announced XferFlag_CanStop. During reception the sender is asked
// to stop and answers with an offset through OnDataProposal; in other states the engine deals with
// the stop alone.
HRESULT TFileXferSession::StopRecv() {
  if (!m_engine) return E_UNEXPECTED;
  if (!m_peerCanStop) return E_FAIL;
  if (m_state == kReceiving) return SendHeader(XferHeader_StopGet, 0, m_engine->CurrentBytes());
  m_engine->StopRecv();
  return S_OK;
}

// Keeps the data flowing: whenever the spool has run empty in a sending state, the engine supplies
// the next part. The local references cover a reset during SendData.
HRESULT TFileXferSession::OnEmpty(IBufferSpool*) {
  if ((m_state != kSending && m_state != kSendingListing) || !m_engine) return S_OK;
  KVET::CComPtr<IFileXferSession> self(this);
  KVET::CComPtr<TFileXferSessionImpl> engine(m_engine);
  if (FAILED(engine->SendData())) ResetAndNotify(ErrorCategory_Rendezvous, 1, 0);
  return S_OK;
}

// Ends of files.

HRESULT TFileXferSession::ReportCollision(bool duringResume) {
  // The state is set before the listeners are called, so that one of them can call
  // ResolveFileCollision from inside the callback.
  m_state = duringResume ? kResumeCollision : kCollision;
  KVET::CComPtr<IFileXferSession> self(this);
  // Copies keep both names valid if a listener's answer changes the engine's own during the loop.
  const QUIB::TBstr logical = m_engine->LogicalName();
  const QUIB::TBstr local = m_engine->LocalPath();
  m_listeners.ForEach([&](IFileXferSessionListener* l) {
    l->OnFileCollision(this, logical.GetString(), local.GetString());
  });
  return S_OK;
}

// Takes the answer to OnFileCollision. Without write the file ends as skipped, and the sender
// learns it from the footer. With write the count restarts at 0, at a new path if one is given. A
// later failure goes to the listeners through FailWith, while the caller still gets S_OK.
HRESULT TFileXferSession::ResolveFileCollision(bool write, const char16_t* path) {
  if ((m_state != kCollision && m_state != kResumeCollision) || !m_engine) return E_UNEXPECTED;
  KVET::CComPtr<IFileXferSession> self(this);
  KVET::CComPtr<TFileXferSessionImpl> engine(m_engine);
  HRESULT hr = S_OK;
  if (!write) {
    hr = FinishCurrRecv(FileXferResult_Skipped, 0);
  } else {
    if (path && *path) engine->SetLocalPath(path);
    engine->SetCurrentBytes(0);
    hr = engine->StartCurrRecv2File(m_state == kResumeCollision);
  }
  if (FAILED(hr) && m_rendezvous) FailWith(hr);
  return S_OK;
}

// Ends the current file or listing on the receiving side. The footer goes out first, because it is
// built from the engine's current file, which ClearCurr empties further down.
HRESULT TFileXferSession::FinishCurrRecv(FileXferResult result, uint64_t bytes) {
  const bool listing = m_type == FileXferType_GetListing;
  const uint8_t flags = FooterFlags(result) | (m_sharing ? XferFlag_KeepOpen : 0);
  HRESULT hr = SendHeader(listing ? XferHeader_ListFooter : XferHeader_FileFooter, flags, bytes);
  if (FAILED(hr)) return hr;
  if (listing) TakeListing();
  // A file that ended other than stopped or skipped is no longer this client's to resume.
  if (!listing && m_engine && result != FileXferResult_Stopped && result != FileXferResult_Skipped)
    TPartialFiles::Forget(m_engine->LocalPath());
  FireProgress();
  FireComplete(result);
  // A listener may have closed the session in the two calls above, which releases the engine.
  if (!m_engine) return S_OK;
  m_completed += m_engine->FileSize();
  m_engine->ClearCurr();
  // Fewer than 2 left means that this was the last announced file. A stop ends the whole transfer,
  // not just the file.
  if (result == FileXferResult_Stopped || m_filesLeft < 2) return FinishSession(m_sharing);
  m_state = kWaitAnnounce;
  return S_OK;
}

// Marks the data as sent and closes the engine's sending part; the file counts as ended only when
// the peer's footer arrives.
HRESULT TFileXferSession::FinishCurrSend2() {
  if (m_state == kSending) m_state = kAllSent;
  if (m_state == kSendingListing) m_state = kListingSent;
  if (m_engine) m_engine->FinishCurrSend2();
  return S_OK;
}

// Ends the current file or listing on the sending side once its footer has come, then announces
// the next name. keep is the receiver's wish to leave the connection open.
HRESULT TFileXferSession::FinishCurrSend(FileXferResult result, bool keep) {
  if (m_engine) m_engine->FinishCurrSend2();
  DropListingFile();
  FireProgress();
  FireComplete(result);
  if (!m_engine) return S_OK;
  m_completed += m_engine->FileSize();
  m_engine->ClearCurr();
  const int32_t before = m_filesLeft--;
  // With 3 names and 3 files left before this one ended, the next index is 3 - 3 + 1 = 1; with 2
  // left it is 2.
  const size_t next = m_names.size() - static_cast<size_t>(before) + 1;
  if (before <= 1 || result == FileXferResult_Stopped || next >= m_names.size())
    return FinishSession(keep);
  m_nextLogical = m_names[next];
  m_nextLocal.Empty();
  return StartCurrSend();
}

// Ends a transfer or a single sharing request. The fields are cleared before the listeners hear of
// it, so that one of them can start the next request in its callback without losing what it sets.
HRESULT TFileXferSession::FinishSession(bool keep) {
  KVET::CComPtr<IFileXferSession> self(this);
  m_state = kBetweenRequests;
  ClearSession();
  m_listeners.ForEach([&](IFileXferSessionListener* l) { l->OnSessionComplete(this, keep); });
  // Without keep the connection closes with no error, as a normal end.
  if (!keep) ResetAndNotify(nullptr);
  return S_OK;
}

// Clears what belongs to one request. The connection, the engine, m_peerCanStop and m_stats stay:
// the next request needs the first three, and SendStats the last.
void TFileXferSession::ClearSession() {
  m_type = 0;
  m_fileName.Empty();
  m_totalFiles = m_filesLeft = 0;
  m_totalSize = m_completed = m_transferred = 0;
  m_startTime = 0;
  m_localPath.Empty();
  m_names.clear();
  m_entriesListed = 0;
  m_requestAnnounced = false;
}

// Listeners.

void TFileXferSession::FireProgress() {
  if (!m_engine) return;
  FileXferProgress p;
  p.fileIndex = m_totalFiles - m_filesLeft;
  p.totalFiles = m_totalFiles;
  p.fileBytes = m_engine->CurrentBytes();
  p.fileSize = m_engine->GetCurrWantedSize();
  p.totalBytes = m_completed + p.fileBytes;
  p.totalSize = m_totalSize;
  const QUIB::TBstr logical = m_engine->LogicalName();
  const char16_t* local = ListenerPath();
  m_listeners.ForEach([&](IFileXferSessionListener* l) {
    l->OnFileProgress(this, logical.GetString(), local, &p);
  });
}

void TFileXferSession::FireComplete(FileXferResult result) {
  if (!m_engine) return;
  const QUIB::TBstr logical = m_engine->LogicalName();
  const char16_t* local = ListenerPath();
  m_listeners.ForEach([&](IFileXferSessionListener* l) {
    l->OnFileComplete(this, logical.GetString(), local, result);
  });
}

void TFileXferSession::FireState(RendezvousState state, IError* error) {
  m_listeners.ForEach([&](IFileXferSessionListener* l) { l->OnStateChange(this, state, error); });
}

// Reset.

void TFileXferSession::ResetAndNotify(int32_t category, int32_t code, int32_t subcode) {
  // A code of 0 leaves the error null, which listeners see as a normal close.
  KVET::CComPtr<IError> error;
  if (code != 0)
    KemoMakeError(static_cast<ErrorCategory>(category), code, subcode, nullptr, &error);
  ResetAndNotify(error);
}

// The way a connection ends while listeners are still to be told. The first Reset closes the
// rendezvous session but keeps it, because SendStats still reads its figures; the second releases
// it. Without a rendezvous session there is nothing left to end, so a late call returns at once.
void TFileXferSession::ResetAndNotify(IError* error) {
  KVET::CComPtr<IFileXferSession> self(this);
  if (!m_rendezvous) return;
  Reset(true);
  m_state = kIdle;
  FireState(RendezvousState_Closed, error);
  SendStats();
  Reset(false);
}

// Takes down the timer, engine, spool, streams and listing file, then either closes the rendezvous
// session and keeps it, or just releases it. Parts already gone are skipped, so the second call of
// a pair does only what is left.
void TFileXferSession::Reset(bool keepRendezvousSession) {
  if (m_timer) {
    m_timer->Stop();
    m_timer->SetOwner(nullptr);
    m_timer.Release();
  }
  if (m_engine) {
    m_engine->ClearCurr();
    // The engine may outlive this call through a local reference in the pump, so its tie to the
    // session is cut before the release.
    m_engine->Detach();
    m_engine.Release();
  }
  if (m_spool) {
    m_spool->SetOwner(nullptr);
    m_spool.Release();
  }
  if (m_input) {
    m_input->SetOwner(nullptr, nullptr);
    m_input.Release();
  }
  m_receive.clear();
  DropListingFile();
  if (m_rendezvous) {
    if (keepRendezvousSession) {
      // The owner goes before Close, so that this close does not come back through OnStateChange
      // as a second end.
      m_rendezvous->SetOwner(nullptr);
      m_rendezvous->Close();
    } else {
      m_rendezvous.Release();
    }
  }
}

void TFileXferSession::SendStats() {
  // A sharing connection reports through the sharing agent, a plain transfer through the file
  // transfer agent; without the matching one there is nobody to report to.
  if (!m_rendezvous || (m_sharing ? !m_sharingAgent : !m_agent)) return;
  KVET::CComPtr<IBuffer> record;
  // The leading 16-bit field holds 0 for now, since the record's length is known only at the end.
  if (FAILED(CreateBuffer(&record)) || FAILED(record->PutU16(0))) return;
  bool dumped = false;
  m_rendezvous->DumpStats(record, &dumped);
  // Sharing sessions report the connection alone: their requests vary.
  if (!m_sharing) {
    // A plain transfer adds 20 bytes: four 32-bit fields and the 4 extension bytes. Of the size
    // the low 32 bits are written.
    record->PutU32(m_stats.folder);
    record->PutU32(m_stats.files);
    record->PutU32(0);
    record->PutU32(static_cast<uint32_t>(m_stats.size));
    record->PutBlock(4, m_stats.extension);
  }
  int32_t total = 0;
  record->GetTotalBytes(&total);
  // The total byte count now replaces the 0 at the record's start.
  record->PutU16AtPosition(0, static_cast<uint16_t>(total));
  if (m_sharing)
    m_sharingAgent->SendStats(record, dumped);
  else
    m_agent->SendStats(record, dumped);
}

}  // namespace ZOLT
