/*
 * Takes embedded objects out of a peer's direct-IM stream, framed as a BINARY tag, then for each
 * object a DATA tag with ID and SIZE, the raw bytes and a /DATA tag, and at the end /BINARY.
 * OnDataAvailable drives Step through m_state. During an object the server is itself the input
 * stream: StartObject attaches a stream to the IM that is built on this server, and Read passes
 * the bytes through. SetIm has to succeed before the first DATA tag, because StartObject looks the
 * id up in its records. The ways out meet in CleanUp.
 */
#include "client/conversations/qel_dim_input_stream_server.h"

#include "client/conversations/qel_dim_html_utils.h"
#include "client/io/qel_stream_on_input_stream.h"
#include "client/session/qel_event_args.h"
#include "client/session/qel_session.h"
#include "runtime/alloc_string.h"
#include "runtime/bstr.h"
#include "runtime/encoding.h"

namespace QELOS {

namespace {

bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A decimal SIZE of at most limit; false for anything else (signs, blanks, overflow).
bool ParseSize(const std::u16string& text, int64_t limit, int64_t* out) {
  if (text.empty() || text.size() > 19) return false;
  int64_t value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    value = value * 10 + (c - u'0');
  }
  if (value > limit) return false;
  *out = value;
  return true;
}

}  // namespace

HRESULT TQelDimInputStreamServer::Create(TQelSession* session, IQelDimConversation* conversation,
                                         IInputStream* dimStream, int64_t length,
                                         TQelDimInputStreamServer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!session || !conversation || !dimStream) return E_POINTER;
  auto server = TQelPtr<TQelDimInputStreamServer>::Adopt(new TQelDimInputStreamServer());
  if (!server) return E_OUTOFMEMORY;
  HRESULT hr = server->TQelSessionSubscriber::Init(session);
  if (FAILED(hr)) return hr;
  server->m_conversation = conversation;
  server->m_stream.Assign(dimStream);
  // Counts the bytes left in the whole transfer, tags and object bytes alike. A negative length
  // becomes 0, which makes the first tag read fail.
  server->m_framingLeft = length < 0 ? 0 : length;
  *out = server.Detach();
  return S_OK;
}

HRESULT TQelDimInputStreamServer::SetIm(TQelIm* im) {
  if (m_embeds) return E_UNEXPECTED;
  TQelPtr<TQelDimEmbedsInfo> embeds;
  HRESULT hr = TQelDimEmbedsInfo::Create(im, embeds.Out());
  for (int32_t i = 0; SUCCEEDED(hr) && i < embeds->Count(); ++i) {
    BSTR name = nullptr;
    hr = embeds->GetEmbedFileName(i, &name);
    if (SUCCEEDED(hr)) hr = im->CreateStream(embeds->IdAt(i), -1, name);
    QuibFreeString(name);
  }
  // Kept once each record has its stream on the IM. After a failure m_embeds stays empty, so the
  // check at the top does not refuse another attempt.
  if (SUCCEEDED(hr)) m_embeds = std::move(embeds);
  return hr;
}

HRESULT TQelDimInputStreamServer::Start() {
  if (!m_stream) return E_UNEXPECTED;
  return m_stream->SetOwner(this, nullptr);
}

HRESULT TQelDimInputStreamServer::Start(TQelIm* im) {
  // The IM comes first, so that the records exist before the stream can report data.
  HRESULT hr = SetIm(im);
  return FAILED(hr) ? hr : Start();
}

HRESULT TQelDimInputStreamServer::GetIm(TQelIm** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_embeds || !m_embeds->Im()) return E_UNEXPECTED;
  *out = m_embeds->Im();
  (*out)->AddRef();
  return S_OK;
}

void TQelDimInputStreamServer::Abandon() {
  // Cleared before CleanUp, so the conversation gets no UnregisterDimServer call and no events are
  // fired on its behalf.
  m_conversation = nullptr;
  CleanUp();
}

HRESULT TQelDimInputStreamServer::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid == IID_IUnknown || iid == IID_IInputStream)
    *out = static_cast<IInputStream*>(this);
  else if (iid == IID_IInputStreamOwner)
    *out = static_cast<IInputStreamOwner*>(this);
  else
    return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

HRESULT TQelDimInputStreamServer::SetOwner(IInputStreamOwner* owner, IUnknown*) {
  m_owner = owner;
  return S_OK;
}

