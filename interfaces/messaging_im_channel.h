/* The IM channel (channel 1 of the message service; class CLSID_ImChannel): IImChannel,
 * IImChannelInternal and its listener IImChannelListener (registered through the
 * channel's IListenable). The client session gets it with
 * ITolvManager::GetChannel(1, IID_IImChannel) and holds the only strong reference.
 * Usable from C.
 *
 * Threads: the session's thread only. Listeners are called in registration order,
 * synchronously inside the delivery of the server's command, and may call back into
 * the channel.
 * Ownership: messages handed out carry one reference for the caller; arguments are
 * borrowed for the call. Peer names may be given in any spelling (they are compared
 * in normal form).
 *
 * Flags of an IM on this channel (ImFlags, interfaces/messaging_im.h), outgoing: 0x01
 * asks the server to acknowledge (TLV 3), 0x02 automatic response (TLV 4), 0x04 (TLV 6,
 * forces 0x01), 0x10 asks the peer for its icon (TLV 9), 0x20 (TLV 10), 0x40 segment
 * count (TLV 15), 0x80 not sendable here (E_INVALIDARG). Incoming: 0x02, 0x04, 0x20 from
 * TLVs 4, 6 and 10, 0x08 when a buddy-icon descriptor (TLV 8) came with it. */
#ifndef INTERFACES_MESSAGING_IM_CHANNEL_H
#define INTERFACES_MESSAGING_IM_CHANNEL_H

#include "interfaces/messaging_tolv.h"
#include "interfaces/security_x509.h"

ZOLT_DEFINE_GUID(IID_IImChannel, 0xFED3C0BF, 0xE6D7, 0x4189, 0x89, 0xEC, 0x86, 0xCC, 0xA9, 0xFF,
                 0x67, 0x22)
ZOLT_DEFINE_GUID(IID_IImChannelInternal, 0xDD5414BB, 0xB192, 0x4275, 0xB5, 0x31, 0x4D, 0xD3, 0x7E,
                 0xA1, 0xBD, 0x46)
ZOLT_DEFINE_GUID(IID_IImChannelListener, 0x0D4516E7, 0x0B30, 0x47C7, 0xB9, 0x27, 0x1A, 0x3A, 0x27,
                 0x18, 0x71, 0x97)

/* A typing state: 0 no input, 1 typing, 2 typed (paused). */
typedef int32_t InputState;
#define InputState_None 0
#define InputState_Typing 1
#define InputState_Typed 2

/* The client event that ends an IM session. */
#define kImSessionEndedEvent 15

/* Channel preferences: 0 send the end-of-session event (default 1), 1 address the
 * peer's known sign-on instance (default 0). */
typedef int32_t ImChannelPreference;
#define ImChannelPreference_SendSessionEnd 0
#define ImChannelPreference_TargetInstance 1

#ifdef __cplusplus
struct IImChannel;
#else
typedef struct IImChannel IImChannel;
#endif

/* IImChannel = IChannel (channel 1's parameters, rate class) plus, in slot order:
 *  4 CreateMessage(text, language, flags, out): a new IM with a fresh cookie and the
 *    channel's capabilities; E_FAIL on any failure.
 *  5 EncryptMessage(im, signer, recipient, extra1, extra2): signs, then envelopes the
 *    IM in place for one to three recipients.
 *  6 DecryptMessage(im, signer out, status out): opens and verifies in place; 1 when
 *    the inner message was loaded but its signature did not verify.
 *  7 SendMessage(name, text, language, flags, context): CreateMessage, SendMessageEx.
 *  8 SendMessageEx(name, im, context): the context comes back in OnHostAck or
 *    OnHostError.
 *  9 SendClientError(name, im, code): about a received IM.
 * 10 SetInputState(name, state): E_FAIL without an IM session with the peer; 1
 *    (nothing sent) when the peer takes no events or the state is the last one sent.
 * 11 SetEventsFlag(name, flag), 12 ResetReturnIconFlag(name) (E_FAIL without a
 *    session), 13 EndSession(name): one peer, or every peer for an empty name.
 * 14 SetQuilletCapabilities(buffer): kept for messages made later.
 * 15 GetPreference(id, out), 16 SetPreference(id, value): ids 0 and 1, else
 *    E_INVALIDARG. */
