/* IZukClientInfo: the client-identification record the login-host session sends as its
 * "00" and "01" packets (CLSID_ZukClientInfo in interfaces/class_ids.h). The object also
 * answers IBufferable (interfaces/net_buffer.h): Load kind 0 takes a 116-byte record,
 * kind 1 a "01" block of 1 to 1022 bytes (the given buffer itself is kept); Dump kind 0
 * writes the record, kind 1 the "01" block, kind 3 the YUT client-information record.
 * Usable from C.
 *
 * Threads: the owner's thread only.
 * Ownership: strings handed out are allocated strings the caller frees with
 * QuibFreeString; buffers and blocks handed out carry one reference for the caller;
 * arguments stay the caller's (SetLanguageOptions and Set01InitPacket copy).
 * Results: getters E_POINTER for a null out and E_FAIL when the record cannot be
 * read; setters E_FAIL when the write fails.
 * - Get/SetServiceType: U16 at 10. Get/SetVersionNumber(major, minor): U16 at 6 and 8.
 * - Get/SetDistributionChannel: U8 at 16 (the low byte is stored).
 * - Get/SetBuildOs: U16 at 4. Get/SetBuildOsVersion: U16 at 56. Get/SetBuildCpu: U16 at 18.
 * - GetLanguage: the tag of the language code at byte 40 (E_FAIL for a code without
 *   a tag). SetLanguage(tag): the tag's code (case-insensitive; an unknown tag gives
 *   E_FAIL and changes nothing).
 * - Get/SetLanguageOptions: the 8 bytes at 40; the setter fills what the buffer lacks
 *   with 0xFF (null: all eight 0xFF).
 * - Get/SetCountry: two letters at 24, stored upper-cased (other lengths E_INVALIDARG).
 * - Get/SetSessionFlags: U32 at 28. Bit 0x400 always says whether the language byte is
 *   set: every setter of language, options or flags re-derives it.
 * - Set01InitPacket(block): the block's TLVs (no prefix), 1 to 1022 bytes, become the
 *   "01" block; else E_FAIL and the old block stays. Get01InitPacket: a TLV block
 *   read from the "01" block (none: null out and E_FAIL). */
#ifndef INTERFACES_SIGNON_CLIENT_INFO_H
#define INTERFACES_SIGNON_CLIENT_INFO_H

#include "interfaces/net_buffer.h"

ZOLT_DEFINE_GUID(IID_IZukClientInfo, 0x264E7510, 0xC577, 0x4490, 0x8A, 0x43, 0x49, 0x8C, 0x4A,
                 0xF6, 0x0E, 0xB0)

/* Kinds of the record's IBufferable. */
#define ZUK_CLIENT_INFO_RECORD 0
#define ZUK_CLIENT_INFO_01_BLOCK 1
#define ZUK_CLIENT_INFO_YUT 3
/* Size of the record and the largest "01" block. */
#define ZUK_CLIENT_INFO_SIZE 116
#define ZUK_CLIENT_INFO_MAX_01 1022

#define ZOLT_SELF IZukClientInfo
ZOLT_INTERFACE_(IZukClientInfo, IUnknown) {
  ZOLT_INHERIT(ZOLT_IUNKNOWN_METHODS)
  ZOLT_METHOD(GetServiceType)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(SetServiceType)(ZOLT_THIS_ int32_t value) ZOLT_PURE;
  ZOLT_METHOD(GetVersionNumber)(ZOLT_THIS_ int32_t* major, int32_t* minor) ZOLT_PURE;
  ZOLT_METHOD(SetVersionNumber)(ZOLT_THIS_ int32_t major, int32_t minor) ZOLT_PURE;
  ZOLT_METHOD(GetDistributionChannel)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(SetDistributionChannel)(ZOLT_THIS_ int32_t value) ZOLT_PURE;
  ZOLT_METHOD(GetBuildOs)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(SetBuildOs)(ZOLT_THIS_ int32_t value) ZOLT_PURE;
  ZOLT_METHOD(GetBuildOsVersion)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(SetBuildOsVersion)(ZOLT_THIS_ int32_t value) ZOLT_PURE;
  ZOLT_METHOD(GetBuildCpu)(ZOLT_THIS_ int32_t* out) ZOLT_PURE;
  ZOLT_METHOD(SetBuildCpu)(ZOLT_THIS_ int32_t value) ZOLT_PURE;
  ZOLT_METHOD(GetLanguage)(ZOLT_THIS_ char16_t** tag) ZOLT_PURE;
  ZOLT_METHOD(SetLanguage)(ZOLT_THIS_ const char16_t* tag) ZOLT_PURE;
  ZOLT_METHOD(GetLanguageOptions)(ZOLT_THIS_ IBuffer** options) ZOLT_PURE;
  ZOLT_METHOD(SetLanguageOptions)(ZOLT_THIS_ IBuffer* options) ZOLT_PURE;
  ZOLT_METHOD(GetCountry)(ZOLT_THIS_ char16_t** country) ZOLT_PURE;
  ZOLT_METHOD(SetCountry)(ZOLT_THIS_ const char16_t* country) ZOLT_PURE;
  ZOLT_METHOD(GetSessionFlags)(ZOLT_THIS_ uint32_t* out) ZOLT_PURE;
  ZOLT_METHOD(SetSessionFlags)(ZOLT_THIS_ uint32_t flags) ZOLT_PURE;
  ZOLT_METHOD(Set01InitPacket)(ZOLT_THIS_ ITlvBlock* block) ZOLT_PURE;
  ZOLT_METHOD(Get01InitPacket)(ZOLT_THIS_ ITlvBlock** block) ZOLT_PURE;
};
#undef ZOLT_SELF

#endif /* INTERFACES_SIGNON_CLIENT_INFO_H */
