/*
 * Writes the embedded objects of one IM to a direct-IM stream as a state machine that advances
 * only as the stream takes bytes. The stream's OnReadyForData drives Run, which flushes framing
 * text and, for each object with data, attaches a stream to the IM whose bytes come back through
 * Write. The last byte of an object posts a message that enters Run again for the end tag and the
 * next header. m_state, m_index and m_objectLeft keep the place between calls. Endings go through
 * CleanUp, which may be entered more than once.
 */
#include "client/conversations/qel_dim_output_stream_server.h"

#include <stdint.h>

#include "client/io/qel_stream_on_output_stream.h"
#include "client/session/qel_event_args.h"
#include "client/session/qel_posted_message.h"
#include "client/session/qel_session.h"
#include "runtime/bstr.h"
#include "runtime/encoding.h"
#include "runtime/message_queue.h"

namespace QELOS {

namespace {

// Objects must fit the framing's SIZE.
constexpr int64_t kMaxObject = INT32_MAX;

// The UTF-8 framing of an object: "<DATA ID=\"id\" SIZE=\"n\">".
std::string DataHeader(const char16_t* id, int64_t length) {
  QUIB::TBstr text(id);
  std::string header = "<DATA ID=\"";
  header += text.GetEncodedString(QUIB::kUtf8Encoding);
  header += "\" SIZE=\"" + std::to_string(length) + "\">";
  return header;
}

constexpr char kDataEnd[] = "</DATA>";

// Delivers the writer's continuation after an object's last byte.
class TContinue final : public TQelPostedMessage {
 public:
  // The reference keeps the server alive while the message waits in the queue, even if the
  // conversation has let go of it meanwhile.
  explicit TContinue(TQelDimOutputStreamServer* server) : m_server(server) { m_server->AddRef(); }
  HRESULT Dispatch() override { return m_server->OnReadyForData(nullptr, nullptr); }

 private:
  ~TContinue() override { m_server->Release(); }
  TQelDimOutputStreamServer* m_server;
};

}  // namespace

HRESULT TQelDimOutputStreamServer::Create(TQelSession* session, IQelDimConversation* conversation,
                                          TQelIm* im, TQelDimOutputStreamServer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!session || !conversation || !im) return E_POINTER;
  auto server = TQelPtr<TQelDimOutputStreamServer>::Adopt(new TQelDimOutputStreamServer());
  if (!server) return E_OUTOFMEMORY;
  HRESULT hr = server->TQelSessionSubscriber::Init(session);
  if (SUCCEEDED(hr)) hr = TQelDimEmbedsInfo::Create(im, server->m_embeds.Out());
  if (FAILED(hr)) return hr;
  server->m_conversation = conversation;
  *out = server.Detach();
  return S_OK;
}

// Counts with the same DataHeader and the same limits on length as AppendHeader, because the
// announced total must match the bytes written. One object with id "1" and 5 bytes takes 22 for
// the header, 5 for the data and 7 for the end tag, 34 in all; the opening and closing BINARY tags
// (8 and 9) bring it to 51.
HRESULT TQelDimOutputStreamServer::GetTotalLen(int64_t* out) {
  if (!out) return E_POINTER;
  *out = 0;
  if (!m_embeds) return E_UNEXPECTED;
  int64_t total = 0;
  for (int32_t i = 0; i < m_embeds->Count(); ++i) {
    int64_t length = 0;
    HRESULT hr = m_embeds->GetEmbedLen(i, &length);
    if (FAILED(hr)) return hr;
    if (length > kMaxObject) return E_FAIL;
    if (length < 0) length = 0;
    total +=
        static_cast<int64_t>(DataHeader(m_embeds->IdAt(i), length).size() + sizeof(kDataEnd) - 1) +
        length;
  }
  *out = total > 0 ? total + 17 : 0;
  return S_OK;
}

HRESULT TQelDimOutputStreamServer::Start(IOutputStream* dimStream) {
  if (!dimStream) return E_POINTER;
  m_stream.Assign(dimStream);
  return m_stream->SetOwner(this, nullptr);
}

void TQelDimOutputStreamServer::Abandon() {
  // With the conversation cleared first, CleanUp fires no events and does not unregister, but the
  // owner of an object under way still gets OnClosed.
  m_conversation = nullptr;
  CleanUp();
}