HRESULT TQelDimInputStreamServer::Read(int32_t size, uint8_t* data, int32_t* read) {
  if (read) *read = 0;
  if (!GetSession() || !m_conversation || !m_stream) return E_UNEXPECTED;
  if (size < 0 || (size > 0 && !data)) return E_INVALIDARG;
  // Capped at what is left of the object, so a reader cannot run into the /DATA tag: with 50 bytes
  // left, a request for 4096 asks the stream for 50. At 0 the call succeeds with nothing read.
  const int32_t wanted = static_cast<int32_t>(size < m_objectLeft ? size : m_objectLeft);
  int32_t got = 0;
  HRESULT hr = wanted > 0 ? m_stream->Read(wanted, data, &got) : S_OK;
  if (FAILED(hr)) return hr;
  // Checked before the counters change, since both rely on a count between 0 and the number asked
  // for.
  if (got < 0 || got > wanted) return E_FAIL;
  m_objectLeft -= got;
  m_framingLeft -= got;
  if (read) *read = got;
  return S_OK;
}

// Steps run while they make progress: the direct-IM stream tells its owner once per
// readiness, so bytes left unread after one tag would otherwise wait for the next
// arrival.
HRESULT TQelDimInputStreamServer::OnDataAvailable(IInputStream*, IUnknown*) {
  // CleanUp may make the conversation drop its reference; this one keeps the object alive until
  // the loop has finished with its members.
  TQelPtr<TQelDimInputStreamServer> hold;
  hold.Assign(this);
  for (;;) {
    const EState state = m_state;
    const int64_t left = m_framingLeft;
    HRESULT hr = Step();
    if (FAILED(hr)) {
      CleanUp();
      break;
    }
    // Stops when the stream has no byte now, when the transfer is over, or when a step changed
    // neither the state nor the byte count, as when the owner reads nothing of an object. Without
    // the last test the loop would spin.
    if (hr == S_FALSE || m_state == kFinished || (m_state == state && m_framingLeft == left)) break;
  }
  return S_OK;
}

HRESULT TQelDimInputStreamServer::OnClosed(IInputStream*, IUnknown*) {
  TQelPtr<TQelDimInputStreamServer> hold;
  hold.Assign(this);
  if (m_state <= kWaitDataEnd) CleanUp();
  return S_OK;
}

HRESULT TQelDimInputStreamServer::Step() {
  // The end of an object is noticed on the step after its last byte, and the same step goes on to
  // look for /DATA. An object of SIZE 0 ends here without a data notification.
  if (m_state == kObject && m_objectLeft == 0) {
    // Set before EndObject calls out to the owner: if that leads back into CleanUp, the object is
    // not ended a second time.
    m_state = kWaitDataEnd;
    EndObject();
  }
  std::u16string tag;
  HRESULT hr = S_OK;
  switch (m_state) {
    case kWaitBinary:
      hr = ReadTag(tag);
      // Also returns on S_FALSE, leaving the state as it is so that the next arrival resumes the
      // same tag.
      if (hr != S_OK) return hr;
      if (TQelDimHtmlUtils::GetTagName(tag) != u"BINARY") return E_FAIL;
      m_state = kWaitData;
      return S_OK;
    case kWaitData:
      hr = ReadTag(tag);
      if (hr != S_OK) return hr;
      if (TQelDimHtmlUtils::GetTagName(tag) == u"/BINARY") {
        CleanUp();
        return S_OK;
      }
      return StartData(tag);
    case kObject:
      // The owner pulls bytes through Read within this call, so the progress event after it
      // reflects what was taken.
      if (m_owner) m_owner->OnDataAvailable(this, nullptr);
      FireProgress();
      return S_OK;
    case kWaitDataEnd:
      hr = ReadTag(tag);
      if (hr != S_OK) return hr;
      if (TQelDimHtmlUtils::GetTagName(tag) != u"/DATA") return E_FAIL;
      m_state = kWaitData;
      return S_OK;
    case kFinished:
      return S_OK;
  }
  return S_OK;
}

// One tag, byte by byte: 0 complete, 1 when the stream has no byte now.
HRESULT TQelDimInputStreamServer::ReadTag(std::u16string& tag) {
  if (!m_stream) return E_UNEXPECTED;
  for (;;) {
    if (m_framingLeft <= 0) return E_FAIL;
    uint8_t byte = 0;
    int32_t got = 0;
    HRESULT hr = m_stream->Read(1, &byte, &got);
    if (FAILED(hr)) return hr;
    if (got <= 0) return S_FALSE;
    --m_framingLeft;
    // Blanks between tags are dropped; once a tag has begun they belong to it and separate its
    // attributes.
    if (m_tag.empty() && IsSpace(byte)) continue;
    if (m_tag.empty() && byte != '<') return E_FAIL;
    // m_tag outlives the call: if "<DA" arrives first and the rest later, the next ReadTag
    // continues after the "A".
    m_tag.push_back(static_cast<char>(byte));
    // Bounds the memory a peer can use up by sending a tag without '>'.
    if (m_tag.size() > kMaxTagBytes) return E_FAIL;
    if (byte == '>') break;
  }
  // Decoded once the tag is whole, so a UTF-8 character split between two arrivals is not broken.
  QUIB::TBstr text(m_tag.data(), static_cast<int>(m_tag.size()), QUIB::kUtf8Encoding);
  m_tag.clear();
  tag.assign(text.GetString());
  return S_OK;
}

