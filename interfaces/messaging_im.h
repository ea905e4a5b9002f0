/* The instant message (IIm, IImInternal; class CLSID_Im), the summary of a message
 * stored on the server (IImSummary; CLSID_ImSummary) and the user's buddy icon
 * (IBuddyIcon; CLSID_BuddyIcon). An IM also answers IBufferable for its three forms:
 * 0 fragments (channel 1), 1 TLVs (chat rooms, message sessions), 2 MIME (inside
 * secure IMs). Usable from C.
 *
 * Threads: a message, summary or icon is a value object used on the thread that holds
 * it.
 * Ownership: strings handed out are allocated strings (runtime/alloc_string.h) the
 * caller frees with QuibFreeString; interfaces handed out carry one reference for the
 * caller; arguments are borrowed unless an operation says it keeps them. A null
 * out-pointer gives E_POINTER. */
#ifndef INTERFACES_MESSAGING_IM_H
#define INTERFACES_MESSAGING_IM_H

#include "interfaces/messaging_segmentor.h"
#include "interfaces/net_buffer.h"
#include "interfaces/net_kemo.h"
#include "interfaces/session_values.h"

ZOLT_DEFINE_GUID(IID_IIm, 0x4B29B99F, 0xB92B, 0x41C6, 0xA4, 0x9D, 0x6B, 0x2A, 0x06, 0x4A, 0xDD,
                 0xDB)
ZOLT_DEFINE_GUID(IID_IImInternal, 0x48DF515C, 0xC3C7, 0x419C, 0xB0, 0x16, 0x34, 0x67, 0xB6, 0x81,
                 0x28, 0x1E)
ZOLT_DEFINE_GUID(IID_IImSummary, 0xC56B1E5C, 0xC81E, 0x40BD, 0xBD, 0x2B, 0x5D, 0x53, 0xD0, 0x9C,
                 0xDC, 0x5D)
ZOLT_DEFINE_GUID(IID_IBuddyIcon, 0x85249EBD, 0xB7C6, 0x4AA3, 0x9C, 0x7B, 0x93, 0x8E, 0x4B, 0x3F,
                 0xBD, 0xEE)

/* The flag word of an IM; what each bit means on channel 1 is the IM channel's
 * (interfaces/messaging_im_channel.h). */
typedef uint32_t ImFlags;
#define ImFlags_HostAck 0x01u
#define ImFlags_AutoResponse 0x02u
#define ImFlags_Offline 0x04u
#define ImFlags_BuddyIcon 0x08u
#define ImFlags_RequestIcon 0x10u
#define ImFlags_Extra 0x20u
#define ImFlags_SegmentCount 0x40u
#define ImFlags_NotSendable 0x80u

/* A peer's buddy-icon descriptor as an IM carries it. */
typedef struct BuddyIconDescription {
  int32_t size;
  uint16_t checksum;
  uint32_t timestamp;
} BuddyIconDescription;

#ifdef __cplusplus
struct IIm;
#else
typedef struct IIm IIm;
#endif

/* The MIME types the form-0 type codes name (0 and 1). */
#define kTextZukRtfMimeType u"text/x-zukrtf"
#define kAppPkcs7MimeType u"application/pkcs7-mime"

/* IIm, in slot order.
 * - GetType/SetType, GetText/SetText, GetLanguage/SetLanguage, GetSubject/SetSubject:
 *   the texts (a non-text type holds its content as Base64 text).
 * - GetFlags/SetFlags: the flag word, replaced whole.
 * - GetBuddyIconDescription(out): E_UNEXPECTED unless the flags have 0x08.
 * - GetPixoItem(type, out): E_FAIL when there is none. SetPixoItem(type, item):
 *   gives the item that type and replaces the item of that type, or appends it.
 * - GetSubscriptions/SetSubscriptions: the subscription bits.
 * - GetQuilletCapabilities(out): the capability bytes, rewound (a buffer holding the
 *   byte 1 is made and kept when there is none). IsQuilletCapabilityPresent(c): 0 yes,
 *   1 no. SetQuilletCapabilities(buffer): kept, shared; E_INVALIDARG (nothing changed)
 *   for a buffer without capability 1.
 * - GetTolvCookie/SetTolvCookie: the 8-byte cookie. GetTimestamp: seconds since 1970.
 * - SetSegmentor(segmentor): kept. Clone(out): a copy that shares the buddy-art list
 *   and the segmentor with this message. */