#define ZOLT_IIMCHANNEL_METHODS                                                              \
  ZOLT_METHOD(CreateMessage)(ZOLT_THIS_ const char16_t* text, const char16_t* language,      \
                             ImFlags flags, IIm** out) ZOLT_PURE;                            \
  ZOLT_METHOD(EncryptMessage)(ZOLT_THIS_ IIm* im, IX509Certificate* signer,                  \
                              IX509Certificate* recipient, IX509Certificate* extra1,         \
                              IX509Certificate* extra2) ZOLT_PURE;                           \
  ZOLT_METHOD(DecryptMessage)(ZOLT_THIS_ IIm* im, IX509Certificate** signer,                 \
                              int32_t* verifyStatus) ZOLT_PURE;                              \
  ZOLT_METHOD(SendMessage)(ZOLT_THIS_ const char16_t* name, const char16_t* text,            \
                           const char16_t* language, ImFlags flags, IUnknown* context)       \
      ZOLT_PURE;                                                                             \
  ZOLT_METHOD(SendMessageEx)(ZOLT_THIS_ const char16_t* name, IIm* im, IUnknown* context)    \
      ZOLT_PURE;                                                                             \
  ZOLT_METHOD(SendClientError)(ZOLT_THIS_ const char16_t* name, IIm* im,                     \
                               ClientErrorCode code) ZOLT_PURE;                              \
  ZOLT_METHOD(SetInputState)(ZOLT_THIS_ const char16_t* name, InputState state) ZOLT_PURE;   \
  ZOLT_METHOD(SetEventsFlag)(ZOLT_THIS_ const char16_t* name, bool supported) ZOLT_PURE;     \
  ZOLT_METHOD(ResetReturnIconFlag)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;               \
  ZOLT_METHOD(EndSession)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;                        \
  ZOLT_METHOD(SetQuilletCapabilities)(ZOLT_THIS_ IBuffer* capabilities) ZOLT_PURE;           \
  ZOLT_METHOD(GetPreference)(ZOLT_THIS_ ImChannelPreference id, int32_t* out) ZOLT_PURE;     \
  ZOLT_METHOD(SetPreference)(ZOLT_THIS_ ImChannelPreference id, int32_t value) ZOLT_PURE;

#define ZOLT_SELF IImChannel
ZOLT_INTERFACE_(IImChannel, IChannel) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_ICHANNEL_METHODS)
  ZOLT_IIMCHANNEL_METHODS
};
#undef ZOLT_SELF

/* IImChannelInternal = IImChannel plus:
 * 17 CreateSession(name): the peer's record, made when there is none.
 * 18 IsBuddyIconNeeded(name, out flag): 0 when our descriptor is due for the peer;
 *    the flag is the return flag to send with it.
 * 19 SetBuddyIconFlags(name, send icon, request return): E_FAIL without a record.
 * 20 OnBuddyIconChange(): our descriptor becomes due for every peer. */
#define ZOLT_SELF IImChannelInternal
ZOLT_INTERFACE_(IImChannelInternal, IImChannel) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_ICHANNEL_METHODS ZOLT_IIMCHANNEL_METHODS)
  ZOLT_METHOD(CreateSession)(ZOLT_THIS_ const char16_t* name) ZOLT_PURE;
  ZOLT_METHOD(IsBuddyIconNeeded)(ZOLT_THIS_ const char16_t* name, uint16_t* returnFlag)
      ZOLT_PURE;
  ZOLT_METHOD(SetBuddyIconFlags)(ZOLT_THIS_ const char16_t* name, bool sendIcon,
                                 bool requestReturn) ZOLT_PURE;
  ZOLT_METHOD(OnBuddyIconChange)(ZOLT_THIS) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IImChannelListener, in slot order: OnMessageReceived(channel, sender, im),
 * OnClientError(channel, name, cookie, code, data), OnInputStateChange(channel, name,
 * state) (also 0 when a peer's typing expired), OnHostAck(channel, name, context),
 * OnHostError(channel, name, context, error), OnSessionEnded(channel, name). Every
 * argument is lent for the call; results are ignored. */
#define ZOLT_SELF IImChannelListener
ZOLT_INTERFACE_(IImChannelListener, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(OnMessageReceived)(ZOLT_THIS_ IImChannel* channel, IUser* sender, IIm* im)
      ZOLT_PURE;
  ZOLT_METHOD(OnClientError)(ZOLT_THIS_ IImChannel* channel, const char16_t* name,
                             ZOLT_REF(tagKemoCookie) cookie, ClientErrorCode code, IBuffer* data)
      ZOLT_PURE;
  ZOLT_METHOD(OnInputStateChange)(ZOLT_THIS_ IImChannel* channel, const char16_t* name,
                                  InputState state) ZOLT_PURE;
  ZOLT_METHOD(OnHostAck)(ZOLT_THIS_ IImChannel* channel, const char16_t* name, IUnknown* context)
      ZOLT_PURE;
  ZOLT_METHOD(OnHostError)(ZOLT_THIS_ IImChannel* channel, const char16_t* name,
                           IUnknown* context, IError* error) ZOLT_PURE;
  ZOLT_METHOD(OnSessionEnded)(ZOLT_THIS_ IImChannel* channel, const char16_t* name) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_MESSAGING_IM_CHANNEL_H */
