// The embedded objects of direct IMs: a conversation online over a direct-IM session
// makes one input stream server for the objects that follow a received message and
// one output stream server for the objects of a message it sends. The servers are
// TQelDimInputStreamServer and TQelDimOutputStreamServer; a factory installed here
// makes others in their place (tests).
//
// Threads: the session's thread only. Ownership: servers handed out carry one
// reference; the conversation holds each until the server unregisters through
// IQelDimConversation::UnregisterDimServer.
#ifndef CLIENT_CONVERSATIONS_QEL_DIM_STREAMS_H
#define CLIENT_CONVERSATIONS_QEL_DIM_STREAMS_H

#include <cstdint>

#include "interfaces/net_stream.h"

namespace QELOS {

class TQelIm;
class TQelImSession;

// Reads the objects of one received message from the peer session's stream.
class IQelDimInputServer : public IUnknown {
 public:
  // Given the API IM just before the host's 603; starts reading.
  virtual HRESULT Start(TQelIm* im) = 0;
  // The IM whose objects are arriving, with a reference.
  virtual HRESULT GetIm(TQelIm** out) = 0;
  // The conversation ends: the server lets go of its stream and of the conversation
  // at once, without further events.
  virtual void Abandon() = 0;
  // The peer session goes while the conversation stays: the server lets go of its
  // stream and ends the transfer with its completion event (612).
  virtual void End() = 0;

 protected:
  ~IQelDimInputServer() = default;
};

// Writes the objects of one sent message to the peer session's stream.
class IQelDimOutputServer : public IUnknown {
 public:
  // The bytes of every object of the IM as framed on the stream.
  virtual HRESULT GetTotalLen(int64_t* out) = 0;
  virtual HRESULT Start(IOutputStream* stream) = 0;
  // As IQelDimInputServer::Abandon and End (613).
  virtual void Abandon() = 0;
  virtual void End() = 0;

 protected:
  ~IQelDimOutputServer() = default;
};

// Makers of the two servers in place of the built-in ones.
struct SQelDimStreamFactory {
  HRESULT (*createInput)(TQelImSession* owner, IInputStream* stream, int64_t length,
                         IQelDimInputServer** out);
  HRESULT (*createOutput)(TQelImSession* owner, TQelIm* im, IQelDimOutputServer** out);
};

// Installs the factory (null: the built-in servers); answers the previous one.
// Process-wide.
const SQelDimStreamFactory* QelSetDimStreamFactory(const SQelDimStreamFactory* factory);
HRESULT QelCreateDimInputServer(TQelImSession* owner, IInputStream* stream, int64_t length,
                                IQelDimInputServer** out);
HRESULT QelCreateDimOutputServer(TQelImSession* owner, TQelIm* im, IQelDimOutputServer** out);

}  // namespace QELOS

#endif  // CLIENT_CONVERSATIONS_QEL_DIM_STREAMS_H
