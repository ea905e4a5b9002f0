// ZOLT::TGirtStream (CLSID_GirtStream): the GIRT framing stream over a socket (plain,
// proxied or SSL) or an open byte stream. It signs on at the framing level, numbers
// outgoing frames and writes them through a buffer spool, reassembles incoming frames
// byte by byte (checking their sequence numbers and reassembling large data), sends
// keep-alive frames when the line has been quiet, and reports the peer's sign-on, each
// data payload and the end of the stream to its owner.
//
// Frame: U8 0x2A, U8 channel, U16 sequence, U16 payload length, payload.
//
// Threads: the thread that owns its socket, timer and owner. Contract:
// interfaces/session_girt.h.
#ifndef CORE_SESSION_GIRT_STREAM_H
#define CORE_SESSION_GIRT_STREAM_H

#include "core/component/class_factory.h"
#include "core/component/com_ptr.h"
#include "interfaces/class_ids.h"
#include "interfaces/net_socket.h"
#include "interfaces/net_spool.h"
#include "interfaces/net_timer.h"
#include "interfaces/session_girt.h"
#include "runtime/bstr.h"
#include "runtime/typed_containers.h"

namespace ZOLT {

class TGirtStream : public IGirtStream,
                    public ISocketOwner,
                    public IInputStreamOwner,
                    public ITimerOwner,
                    public KVET::CComObjectRootEx<KVET::CComSingleThreadModel>,
                    public KVET::CComCoClass<TGirtStream, &CLSID_GirtStream> {
 public:
  KVET_BEGIN_COM_MAP(TGirtStream)
  KVET_COM_INTERFACE_ENTRY(IGirtStream)
  KVET_COM_INTERFACE_ENTRY(ISocketOwner)
  KVET_COM_INTERFACE_ENTRY(IInputStreamOwner)
  KVET_COM_INTERFACE_ENTRY(ITimerOwner)
  KVET_END_COM_MAP()

  static constexpr uint8_t kStartByte = 0x2A;
  static constexpr int32_t kHeaderSize = 6;
  static constexpr int32_t kDefaultMaxPayload = 8192;
  static constexpr int32_t kFrameMaxPayload = 0xFFFF;  // the 16-bit length field
  static constexpr uint32_t kLargeDataLimit = 0x100000;
  static constexpr int32_t kReadBlock = 512;
  static constexpr int32_t kHeartbeatFudgeFactor = 5;
  static constexpr int32_t kProxiedKeepAlive = 58;
  static constexpr int32_t kDirectKeepAlive = 238;
  static constexpr uint32_t kDefaultDataCapacity = 0x4000;
  static constexpr uint32_t kMaxDataCapacity = 0x10000;

  TGirtStream();
  HRESULT FinalConstruct();
  void FinalRelease();

  // IGirtStream
  HRESULT SetOwner(IGirtStreamOwner* owner) override;
  HRESULT SetSslControl(ISslControl* control) override;
  HRESULT Attach(IInputStream* input, IOutputStream* output, uint32_t flags,
                 IBuffer* signOnData) override;
  HRESULT Connect(const char16_t* host, int32_t port, IProxyDescriptor* proxy,
                  const char16_t* localInterface, uint32_t flags, IBuffer* signOnData) override;
  HRESULT Disconnect(IBuffer* reason) override;
  HRESULT IsConnected() override;
  HRESULT SetKeepaliveInterval(int32_t seconds) override;
  HRESULT GetMaxSendSize(int32_t* out) override;
  HRESULT SendData(IBuffer* payload) override;
  HRESULT GetLocalAddress(char16_t** address, int32_t* port) override;
  HRESULT GetRemoteAddress(char16_t** address, int32_t* port) override;
  HRESULT GetLastReceivedSeqNum(uint16_t* out) override;
  HRESULT GetFirstBufferedSeqNum(uint16_t* out) override;
  HRESULT Retransmit(IGirtStream* other, uint16_t from) override;
  HRESULT GetDataBufferCapacity(uint32_t* out) override;
  HRESULT SetDataBufferCapacity(uint32_t bytes) override;
  HRESULT SetSslRemoteId(const char16_t* name, const char16_t* otherName) override;

  // ISocketOwner
  HRESULT OnConnectionEstablished(ISocket* socket) override;
  HRESULT OnConnectionClosed(ISocket* socket, SocketStatus status) override;
  // IInputStreamOwner
  HRESULT OnDataAvailable(IInputStream* stream, IUnknown* cookie) override;
  HRESULT OnClosed(IInputStream* stream, IUnknown* cookie) override;
  // ITimerOwner
  HRESULT OnTimer(ITimer* timer) override;

 private:
  // The receive state machine: bytes in, whole frames dispatched to the stream.
  class TReceiver {
   public:
    explicit TReceiver(TGirtStream* stream) : m_stream(stream) {}
    void Reset();
    // Parses a block; stops early once the stream has ended.
    void ProcessBlock(const uint8_t* data, int32_t size);

    bool m_moreData = false;
    bool m_inTransfer = false;
    uint16_t m_lastDataSequence = 0;

   private:
    enum EParse { kStart, kChannel, kSequenceHigh, kSequenceLow, kLengthHigh, kLengthLow, kPayload };
    enum ELarge { kLargeNone, kLargeHead, kLargeBody, kLargeTail };

    // Each returns false when the stream ended.
    bool TakeByte(uint8_t byte);
    bool StartFrame(uint8_t byte);
    bool TakeChannel(uint8_t channel);
    bool TakeSequence(uint8_t low);
    bool TakeLength(uint8_t low);
    bool WritePayload(const uint8_t* data, int32_t size);
    bool CheckLargeOrder(uint8_t channel);
    bool DispatchFrame();
    bool DispatchLarge(IBuffer* frame);
    bool HandleLargeHead(IBuffer* frame);
    bool DispatchPayload(uint8_t channel, IBuffer* payload);

    TGirtStream* m_stream;
    EParse m_state = kStart;
    int32_t m_expected = 0;
    bool m_havePrevious = false;
    uint16_t m_sequence = 0;
    uint16_t m_previous = 0;
    int32_t m_length = 0;
    uint8_t m_byte = 0;  // the high byte of a 16-bit field
    KVET::CComPtr<IBuffer> m_frame;
    ELarge m_large = kLargeNone;
    bool m_largeFrame = false;
    KVET::CComPtr<IBuffer> m_largeBuffer;
    uint32_t m_accumulated = 0;
    uint32_t m_total = 0;
  };

  // Sent data frames kept for Retransmit, oldest first, within a byte capacity.
  class TGirtDataBuffer {
   public:
    HRESULT AddData(uint16_t sequence, int32_t length, IBuffer* frame);
    void FlushStaleData(uint16_t upTo);
    void RemoveAll();
    bool IsEmpty() const { return m_frames.IsEmpty(); }
    uint16_t OldestSequence() const;
    int32_t Count() const { return m_frames.GetCount(); }
    IBuffer* Oldest() const { return m_frames.GetHead(); }
    void DropOldest();

    uint32_t m_capacity = kDefaultDataCapacity;

   private:
    QUIB::TTypedComPtrList<IBuffer*> m_frames;
    uint32_t m_bytes = 0;
  };

  HRESULT MakeSocket(uint32_t flags, IProxyDescriptor* proxy, ISocket** out);
  HRESULT Init(ISocket* socket, IInputStream* input, IOutputStream* output);
  static uint16_t FirstSequence();
  uint32_t RemoteAddress();
  bool Active() const { return m_input || m_spool; }
  void ReadAvailable();

  class TWriteBatch;
  class TEndBatchMessage;
  void OpenWriteBatch();
  void CloseWriteBatch(ISocket* socket);
  HRESULT SendGirt(uint8_t channel, IBuffer* payload);
  HRESULT BuildFrame(uint8_t channel, uint16_t sequence, int32_t length, IBuffer* payload,
                     IBuffer** out);
  HRESULT NewFrameBuffer(IBuffer** out);
  HRESULT SendSignOn();
  HRESULT ProcessSignOn(IBuffer* payload);
  void TakeMaxPayload(IBuffer* payload);

  void Cleanup();
  void EndStream(IBuffer* reason, IError* error);
  void Abort(GirtAbortReason reason);

  int32_t KeepAliveInterval();
  uint32_t ElapsedSinceSend() const;
  void ArmKeepAlive();

  IGirtStreamOwner* m_owner = nullptr;
  ISslControl* m_sslControl = nullptr;
  KVET::CComPtr<ISocket> m_socket;
  KVET::CComPtr<IInputStream> m_input;
  KVET::CComPtr<IBufferSpool> m_spool;
  KVET::CComPtr<IClassFactory> m_bufferFactory;  // makes the frame buffers
  bool m_signedOn = false;
  uint16_t m_nextSequence = 0;
  int32_t m_maxPayload = kDefaultMaxPayload;
  TReceiver m_receiver;
  KVET::CComPtr<IBuffer> m_signOnData;
  uint32_t m_flags = 0;
  int32_t m_keepAlive = 0;
  KVET::CComPtr<ITimer> m_timer;
  TGirtDataBuffer m_sent;
  uint32_t m_lastSend = 0;  // the clock when the last frame was written
  bool m_sentAny = false;
  QUIB::TBstr m_sslName;
  QUIB::TBstr m_sslOtherName;
  uint32_t m_remoteAddress = 0;  // the peer seen when the socket connected
  TWriteBatch* m_batch = nullptr;  // shared with a queued TEndBatchMessage
  uint32_t m_generation = 0;  // changes with every Init, so a running parse can tell
};

}  // namespace ZOLT

#endif  // CORE_SESSION_GIRT_STREAM_H