#define ZOLT_IIM_METHODS                                                                   \
  ZOLT_METHOD(GetType)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;                               \
  ZOLT_METHOD(SetType)(ZOLT_THIS_ const char16_t* type) ZOLT_PURE;                         \
  ZOLT_METHOD(GetText)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;                               \
  ZOLT_METHOD(SetText)(ZOLT_THIS_ const char16_t* text) ZOLT_PURE;                         \
  ZOLT_METHOD(GetLanguage)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;                           \
  ZOLT_METHOD(SetLanguage)(ZOLT_THIS_ const char16_t* language) ZOLT_PURE;                 \
  ZOLT_METHOD(GetFlags)(ZOLT_THIS_ ImFlags* out) ZOLT_PURE;                                \
  ZOLT_METHOD(SetFlags)(ZOLT_THIS_ ImFlags flags) ZOLT_PURE;                               \
  ZOLT_METHOD(GetBuddyIconDescription)(ZOLT_THIS_ BuddyIconDescription* out) ZOLT_PURE;    \
  ZOLT_METHOD(GetPixoItem)(ZOLT_THIS_ PixoItemType type, IPixoItem** out) ZOLT_PURE;       \
  ZOLT_METHOD(SetPixoItem)(ZOLT_THIS_ PixoItemType type, IPixoItem* item) ZOLT_PURE;       \
  ZOLT_METHOD(GetSubscriptions)(ZOLT_THIS_ uint32_t* out) ZOLT_PURE;                       \
  ZOLT_METHOD(SetSubscriptions)(ZOLT_THIS_ uint32_t subscriptions) ZOLT_PURE;              \
  ZOLT_METHOD(GetQuilletCapabilities)(ZOLT_THIS_ IBuffer** out) ZOLT_PURE;                 \
  ZOLT_METHOD(IsQuilletCapabilityPresent)(ZOLT_THIS_ int32_t capability) ZOLT_PURE;        \
  ZOLT_METHOD(SetQuilletCapabilities)(ZOLT_THIS_ IBuffer* capabilities) ZOLT_PURE;         \
  ZOLT_METHOD(GetTolvCookie)(ZOLT_THIS_ tagKemoCookie* out) ZOLT_PURE;                     \
  ZOLT_METHOD(SetTolvCookie)(ZOLT_THIS_ ZOLT_REF(tagKemoCookie) cookie) ZOLT_PURE;         \
  ZOLT_METHOD(GetTimestamp)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;                            \
  ZOLT_METHOD(SetSegmentor)(ZOLT_THIS_ IImSegmentor* segmentor) ZOLT_PURE;                 \
  ZOLT_METHOD(Clone)(ZOLT_THIS_ IIm** out) ZOLT_PURE;                                      \
  ZOLT_METHOD(GetSubject)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;                            \
  ZOLT_METHOD(SetSubject)(ZOLT_THIS_ const char16_t* subject) ZOLT_PURE;

#define ZOLT_SELF IIm
ZOLT_INTERFACE_(IIm, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_IIM_METHODS
};
#undef ZOLT_SELF

/* IImInternal = IIm plus, for the channels:
 * - Init(text, language, flags): sets them, drops the capabilities, clears the icon
 *   descriptor, time stamp now (not given); the type stays.
 * - GetTypeCode(out): 0 "text/x-zukrtf" (or empty), 1 "application/pkcs7-mime"; -1
 *   and E_FAIL for any other type. SetTypeCode(code): 0 or 1; another code empties
 *   the type and gives E_INVALIDARG.
 * - SetBuddyIconDescription(descriptor): copied; the flags stay.
 * - LoadTolvTlvs(block): TLVs 22 (sender's time stamp), 13 (buddy-art items), 12
 *   (subscriptions); 1 for a null block.
 * - DumpTolvTlvs(buffer): TLVs 13, 12 and 15 (segment count, flag 0x40), each when it
 *   applies; E_FAIL on a failed write or flag 0x40 without a segmentor.
 * - AdjustTimestamp(hostTime): moves a sender's time stamp from the server's clock to
 *   the local one; 1 and nothing changed when the stamp is local. */