HRESULT TQelDimOutputStreamServer::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid == IID_IUnknown || iid == IID_IOutputStream)
    *out = static_cast<IOutputStream*>(this);
  else if (iid == IID_IOutputStreamOwner)
    *out = static_cast<IOutputStreamOwner*>(this);
  else
    return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

HRESULT TQelDimOutputStreamServer::SetOwner(IOutputStreamOwner* owner, IUnknown*) {
  m_owner = owner;
  return S_OK;
}

HRESULT TQelDimOutputStreamServer::Write(int32_t size, const uint8_t* data, int32_t* written) {
  if (written) *written = 0;
  if (!GetSession() || !m_conversation || !m_stream) return E_UNEXPECTED;
  if (size < 0 || (size > 0 && !data)) return E_INVALIDARG;
  // An object may not overrun the SIZE announced for it: with 100 bytes left, a call with 4096
  // offers 100. The cast fits because the result never exceeds size.
  const int32_t offered = static_cast<int32_t>(size < m_objectLeft ? size : m_objectLeft);
  int32_t taken = 0;
  HRESULT hr = offered > 0 ? m_stream->Write(offered, data, &taken) : S_OK;
  if (FAILED(hr)) return hr;
  if (taken < 0 || taken > offered) return E_FAIL;
  m_objectLeft -= taken;
  if (written) *written = taken;
  // Run may be on the stack here, since it calls the owner's OnReadyForData, which can write
  // through this method. Posting avoids nesting Run and closing the owner inside its own Write.
  // Testing taken keeps an empty write after the last byte from posting again.
  if (taken > 0 && m_objectLeft == 0) return PostContinue();
  return S_OK;
}

HRESULT TQelDimOutputStreamServer::PostContinue() {
  auto* message = new TContinue(this);
  if (!message) return E_OUTOFMEMORY;
  HRESULT hr = DwemPostMessage2(QuibGetMessageQueue(), message);
  message->Release();
  return hr;
}

HRESULT TQelDimOutputStreamServer::OnReadyForData(IOutputStream*, IUnknown*) {
  TQelPtr<TQelDimOutputStreamServer> hold;
  // CleanUp unregisters from the conversation, which may drop the last other reference, so the
  // object is held until the method returns.
  hold.Assign(this);
  if (FAILED(Run())) CleanUp();
  return S_OK;
}

HRESULT TQelDimOutputStreamServer::OnClosed(IOutputStream*, IUnknown*) {
  TQelPtr<TQelDimOutputStreamServer> hold;
  hold.Assign(this);
  if (m_state <= kWritingTail) CleanUp();
  return S_OK;
}

HRESULT TQelDimOutputStreamServer::Run() {
  // Checked before the stream, which CleanUp has released: a continuation still queued after the
  // end passes here without an error.
  if (m_state == kFinished) return S_OK;
  if (!m_embeds || !m_stream) return E_UNEXPECTED;
  if (m_state == kNothingWritten) {
    m_framing = "<BINARY>";
    m_framingPos = 0;
    m_state = m_embeds->Count() > 0 ? kHeaderDue : kEndDue;
  }
  bool done = false;
  HRESULT hr = S_OK;
  for (;;) {
    switch (m_state) {
      case kHeaderDue:
        hr = AppendHeader();
        if (FAILED(hr)) return hr;
        m_state = kWritingFraming;
        break;
      case kWritingFraming:
        hr = Flush(&done);
        if (FAILED(hr) || !done) return hr;
        m_state = kObject;
        hr = StartObject();
        if (FAILED(hr)) return hr;
        break;
      case kObject:
        // With bytes still due the owner is told to write, and Run returns until it is called
        // again. An empty object has nothing left at once and goes straight on to its end tag.
        if (m_objectLeft > 0) {
          if (m_owner) m_owner->OnReadyForData(this, nullptr);
          FireProgress();
          return S_OK;
        }
        // Leaves kObject before the callbacks in EndObject, so that a CleanUp entered from one of
        // them does not end the same object twice.
        m_state = kObjectDone;
        EndObject();
        break;
      case kObjectDone:
        m_framing += kDataEnd;
        m_state = m_index < m_embeds->Count() ? kHeaderDue : kEndDue;
        break;
      case kEndDue:
        m_framing += "</BINARY>";
        m_state = kWritingTail;
        break;
      case kWritingTail:
        hr = Flush(&done);
        if (FAILED(hr) || !done) return hr;
        CleanUp();
        return S_OK;
      default:
        return S_OK;
    }
  }
}

