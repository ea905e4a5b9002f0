// The bottom I/O layer of TSslBoxNss: an NSPR method table whose receive and send go
// to the box's lower streams. The box is the layer's private data.
#include "core/security/ssl_box_nss.h"

namespace ZOLT {
namespace {

// The box stored itself in the layer's private data, so the descriptor NSPR passes to an entry
// leads back to it; a null descriptor or null private data gives null, which the receive and send
// entries turn into an I/O error.
TSslBoxNss* BoxOf(PRFileDesc* fd) { return fd ? reinterpret_cast<TSslBoxNss*>(fd->secret) : nullptr; }

// An entry the layer does not serve: NSPR's invalid-method error.
template <class TMethod>
struct TUnserved;
// Each table field is a function pointer, and this specialization takes its return and parameter
// types apart to build a stub with exactly that signature. Pointer results fail as null, the
// others as -1, which is also PR_FAILURE for PRStatus.
template <class R, class... A>
struct TUnserved<R (*)(A...)> {
  static R Call(A...) {
    PR_SetError(PR_INVALID_METHOD_ERROR, 0);
    if constexpr (std::is_pointer_v<R>) {
      return nullptr;
    } else {
      return static_cast<R>(-1);
    }
  }
};
#define ZOLT_UNSERVED(field) &TUnserved<decltype(PRIOMethods::field)>::Call

// The descriptor is a member of the box, not a heap object, so closing the layer must not free it.
PRStatus LayerClose(PRFileDesc* /*fd*/) { return PR_SUCCESS; }

PRInt32 LayerRecv(PRFileDesc* fd, void* buffer, PRInt32 amount, PRIntn /*flags*/, PRIntervalTime /*timeout*/) {
  TSslBoxNss* box = BoxOf(fd);
  if (!box) {
    PR_SetError(PR_IO_ERROR, 0);
    return -1;
  }
  return box->OnRecv(buffer, amount);
}

PRInt32 LayerSend(PRFileDesc* fd, const void* buffer, PRInt32 amount, PRIntn /*flags*/,
                  PRIntervalTime /*timeout*/) {
  TSslBoxNss* box = BoxOf(fd);
  if (!box) {
    PR_SetError(PR_IO_ERROR, 0);
    return -1;
  }
  return box->OnSend(buffer, amount);
}

// Serves both address queries with the wildcard address and port 0, because the lower streams have
// no socket address to give. NSS takes a successful peer query as a sign of a connected socket.
PRStatus LayerAnyAddress(PRFileDesc* /*fd*/, PRNetAddr* address) {
  return PR_InitializeNetAddr(PR_IpAddrAny, 0, address);
}

// NSS must see a non-blocking socket, since receive and send report would-block instead of
// waiting.
PRStatus LayerGetOption(PRFileDesc* /*fd*/, PRSocketOptionData* data) {
  if (data && data->option == PR_SockOpt_Nonblocking) {
    data->value.non_blocking = PR_TRUE;
    return PR_SUCCESS;
  }
  PR_SetError(PR_INVALID_METHOD_ERROR, 0);
  return PR_FAILURE;
}

}  // namespace

// The initializer is positional: entries must stay in the order of PRIOMethods' fields.
const PRIOMethods TSslBoxNss::kIoMethods = {
    PR_DESC_SOCKET_TCP,
    &LayerClose,
    ZOLT_UNSERVED(read),
    ZOLT_UNSERVED(write),
    ZOLT_UNSERVED(available),
    ZOLT_UNSERVED(available64),
    ZOLT_UNSERVED(fsync),
    ZOLT_UNSERVED(seek),
    ZOLT_UNSERVED(seek64),
    ZOLT_UNSERVED(fileInfo),
    ZOLT_UNSERVED(fileInfo64),
    ZOLT_UNSERVED(writev),
    ZOLT_UNSERVED(connect),
    ZOLT_UNSERVED(accept),
    ZOLT_UNSERVED(bind),
    ZOLT_UNSERVED(listen),
    ZOLT_UNSERVED(shutdown),
    &LayerRecv,
    &LayerSend,
    ZOLT_UNSERVED(recvfrom),
    ZOLT_UNSERVED(sendto),
    ZOLT_UNSERVED(poll),
    ZOLT_UNSERVED(acceptread),
    ZOLT_UNSERVED(transmitfile),
    &LayerAnyAddress,
    &LayerAnyAddress,
    ZOLT_UNSERVED(reserved_fn_6),
    ZOLT_UNSERVED(reserved_fn_5),
    &LayerGetOption,
    ZOLT_UNSERVED(setsocketoption),
    ZOLT_UNSERVED(sendfile),
    ZOLT_UNSERVED(connectcontinue),
    ZOLT_UNSERVED(reserved_fn_3),
    ZOLT_UNSERVED(reserved_fn_2),
    ZOLT_UNSERVED(reserved_fn_1),
    ZOLT_UNSERVED(reserved_fn_0),
};
#undef ZOLT_UNSERVED

PRInt32 TSslBoxNss::OnRecv(void* buffer, PRInt32 amount) {
  int32_t count = 0;
  if (!m_input || FAILED(m_input->Read(amount, static_cast<uint8_t*>(buffer), &count))) {
    m_lowerMayHaveData = false;
    PR_SetError(PR_IO_ERROR, 0);
    return -1;
  }
  // Zero must not be passed on, because a receive that returns 0 means end of stream to NSS. An
  // empty read becomes would-block, and the lower stream's OnClosed reports the real end.
  if (count == 0) {
    m_lowerMayHaveData = false;  // read empty: the lower stream reports the next data
    PR_SetError(PR_WOULD_BLOCK_ERROR, 0);
    return -1;
  }
  return count;
}

PRInt32 TSslBoxNss::OnSend(const void* buffer, PRInt32 amount) {
  int32_t count = 0;
  if (!m_output || FAILED(m_output->Write(amount, static_cast<const uint8_t*>(buffer), &count))) {
    PR_SetError(PR_IO_ERROR, 0);
    return -1;
  }
  if (count == 0) {
    PR_SetError(PR_WOULD_BLOCK_ERROR, 0);
    return -1;
  }
  // May be less than amount: if the lower stream takes 400 of 1000 bytes, 400 is returned and the
  // other 600 remain with the caller.
  return count;
}

}  // namespace ZOLT
