/*
 * Turns errors into report codes, packs the statistics of one attempt into a fixed record, reads
 * tickets, compares addresses for NAT and converts file names between their forms.
 * XferToLogicalPath followed by LogicalToPhysicalPath takes a wire name to platform separators,
 * the form ResolvePeerPath joins to a root step by step. The functions keep no state between
 * calls; the path converters return new strings and leave their arguments alone.
 */
#include "core/peer/rendezvous_helpers.h"

#include <string_view>
#include <utility>

#include "core/component/com_ptr.h"
#include "interfaces/net_socket.h"
#include "runtime/alloc_string.h"
#include "runtime/file.h"
#include "runtime/file_info.h"
#include "runtime/inet.h"
#include "runtime/thread.h"

namespace ZOLT {
namespace {

// Open-result codes of KEMO errors and of the other outcomes.
constexpr int32_t kKemoCode4 = 4;
constexpr int32_t kKemoCode9 = 9;
constexpr int32_t kKemoCode31 = 31;
constexpr int32_t kRendezvousRejected = 4;
constexpr int32_t kRendezvousCancelled = 5;
constexpr int32_t kRendezvousUnexpectedClose = 20;
constexpr int32_t kOpenOther = 1;
constexpr int32_t kOpenCancelled = 10;
constexpr int32_t kOpenSocket = 30;
constexpr int32_t kCloseOther = 1;
constexpr int32_t kCloseUnexpected = 10;
constexpr int32_t kCloseHostClosed = 11;

constexpr char16_t kSeparator = u'/';
constexpr char16_t kXferSeparator = u'\x01';

// FieldsOf does not check the getters' results, so these defaults are what remains of a field that
// a getter did not write.
struct SErrorFields {
  ErrorCategory category = ErrorCategory_None;
  int32_t code = 0;
  int32_t subcode = 0;
};

SErrorFields FieldsOf(IError* error) {
  SErrorFields fields;
  error->GetCategory(&fields.category);
  error->GetCode(&fields.code);
  error->GetSubcode(&fields.subcode);
  return fields;
}

// The result codes produced in this file run from 0 to 30, so 0xFF cannot be mistaken for one of
// them.
uint8_t ResultByte(int32_t result) {
  return result == SRendezvousSessionStats::kNotSet ? 0xFF : static_cast<uint8_t>(result);
}

void ReplaceUnit(QUIB::TBstr& text, char16_t from, char16_t to) {
  for (int i = 0; i < text.GetLength(); ++i) {
    if (text.GetAt(i) == from) text.SetAt(i, to);
  }
}

QUIB::TBstr WithoutLeadingSeparators(const QUIB::TBstr& path) {
  int first = 0;
  while (first < path.GetLength() && path.GetAt(first) == kSeparator) ++first;
  return path.Mid(first);
}

// Removes the ".." component at p with the component before it; returns the position
// to continue from, or -1 when the path climbs above its start.
int FoldParentStep(QUIB::TBstr& s, int p) {
  // p is the first dot of a ".." step, so it is 0 or follows a separator. At 0, or at 1 after a
  // leading '/', there is no earlier component to remove.
  if (p <= 1) return -1;
  // Starts on the last character of the component before: in "a/b/../c" p is 4 and start is 2. The
  // scan stops at the '/' at 1, five characters from 2 go, and "a/c" is left with 1 returned.
  int start = p - 2;
  while (start >= 0 && s.GetAt(start) != kSeparator) --start;
  ++start;
  // A ".." at the very end has no separator after it, so the end is held to the length.
  const int end = p + 3 < s.GetLength() ? p + 3 : s.GetLength();
  s.Delete(start, end - start);
  return start > 0 ? start - 1 : 0;
}

}  // namespace

// --- Statistics --------------------------------------------------------------------

uint32_t SRendezvousSessionStats::Duration(uint32_t start, uint32_t end, uint32_t now) {
  // An unset end is 0 and so lies below a set start: start 1000, end 0 and now 1500 give 500.
  return end >= start ? end - start : now - start;
}

HRESULT SRendezvousSessionStats::Dump(IBuffer* buffer) const {
  if (!buffer) return E_POINTER;
  // Read once, so that intervals still running are all measured to the same instant.
  const uint32_t now = QuibGetMilliseconds();
  // The buffer may already hold data, so the place of the length field is remembered for patching
  // at the end.
  int32_t begin = 0;
  buffer->GetPosition(&begin);
  const uint8_t bytes[10] = {static_cast<uint8_t>(originator), static_cast<uint8_t>(mode),
                             static_cast<uint8_t>(sequence), static_cast<uint8_t>(connectionKind),
                             ResultByte(openResult),           ResultByte(closeResult),
                             static_cast<uint8_t>(version),    static_cast<uint8_t>(secure),
                             static_cast<uint8_t>(streams),    0};
  // The sizes add up to kDumpBytes: 2 for the length, 10 bytes, three times 4 for the durations
  // and 2 for the flags make 26. The length counts its own field too. A field added here has to be
  // added to that constant.
  if (FAILED(buffer->PutU16(0)) || FAILED(buffer->PutBlock(10, bytes)) ||
      FAILED(buffer->PutU32(Duration(proposalReceived, accept, now))) ||
      FAILED(buffer->PutU32(Duration(connectStart, connectEstablished, now))) ||
      FAILED(buffer->PutU32(Duration(connected, closed, now))) ||
      FAILED(buffer->PutU16(static_cast<uint16_t>(proposerFlags)))) {
    return E_FAIL;
  }
  return SUCCEEDED(buffer->PutU16AtPosition(begin, kDumpBytes)) ? S_OK : E_FAIL;
}

int32_t SRendezvousSessionStats::RejectCodeOf(RejectReason reason) {
  switch (reason) {
    case 0: return 21;
    case 1: return 25;
    case 4: return 30;
    case 5: return 23;
    case 6: return 24;
    default: return 1;
  }
}

int32_t SRendezvousSessionStats::OpenResultOf(IError* error) {
  if (!error) return 0;
  const SErrorFields f = FieldsOf(error);
  // The category is looked at first because code numbers repeat between categories: 4 gives 20 as
  // a KEMO error, but as a rendezvous error it is a rejection.
  switch (f.category) {
    case ErrorCategory_Kemo:
      return f.code == kKemoCode4 ? 20 : f.code == kKemoCode9 ? 21 : f.code == kKemoCode31 ? 22
                                                                                         : kOpenOther;
    case ErrorCategory_Socket:
      return kOpenSocket;
    case ErrorCategory_Rendezvous:
      // The code only says that the peer rejected; the reason is in the subcode. Subcode 5, for
      // example, is recorded as 23.
      if (f.code == kRendezvousRejected) return RejectCodeOf(f.subcode);
      return f.code == kRendezvousCancelled ? kOpenCancelled : kOpenOther;
    default:
      return kOpenOther;
  }
}

int32_t SRendezvousSessionStats::CloseResultOf(IError* error) {
  if (!error) return 0;
  const SErrorFields f = FieldsOf(error);
  // Only HostClosed is singled out among socket errors here. Others end as 1, while OpenResultOf
  // gives 30 for the whole category.
  if (f.category == ErrorCategory_Socket && f.code == SocketStatus_HostClosed) {
    return kCloseHostClosed;
  }
  if (f.category == ErrorCategory_Rendezvous && f.code == kRendezvousUnexpectedClose) {
    return kCloseUnexpected;
  }
  return kCloseOther;
}

// --- Tickets and NAT ---------------------------------------------------------------

HRESULT ParseTicket(ITicket* ticket, char16_t** host, int32_t* port, char16_t** cookieText,
                    ITlvBlock** tlvs) {
  if (!host && !port && !cookieText && !tlvs) return S_OK;
  if (!ticket) return E_POINTER;
  HRESULT hr = S_OK;
  // Outputs are filled in the order host, port, cookie, TLV block. A later failure does not take
  // back earlier ones, so the caller may hold a host string although the call failed.
  if (host && FAILED(hr = ticket->GetHost(host))) return hr;
  if (port && FAILED(hr = ticket->GetPort(port))) return hr;
  if (cookieText) {
    KVET::CComPtr<IBuffer> cookie;
    int32_t size = 0;
    // The cursor is put at the start first, so the whole cookie is read wherever the cursor stood.
    if (FAILED(hr = ticket->GetCookie(&cookie)) || FAILED(hr = cookie->SetPosition(0)) ||
        FAILED(hr = cookie->GetTotalBytes(&size)) ||
        FAILED(hr = cookie->GetUtf8StringData(size, cookieText))) {
      return hr;
    }
  }
  if (tlvs && FAILED(hr = ticket->GetTlvBlock(tlvs))) return hr;
  return S_OK;
}

HRESULT IsAddressNated(const QUIB::TBstr& a, const QUIB::TBstr& b) {
  // S_FALSE is left for one case, two equal addresses that are routable. It passes SUCCEEDED, so
  // callers have to compare with S_OK; the same goes for IsSameNat.
  return b.Compare(a.GetString()) != 0 || QuibInetIsNonroutable(b.GetString()) ? S_OK : S_FALSE;
}

HRESULT IsSameNat(const QUIB::TBstr& a, const QUIB::TBstr& b) {
  if (a.Compare(b.GetString()) == 0) return S_OK;
  // Two different private addresses count as the same NAT, since the addresses alone cannot tell
  // one private network from another.
  return QuibInetIsNonroutable(a.GetString()) && QuibInetIsNonroutable(b.GetString()) ? S_OK
                                                                                     : S_FALSE;
}

// --- Logical paths -----------------------------------------------------------------

QUIB::TBstr CanonicalizeLogicalSpec(const QUIB::TBstr& spec) {
  QUIB::TBstr s(spec);
  // Repeated until nothing is replaced, because one pass over a longer run of separators can leave
  // a new pair. FoldParentStep relies on there being no empty component.
  while (s.Replace(u"//", u"/") > 0) {
  }
  int p = 0;
  // Deletions can leave p at the end of the text, so the length is tested before each search.
  while (p < s.GetLength() && (p = s.Find(u'.', p)) >= 0) {
    const int length = s.GetLength();
    // A dot begins a step only at the start or after a separator; the one in "file.txt" is part of
    // a name.
    if (p != 0 && s.GetAt(p - 1) != kSeparator) {
      ++p;
      continue;
    }
    const char16_t next = p + 1 < length ? s.GetAt(p + 1) : 0;
    if (next == 0 || next == kSeparator) {
      // The separator goes with the dot, so "a/./b" becomes "a/b"; a final dot goes alone. p
      // stays, as the following text has moved to it.
      s.Delete(p, next == 0 ? 1 : 2);
      continue;
    }
    const char16_t after = p + 2 < length ? s.GetAt(p + 2) : 0;
    // Only a step of exactly two dots folds. Names such as "..a" or "..." are kept.
    if (next == u'.' && (after == 0 || after == kSeparator)) {
      p = FoldParentStep(s, p);
      // The empty result is not only a mark of failure: "a/.." folds to the empty path as well.
      if (p < 0) return QUIB::TBstr();
      continue;
    }
    ++p;
  }
  return s;
}

QUIB::TBstr XferToLogicalPath(const QUIB::TBstr& xfer) {
  QUIB::TBstr path(xfer);
  // The order matters: real '/' characters have to be gone before 0x01 turns into '/', or the new
  // separators would become '_' too. With 0x01 between a and "b/c" the result is "a/b_c".
  ReplaceUnit(path, kSeparator, u'_');
  ReplaceUnit(path, QUIB::TFile::kDirectorySeparator, u'_');
  ReplaceUnit(path, kXferSeparator, kSeparator);
  return WithoutLeadingSeparators(CanonicalizeLogicalSpec(path));
}

// Not a full inverse of XferToLogicalPath: a '_' that replaced a '/' there stays '_'.
QUIB::TBstr LogicalToXferPath(const QUIB::TBstr& logical) {
  QUIB::TBstr path(logical);
  ReplaceUnit(path, kSeparator, kXferSeparator);
  return path;
}

QUIB::TBstr LogicalToPhysicalPath(const QUIB::TBstr& logical) {
  QUIB::TBstr path = WithoutLeadingSeparators(logical);
  ReplaceUnit(path, kSeparator, QUIB::TFile::kDirectorySeparator);
  return QUIB::TFile::CanonicalizeSpec(path.GetString());
}

// Only swaps separators; a leading one and any dot steps remain.
QUIB::TBstr PhysicalToLogicalPath(const QUIB::TBstr& physical) {
  QUIB::TBstr path(physical);
  ReplaceUnit(path, QUIB::TFile::kDirectorySeparator, kSeparator);
  return path;
}

QUIB::TBstr AddTrailingLogicalSeparator(const QUIB::TBstr& path) {
  QUIB::TBstr out(path);
  // An empty path stays empty, since a separator added to it would make it "/".
  if (!out.IsEmpty() && out.GetAt(out.GetLength() - 1) != kSeparator) out.Insert(out.GetLength(), kSeparator);
  return out;
}

QUIB::TBstr RemoveTrailingLogicalSeparator(const QUIB::TBstr& path) {
  QUIB::TBstr out(path);
  return out.TrimRight(kSeparator);
}

void SplitLogicalPath(const QUIB::TBstr& path, QUIB::TBstr* directory, QUIB::TBstr* name) {
  const int last = path.ReverseFind(kSeparator);
  if (last < 0) {
    if (name) *name = path;
    return;
  }
  // The directory keeps its separator: "a/b/c.txt" splits into "a/b/" and "c.txt", so joining the
  // two gives the path back.
  if (name) *name = path.Mid(last + 1);
  if (directory) *directory = path.Left(last + 1);
}

bool IsSafeLogicalPath(const QUIB::TBstr& path) {
  // On the characters themselves: a copy that failed would read as a path without a step up.
  const std::u16string_view text(path.GetString(), static_cast<size_t>(path.GetLength()));
  // The tests cover ".." alone, first, last and in the middle. They match whole steps, so "a..b"
  // passes.
  return text != u".." && !text.starts_with(u"../") && !text.ends_with(u"/..") &&
         text.find(u"/../") == std::u16string_view::npos;
}

namespace {

// How an existing step below the root may look: 0 fine, E_FAIL refused.
HRESULT CheckExistingStep(const QUIB::TFileInfo& info, bool last, bool leafIsFolder) {
  const uint32_t a = info.attributes;
  // Refused at inner steps and at the leaf alike, because following a link could lead out of the
  // root.
  if ((a & (QUIB::TFileInfo::kAttrLink | QUIB::TFileInfo::kAttrSpecial)) != 0) return E_FAIL;
  const bool folder = (a & QUIB::TFileInfo::kAttrDirectory) != 0;
  if (!last) return folder ? S_OK : E_FAIL;
  return folder == leafIsFolder ? S_OK : E_FAIL;
}

}  // namespace

HRESULT ResolvePeerPath(const QUIB::TBstr& root, const QUIB::TBstr& relative, bool leafIsFolder,
                        QUIB::TBstr* out) {
  if (!out) return E_POINTER;
  // Emptied first, so a refused path leaves no earlier value behind.
  out->Empty();
  const char16_t separator = QUIB::TFile::kDirectorySeparator;
  if (relative.IsEmpty() || relative.GetAt(0) == separator ||
      relative.GetAt(relative.GetLength() - 1) == separator ||
      !QUIB::TFile::SafeToConvert(relative.GetString()))
    return E_FAIL;
  // A root or step that cannot be copied ends the walk: a shorter path would leave the root.
  QUIB::TBstr path;
  // Each step below brings its own separator, so the root must not end in one.
  if (FAILED(QUIB::TFile::RemoveTrailingSeparator(root.GetString(), path))) return E_OUTOFMEMORY;
  // Turns false at the first step that GetInfo does not find. Later steps are then no longer
  // looked up, but their text is still checked.
  bool checking = true;
  int position = 0;
  // For "a/b" the steps are 0 to 1 and 2 to 3; position then becomes 4, past the length of 3, and
  // the loop ends.
  while (position <= relative.GetLength()) {
    int end = relative.Find(separator, position);
    if (end < 0) end = relative.GetLength();
    QUIB::TBstr step;
    if (!step.TryAssign(relative.GetString() + position, end - position)) return E_OUTOFMEMORY;
    const bool last = end == relative.GetLength();
    position = end + 1;
    // A doubled separator inside the path is skipped, so "a//b" resolves like "a/b".
    if (step.IsEmpty()) {
      if (last) return E_FAIL;
      continue;
    }
    // Refused rather than folded as in CanonicalizeLogicalSpec, even where the path would stay
    // below the root.
    if (step.Compare(u".") == 0 || step.Compare(u"..") == 0) return E_FAIL;
    if (!path.TryAppend(separator) || !path.TryAppend(step)) return E_OUTOFMEMORY;
    QUIB::TFileInfo info;
    if (checking && QUIB::TFile::GetInfo(path.GetString(), info)) {
      if (FAILED(CheckExistingStep(info, last, leafIsFolder))) return E_FAIL;
    } else {
      checking = false;
    }
  }
  *out = std::move(path);
  return S_OK;
}

}  // namespace ZOLT