HRESULT TQelDimOutputStreamServer::AppendHeader() {
  int64_t length = 0;
  HRESULT hr = m_embeds->GetEmbedLen(m_index, &length);
  if (FAILED(hr)) return hr;
  if (length > kMaxObject) return E_FAIL;
  m_framing += DataHeader(m_embeds->IdAt(m_index), length < 0 ? 0 : length);
  return S_OK;
}

// Writes the framing text not yet taken, in pieces; done once all of it is.
HRESULT TQelDimOutputStreamServer::Flush(bool* done) {
  *done = false;
  // Text of 2500 bytes goes out in pieces of 1024, 1024 and 452. After a short write m_framingPos
  // keeps the place, and the next OnReadyForData resumes from it.
  while (m_framingPos < m_framing.size()) {
    const size_t left = m_framing.size() - m_framingPos;
    const int32_t piece = static_cast<int32_t>(left < kMaxPiece ? left : kMaxPiece);
    int32_t taken = 0;
    HRESULT hr = m_stream->Write(
        piece, reinterpret_cast<const uint8_t*>(m_framing.data() + m_framingPos), &taken);
    if (FAILED(hr)) return hr;
    if (taken < 0 || taken > piece) return E_FAIL;
    m_framingPos += static_cast<size_t>(taken);
    if (taken < piece) return S_OK;
  }
  m_framing.clear();
  m_framingPos = 0;
  *done = true;
  return S_OK;
}

HRESULT TQelDimOutputStreamServer::StartObject() {
  int64_t length = 0;
  HRESULT hr = m_embeds->GetEmbedLen(m_index, &length);
  if (FAILED(hr)) return hr;
  m_objectLeft = 0;
  if (length <= 0) return S_OK;
  if (length > kMaxObject) return E_FAIL;
  m_objectLeft = length;
  TQelStream* made = nullptr;
  hr = TQelStreamOnOutputStream::Create(this, length, nullptr, &made);
  auto stream = TQelPtr<TQelStream>::Adopt(made);
  if (SUCCEEDED(hr)) hr = m_embeds->Im()->AttachWriteStream(m_embeds->IdAt(m_index), stream.Get());
  return hr;
}

void TQelDimOutputStreamServer::EndObject() {
  // Must precede the increment, because FireProgress finds the object through m_index.
  FireProgress();
  if (m_owner) m_owner->OnClosed(this, nullptr);
  ++m_index;
}

void TQelDimOutputStreamServer::FireProgress() {
  TQelSession* session = GetSession();
  TQelIm* im = m_embeds ? m_embeds->Im() : nullptr;
  if (!session || !m_conversation || !im || m_index >= m_embeds->Count()) return;
  const char16_t* id = m_embeds->IdAt(m_index);
  TQelPtr<IQelStream> stream;
  if (FAILED(im->GetStreamNoCopy(id, stream.Out()))) return;
  TQelEventArgs args;
  if (args.AddDispatch(m_conversation->DimEventSource()) && args.AddDispatch(im) &&
      args.AddBstr(id) && args.AddDispatch(stream.Get()))
    session->Events().FireEvent(QelEvent_OnImEmbedSendProgress, args);
}

void TQelDimOutputStreamServer::CleanUp() {
  // Done while m_conversation is still set, so that an interrupted object gets its last progress
  // event.
  if (m_state == kObject) EndObject();
  if (m_stream) m_stream->SetOwner(nullptr, nullptr);
  m_stream.Reset();
  m_state = kFinished;
  // Taking the pointer out makes a second call stop at the check below, so the completion event
  // and the unregistering happen once.
  IQelDimConversation* conversation = std::exchange(m_conversation, nullptr);
  TQelSession* session = GetSession();
  if (!conversation) return;
  auto embeds = TQelPtr<TQelDimEmbedsInfo>::Adopt(m_embeds.Detach());
  TQelEventArgs args;
  if (session && embeds && args.AddDispatch(conversation->DimEventSource()) &&
      args.AddDispatch(embeds->Im()))
    session->Events().FireEventDeferred(QelEvent_OnImEmbedsSendComplete, args);
  // Comes last: the conversation lets go of the server here and End holds no reference of its own,
  // so members must not be touched afterwards.
  conversation->UnregisterDimServer(static_cast<IOutputStream*>(this));
}

}  // namespace QELOS
