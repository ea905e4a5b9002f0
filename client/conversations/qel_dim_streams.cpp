// The factory of the direct-IM stream servers.
#include "client/conversations/qel_dim_streams.h"

#include <atomic>

namespace QELOS {

namespace {

std::atomic<const SQelDimStreamFactory*> g_factory{nullptr};

}  // namespace

const SQelDimStreamFactory* QelSetDimStreamFactory(const SQelDimStreamFactory* factory) {
  return g_factory.exchange(factory);
}

HRESULT QelCreateDimInputServer(IDirectImSession* session, TQelImSession* owner,
                                IInputStream* stream, int64_t length, IQelDimInputServer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  const SQelDimStreamFactory* factory = g_factory.load();
  if (!factory || !factory->createInput) return E_NOTIMPL;
  return factory->createInput(session, owner, stream, length, out);
}

HRESULT QelCreateDimOutputServer(IDirectImSession* session, TQelImSession* owner, TQelIm* im,
                                 IQelDimOutputServer** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  const SQelDimStreamFactory* factory = g_factory.load();
  if (!factory || !factory->createOutput) return E_NOTIMPL;
  return factory->createOutput(session, owner, im, out);
}

}  // namespace QELOS
