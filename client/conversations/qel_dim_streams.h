// The hook where the embedded objects of direct IMs plug in: a conversation online over
// a direct-IM session makes one input stream server for the objects that follow a
// received message and one output stream server for the objects of a message it
// sends, through the factory installed here. Without a factory a message with
// objects cannot be sent (0x80000001) or received (0x80000001, the message is not
// delivered).
//
// Threads: the session's thread only. Ownership: servers handed out carry one
// reference; the conversation holds each until the server unregisters.
#ifndef CLIENT_CONVERSATIONS_QEL_DIM_STREAMS_H
#define CLIENT_CONVERSATIONS_QEL_DIM_STREAMS_H

#include <cstdint>

#include "interfaces/net_stream.h"
#include "interfaces/peer_direct_im.h"

namespace QELOS {

class TQelIm;
class TQelImSession;

// Reads the objects of one received message from the peer session's stream.
class IQelDimInputServer {
 public:
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
  // Given the API IM just before the host's 603; starts reading.
  virtual HRESULT Start(TQelIm* im) = 0;
  // The host stopped receiving: the rest is dropped.
  virtual void MarkStopped() = 0;
  // The IM whose objects are arriving, with a reference.
  virtual HRESULT GetIm(TQelIm** out) = 0;

 protected:
  ~IQelDimInputServer() = default;
};

// Writes the objects of one sent message to the peer session's stream.
class IQelDimOutputServer {
 public:
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
  // The bytes of every object of the IM as framed on the stream.
  virtual HRESULT GetTotalLen(int64_t* out) = 0;
  virtual HRESULT Start(IOutputStream* stream) = 0;
  virtual HRESULT Stop() = 0;

 protected:
  ~IQelDimOutputServer() = default;
};

// The makers of the two servers. Each server calls TQelImSession::Unregister when done.
struct SQelDimStreamFactory {
  HRESULT (*createInput)(IDirectImSession* session, TQelImSession* owner, IInputStream* stream,
                         int64_t length, IQelDimInputServer** out);
  HRESULT (*createOutput)(IDirectImSession* session, TQelImSession* owner, TQelIm* im,
                          IQelDimOutputServer** out);
};

// Installs the factory (null: none); answers the previous one. Process-wide.
const SQelDimStreamFactory* QelSetDimStreamFactory(const SQelDimStreamFactory* factory);
HRESULT QelCreateDimInputServer(IDirectImSession* session, TQelImSession* owner,
                                IInputStream* stream, int64_t length, IQelDimInputServer** out);
HRESULT QelCreateDimOutputServer(IDirectImSession* session, TQelImSession* owner, TQelIm* im,
                                 IQelDimOutputServer** out);

}  // namespace QELOS

#endif  // CLIENT_CONVERSATIONS_QEL_DIM_STREAMS_H
