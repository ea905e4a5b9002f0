// The file-sharing roles of TFileXferSession: the server that answers a requester's
// listing and file requests, and the requester that asks for them, over a connection
// that stays open between requests.
#include "core/component/com_ptr.h"
#include "core/net/kemo.h"
#include "core/peer/filexfer/file_xfer_session.h"
#include "core/peer/rendezvous_helpers.h"
#include "runtime/alloc_string.h"
#include "runtime/file.h"
#include "runtime/file_info.h"

namespace ZOLT {

namespace {

// The service data of a request asks for a binary listing in the file-count field and
// for one-level entries in bit 0 of the size field.
constexpr uint16_t kAskBinaryListing = 2;
// Only bit 0 is tested, so a size field of 3 still asks for one level and 2 does not.
constexpr uint64_t kAskOneLevel = 1;
constexpr char16_t kLogicalSeparator[] = u"/";

}  // namespace

// Takes over the rendezvous for either role; the direction decides whether this side serves or
// asks. The checks come before the first assignment, so a refused call leaves the session as it
// was. One session can be taken only while m_rendezvous is empty, and a session without a sharing
// side cannot take one.
HRESULT TFileXferSession::TakeSharingSession(IFileSharingAgentInternal* agent,
                                             IRendezvousSession* session, int32_t direction) {
  if (!agent || !session) return E_POINTER;
  if (m_rendezvous || !m_sharingSide) return E_UNEXPECTED;
  m_sharingAgent = agent;
  m_sharing = true;
  m_direction = direction;
  m_rendezvous = session;
  return session->SetOwner(this);
}

// Opens the requester's side and sends the proposal. Once the session is taken, each step runs
// only while hr still holds success, so a failure falls through to the single exit that resets.
// The totals start as one file of 0 bytes because the size is not known until the peer announces
// it.
HRESULT TFileXferSession::InitGet(IFileSharingAgentInternal* agent, IRendezvousSession* session,
                                  const char16_t* logical, const char16_t* local, bool listing,
                                  int32_t proposalTimeout) {
  HRESULT hr = TakeSharingSession(agent, session, kReceives);
  if (FAILED(hr)) return hr;
  m_type = listing ? FileXferType_GetListing : FileXferType_GetFile;
  m_totalFiles = m_filesLeft = 1;
  m_totalSize = 0;
  m_fileName = logical ? logical : u"";
  m_localPath = local ? local : u"";
  KVET::CComPtr<IBuffer> data;
  // DownloadPathOf asks m_sharingAgent for the folder, so it can run only after TakeSharingSession
  // has set it. A listing needs no path here: HandleListToSend picks a temporary file for it.
  if (!listing && m_localPath.IsEmpty()) hr = DownloadPathOf(m_fileName, &m_localPath);
  if (SUCCEEDED(hr) && FAILED(CreateBuffer(&data))) hr = E_FAIL;
  if (SUCCEEDED(hr))
    hr = DumpFileXferServiceData(data, m_type, kAskBinaryListing, kAskOneLevel, m_fileName,
                                 false);
  if (SUCCEEDED(hr)) hr = m_rendezvous->Start(data, proposalTimeout);
  if (FAILED(hr)) {
    Reset(false);
    return hr;
  }
  m_stats.Init(m_type, 1, 0, m_fileName);
  return hr;
}

// Sets up the serving side from the requester's proposal. The service data is parsed before the
// session is taken, so an unreadable proposal changes nothing.
HRESULT TFileXferSession::InitPut(IFileSharingAgentInternal* agent, IRendezvousSession* session,
                                  IBuffer* serviceData) {
  SFileXferServiceData data;
  if (FAILED(ReadFileXferServiceData(serviceData, data))) return E_FAIL;
  const HRESULT hr = TakeSharingSession(agent, session, kSends);
  if (FAILED(hr)) return hr;
  m_fileName = CanonicalizeLogicalSpec(data.name);
  m_type = data.type;
  m_totalFiles = m_filesLeft = 1;
  m_totalSize = 0;
  // Both listing choices are kept for the life of the connection: HandleRequest does not set them
  // again, so later listings are built the way the first proposal asked. Any nonzero count selects
  // a binary listing, not just the 2 that InitGet writes.
  m_oneLevel = (data.size32 & kAskOneLevel) != 0;
  m_binaryListing = data.fileCount != 0;
  m_stats.Init(m_type, 1, 0, m_fileName);
  return S_OK;
}

// Builds the listing before accepting, so that a folder that cannot be listed or is denied is
// still answered with a rejection. A proposal for a file passes the state check but is rejected as
// well.
HRESULT TFileXferSession::AcceptGet() {
  if (m_state != kIdle || !m_rendezvous || m_engine || !IsSharingServer() ||
      (m_type != FileXferType_GetFile && m_type != FileXferType_GetListing))
    return E_UNEXPECTED;
  // Files are asked for over the open connection; a proposal starts with a listing.
  if (m_type == FileXferType_GetFile || FAILED(InitListSend(m_fileName))) {
    m_rendezvous->Reject(RejectReason_SharingRefused);
    return E_FAIL;
  }
  return m_rendezvous->Accept(nullptr);
}

// Allows everything when this side is not serving or no hook is set. Whatever failure the hook
// returns becomes E_ACCESSDENIED, the one code InitListSend passes on unchanged.
HRESULT TFileXferSession::CheckAccess(const QUIB::TBstr& logical, const QUIB::TBstr& local) {
  if (!IsSharingServer() || !m_hook) return S_OK;
  const HRESULT hr = m_hook->OnAccessCheck(this, logical.GetString(), local.GetString());
  return FAILED(hr) ? E_ACCESSDENIED : S_OK;
}

// Prepares a listing as a transfer of one file: the temporary file is the local side and the
// requested folder is the logical name. The previous listing file is dropped first, because
// m_listingFile remembers only one name and the older file would otherwise stay on disk.
HRESULT TFileXferSession::InitListSend(const QUIB::TBstr& logical) {
  TAccess access(*this);
  SXferListing listing;
  DropListingFile();
  const HRESULT hr = m_sharingSide->BuildListing(m_sharingAgent, logical, m_binaryListing,
                                                 m_oneLevel, access, listing);
  if (FAILED(hr)) return hr == E_ACCESSDENIED ? hr : E_FAIL;
  m_listingFile = listing.file;
  m_totalFiles = m_filesLeft = 1;
  m_totalSize = listing.bytes;
  m_entriesListed = listing.entriesListed;
  m_nextLogical = logical;
  m_nextLocal = listing.file;
  return S_OK;
}

// Maps the requested name, asks for access with both names, and only then reads the file's
// attributes. A link or a special file is refused even when access was granted; the overload
// taking the info finishes the setup.
HRESULT TFileXferSession::InitFileSend(const QUIB::TBstr& logical) {
  QUIB::TBstr local;
  if (FAILED(MapLogicalSpec(logical, &local)) || local.IsEmpty()) return E_FAIL;
  if (FAILED(CheckAccess(logical, local))) return E_ACCESSDENIED;
  QUIB::TFileInfo info;
  if (!QUIB::TFile::GetInfo(local.GetString(), info) ||
      (info.attributes & (QUIB::TFileInfo::kAttrLink | QUIB::TFileInfo::kAttrSpecial)) != 0)
    return E_FAIL;
  return InitFileSend(logical, info);
}

// Answers one request on the open connection. A refusal is not an error of the connection: the
// result is then that of sending the error header, so S_OK can also mean that the request was
// turned down.
HRESULT TFileXferSession::HandleRequest(const SFileXferHeader& h) {
  const bool listing = h.type == XferHeader_ListWantToGet;
  m_type = listing ? FileXferType_GetListing : FileXferType_GetFile;
  m_fileName = h.name;
  HRESULT hr = listing ? InitListSend(m_fileName) : InitFileSend(m_fileName);
  if (SUCCEEDED(hr)) hr = StartSession();
  if (SUCCEEDED(hr)) return S_OK;
  return RefuseRequest();
}

// Returns the session to waiting for the next request. The engine's current file is cleared before
// the header goes out, since outgoing headers are filled from it. The state changes even if
// sending fails; the caller learns of that from the result.
HRESULT TFileXferSession::RefuseRequest() {
  DropListingFile();
  ClearSession();
  m_engine->ClearCurr();
  const HRESULT hr = SendHeader(XferHeader_GetError, 0, 0);
  m_state = kBetweenRequests;
  return hr;
}

HRESULT TFileXferSession::HandleListToSend(const SFileXferHeader& h) {
  // A listing is loaded whole once received: one above the limit is refused before
  // any of it is stored.
  if (h.fileSize > static_cast<uint64_t>(kMaxListingBytes)) return E_FAIL;
  m_totalSize = h.fileSize;
  m_filesLeft = 1;
  m_engine->SetCurrRecv(h);
  m_listingRoot = h.name;
  SplitLogicalPath(h.name, &m_listingRoot, nullptr);
  DropListingFile();
  m_listingFile = QUIB::TFile::CreateTempFileSpec();
  if (m_listingFile.IsEmpty()) return E_ACCESSDENIED;
  // The path must be set before StartCurrRecv2List, which opens the engine's local path for
  // writing the listing.
  m_engine->SetLocalPath(m_listingFile);
  return m_engine->StartCurrRecv2List();
}

// Loads the received file and hands it to the tree under the folder it was asked for. A file that
// cannot be loaded adds nothing, and the temporary file is removed in both cases.
void TFileXferSession::TakeListing() {
  KVET::CComPtr<IBuffer> listing;
  if (SUCCEEDED(KemoLoadBuffer(m_listingFile.GetString(), &listing)) && listing)
    m_sharingSide->AddListing(m_listingRoot, listing);
  DropListingFile();
}

// An empty name means there is no file, so repeated calls do nothing.
void TFileXferSession::DropListingFile() {
  if (m_listingFile.IsEmpty()) return;
  QUIB::TFile::Remove(m_listingFile.GetString());
  m_listingFile.Empty();
}

// Listings give null, which keeps the temporary file's name from the listener. For a file the
// pointer belongs to the engine's path, so it must not be kept past a change of that path.
const char16_t* TFileXferSession::ListenerPath() const {
  return m_type == FileXferType_GetListing ? nullptr : m_engine->LocalPath().GetString();
}

// Builds the default target from the download folder and the last part of the logical name, so a
// file from "docs/a.txt" lands as "a.txt" and the peer's folders are not recreated.
HRESULT TFileXferSession::DownloadPathOf(const QUIB::TBstr& logical, QUIB::TBstr* local) const {
  char16_t* download = nullptr;
  if (m_sharingAgent) m_sharingAgent->GetDownloadDirectory(&download);
  const QUIB::TBstr root(download ? download : u"");
  QuibFreeString(download);
  // A trailing separator is removed first; otherwise the leaf of such a name would be empty.
  const QUIB::TBstr physical =
      QUIB::TFile::RemoveTrailingSeparator(LogicalToPhysicalPath(logical).GetString());
  const QUIB::TBstr leaf = QUIB::TFile::FileNameFromFullSpec(physical.GetString());
  // The name comes from the peer's listing: it must stay a plain name under the folder.
  if (root.IsEmpty()) return E_FAIL;
  if (SUCCEEDED(ResolvePeerPath(root, leaf, false, local))) return S_OK;
  return ResolvePeerPath(root, leaf, true, local);
}

// Asks for another listing on a connection that is between requests. A null name becomes the empty
// path, which stands for the list of shares.
HRESULT TFileXferSession::RequestListing(const char16_t* logical) {
  if (m_state != kBetweenRequests || !m_engine || !m_sharing || m_direction != kReceives)
    return E_UNEXPECTED;
  const QUIB::TBstr path(logical ? logical : u"");
  m_engine->SetCurrSend(path, QUIB::TBstr());
  const HRESULT hr = SendHeader(XferHeader_ListWantToGet, 0, 0);
  // The path was set as the current file only to fill this one header, so it is cleared before the
  // result is looked at. The session's own fields change only after the header has gone out.
  m_engine->ClearCurr();
  if (FAILED(hr)) return hr;
  m_type = FileXferType_GetListing;
  m_totalFiles = m_filesLeft = 1;
  m_fileName = path;
  return StartSession();
}

HRESULT TFileXferSession::RequestFile(const char16_t* logical, const char16_t* local) {
  if (m_state != kBetweenRequests || !m_engine || !m_sharing || m_direction != kReceives)
    return E_UNEXPECTED;
  if (!logical || !*logical) return E_INVALIDARG;
  const QUIB::TBstr path(logical);
  // A name from a listing may be no name at all ("..", "."): such a request would
  // climb out of where it belongs, and the server ends a connection that sends one.
  QUIB::TBstr leaf(path);
  SplitLogicalPath(path, nullptr, &leaf);
  if (leaf.IsEmpty() || leaf.Compare(u".") == 0 || leaf.Compare(u"..") == 0 ||
      !IsSafeLogicalPath(path))
    return E_FAIL;
  // The target is settled before anything is sent, so a name with no usable local path costs no
  // request.
  QUIB::TBstr target(local ? local : u"");
  if (target.IsEmpty() && FAILED(DownloadPathOf(path, &target))) return E_FAIL;
  QUIB::TBstr sent;
  // Only the name on the wire gets the separator; m_fileName and the target keep the name as the
  // caller gave it.
  if (m_sharingSide->NeedLeadingSeparator()) sent = kLogicalSeparator;
  if (!sent.TryAppend(path)) return E_OUTOFMEMORY;
  m_engine->SetCurrSend(sent, QUIB::TBstr());
  const HRESULT hr = SendHeader(XferHeader_FileWantToGet, 0, 0);
  m_engine->ClearCurr();
  if (FAILED(hr)) return hr;
  m_type = FileXferType_GetFile;
  m_totalFiles = m_filesLeft = 1;
  m_totalSize = 0;
  m_fileName = path;
  m_localPath = target;
  return StartSession();
}

// A null folder is read as the empty path, here and in GetEntry.
HRESULT TFileXferSession::GetNumEntries(const char16_t* folder, int32_t* out) {
  if (!out) return E_POINTER;
  if (!m_sharingSide) return E_UNEXPECTED;
  return m_sharingSide->GetNumEntries(QUIB::TBstr(folder ? folder : u""), out);
}

HRESULT TFileXferSession::GetEntry(const char16_t* folder, int32_t index, char16_t** name,
                                   FileXferEntryInfo* info) {
  if (!m_sharingSide) return E_UNEXPECTED;
  return m_sharingSide->GetEntry(QUIB::TBstr(folder ? folder : u""), index, name, info);
}

}  // namespace ZOLT