#define ZOLT_SELF IImInternal
ZOLT_INTERFACE_(IImInternal, IIm) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS ZOLT_IIM_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ const char16_t* text, const char16_t* language, ImFlags flags)
      ZOLT_PURE;
  ZOLT_METHOD(GetTypeCode)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(SetTypeCode)(ZOLT_THIS_ int32_t code) ZOLT_PURE;
  ZOLT_METHOD(SetBuddyIconDescription)(ZOLT_THIS_ const BuddyIconDescription* descriptor)
      ZOLT_PURE;
  ZOLT_METHOD(LoadTolvTlvs)(ZOLT_THIS_ ITlvBlock* block) ZOLT_PURE;
  ZOLT_METHOD(DumpTolvTlvs)(ZOLT_THIS_ IBuffer* buffer) ZOLT_PURE;
  ZOLT_METHOD(AdjustTimestamp)(ZOLT_THIS_ int32_t hostTime) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IImSummary, in slot order: GetId(out), GetSender(out), GetTimestamp(out),
 * Load(buffer): U32 id, U8-length UTF-8 sender, U32 time stamp (E_FAIL when
 * short), Dump(buffer): E_NOTIMPL (summaries are only read). */
#define ZOLT_SELF IImSummary
ZOLT_INTERFACE_(IImSummary, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(GetId)(ZOLT_THIS_ uint32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetSender)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(GetTimestamp)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(Load)(ZOLT_THIS_ IBuffer* buffer) ZOLT_PURE;
  ZOLT_METHOD(Dump)(ZOLT_THIS_ IBuffer* buffer) ZOLT_PURE;
};
#undef ZOLT_SELF

/* IBuddyIcon, in slot order.
 * 1 Init(data, timestamp, name): keeps the data (shared); both checksums := the
 *   checksum of its content. 2 InitFromFile(path): the file's bytes, modification
 *   time and name; E_ACCESSDENIED when it cannot be read.
 * 3 GetSize, 4 GetData (rewound, null without data), 5 GetChecksum (declared),
 *   6 GetVerifiedChecksum (computed), 7 GetTimestamp, 8 GetName.
 * 9 PersistToFile(path): writes the data, then sets the file time; E_ACCESSDENIED.
 * 10 Load(buffer): the icon file form; E_FAIL when it is short or damaged (a
 *   damaged icon keeps the data with differing checksums). 11 Dump(buffer): 0. */
#define ZOLT_SELF IBuddyIcon
ZOLT_INTERFACE_(IBuddyIcon, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(Init)(ZOLT_THIS_ IBuffer* data, int32_t timestamp, const char16_t* name) ZOLT_PURE;
  ZOLT_METHOD(InitFromFile)(ZOLT_THIS_ const char16_t* path) ZOLT_PURE;
  ZOLT_METHOD(GetSize)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetData)(ZOLT_THIS_ IBuffer** out) ZOLT_PURE;
  ZOLT_METHOD(GetChecksum)(ZOLT_THIS_ uint16_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetVerifiedChecksum)(ZOLT_THIS_ uint16_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetTimestamp)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(GetName)(ZOLT_THIS_ char16_t** out) ZOLT_PURE;
  ZOLT_METHOD(PersistToFile)(ZOLT_THIS_ const char16_t* path) ZOLT_PURE;
  ZOLT_METHOD(Load)(ZOLT_THIS_ IBuffer* buffer) ZOLT_PURE;
  ZOLT_METHOD(Dump)(ZOLT_THIS_ IBuffer* buffer) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_MESSAGING_IM_H */
