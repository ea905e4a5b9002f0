// The makers of the direct-IM stream servers.
#include "client/conversations/qel_dim_streams.h"

#include <atomic>

#include "client/conversations/qel_dim_input_stream_server.h"
#include "client/conversations/qel_dim_output_stream_server.h"
#include "client/conversations/qel_im_session.h"

namespace QELOS {

namespace {

// Not owned: an installed factory must stay valid until another pointer replaces it.
std::atomic<const SQelDimStreamFactory*> g_factory{nullptr};

}  // namespace

const SQelDimStreamFactory* QelSetDimStreamFactory(const SQelDimStreamFactory* factory) {
  return g_factory.exchange(factory);
}

// The two makers fall back separately: a factory with a null createInput still leads to the
// built-in input server. The owner supplies the session and is also the conversation that the
// server reports to.
HRESULT QelCreateDimInputServer(TQelImSession* owner, IInputStream* stream, int64_t length,
                                IQelDimInputServer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!owner) return E_POINTER;
  const SQelDimStreamFactory* factory = g_factory.load();
  if (factory && factory->createInput) return factory->createInput(owner, stream, length, out);
  TQelDimInputStreamServer* server = nullptr;
  HRESULT hr = TQelDimInputStreamServer::Create(owner->GetSession(), owner, stream, length,
                                                &server);
  *out = server;
  return hr;
}

// Works as the input maker does. The built-in Create sets its result only on success, so a failure
// hands back null along with the error code.
HRESULT QelCreateDimOutputServer(TQelImSession* owner, TQelIm* im, IQelDimOutputServer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!owner) return E_POINTER;
  const SQelDimStreamFactory* factory = g_factory.load();
  if (factory && factory->createOutput) return factory->createOutput(owner, im, out);
  TQelDimOutputStreamServer* server = nullptr;
  HRESULT hr = TQelDimOutputStreamServer::Create(owner->GetSession(), owner, im, &server);
  *out = server;
  return hr;
}

}  // namespace QELOS