HRESULT TQelDimInputStreamServer::StartData(const std::u16string& tag) {
  if (TQelDimHtmlUtils::GetTagName(tag) != u"DATA") return E_FAIL;
  TQelTagAttributes attributes;
  TQelDimHtmlUtils::GetTagAttributes(tag, attributes);
  auto id = attributes.find(u"ID");
  auto size = attributes.find(u"SIZE");
  if (id == attributes.end() || size == attributes.end()) return E_FAIL;
  int64_t length = 0;
  if (!ParseSize(size->second, m_framingLeft, &length)) return E_FAIL;
  m_currentId = id->second;
  // The length and state are set before StartObject, which passes the length to the new stream. If
  // StartObject fails, the caller's CleanUp finds kObject and closes the object.
  m_objectLeft = length;
  m_state = kObject;
  return StartObject();
}

HRESULT TQelDimInputStreamServer::StartObject() {
  if (!m_embeds || !m_embeds->Im()) return E_UNEXPECTED;
  BSTR name = nullptr;
  // An id the IM's text does not name is bad peer data.
  HRESULT hr = FAILED(m_embeds->GetEmbedFileName(m_currentId.c_str(), &name)) ? E_FAIL : S_OK;
  TQelStream* made = nullptr;
  if (SUCCEEDED(hr)) hr = TQelStreamOnInputStream::Create(this, m_objectLeft, name, &made);
  QuibFreeString(name);
  auto stream = TQelPtr<TQelStream>::Adopt(made);
  // Puts the new stream under the id for which SetIm created an entry on the IM; from then on the
  // IM's reader draws on this server.
  if (SUCCEEDED(hr)) hr = m_embeds->Im()->AttachReadStream(m_currentId.c_str(), stream.Get());
  return hr;
}

void TQelDimInputStreamServer::EndObject() {
  // Progress goes first because it needs m_currentId, which is cleared last.
  FireProgress();
  if (m_owner) m_owner->OnClosed(this, nullptr);
  m_currentId.clear();
}

void TQelDimInputStreamServer::FireProgress() {
  TQelSession* session = GetSession();
  TQelIm* im = m_embeds ? m_embeds->Im() : nullptr;
  TQelPtr<IQelStream> stream;
  // Without a session, conversation, IM, current id or stream there is nothing to report, and the
  // event is skipped silently.
  if (!session || !m_conversation || !im || m_currentId.empty() ||
      FAILED(im->GetStreamNoCopy(m_currentId.c_str(), stream.Out())))
    return;
  TQelEventArgs args;
  if (args.AddDispatch(m_conversation->DimEventSource()) && args.AddDispatch(im) &&
      args.AddBstr(m_currentId.c_str()) && args.AddDispatch(stream.Get()))
    session->Events().FireEvent(QelEvent_OnImEmbedReceiveProgress, args);
}

void TQelDimInputStreamServer::CleanUp() {
  // Must come before the members below are emptied, as the final progress event uses the records
  // and the conversation.
  if (m_state == kObject) EndObject();
  // Detaches from the stream before letting it go, so that it no longer holds this object as its
  // owner.
  if (m_stream) m_stream->SetOwner(nullptr, nullptr);
  m_stream.Reset();
  m_framingLeft = 0;
  m_state = kFinished;
  auto embeds = TQelPtr<TQelDimEmbedsInfo>::Adopt(m_embeds.Detach());
  // Moved into a local so that a repeated CleanUp finds null and returns early: the completion
  // event and the unregistering happen at most once. The event is posted for a broken transfer as
  // well as a finished one.
  IQelDimConversation* conversation = std::exchange(m_conversation, nullptr);
  TQelSession* session = GetSession();
  if (!conversation) return;
  TQelEventArgs args;
  if (session && args.AddDispatch(conversation->DimEventSource()) &&
      args.AddDispatch(embeds ? embeds->Im() : nullptr))
    session->Events().FireEventDeferred(QelEvent_OnImEmbedsReceiveComplete, args);
  // Last, because the conversation may release this object here; OnDataAvailable and OnClosed hold
  // a reference across it. It runs even when the session has gone.
  conversation->UnregisterDimServer(static_cast<IInputStream*>(this));
}

}  // namespace QELOS
