// Secure IM content. A secure IM is an ordinary IIm of type
// "application/pkcs7-mime" whose text is the Base64 of a CMS message; the bytes inside
// that message are again an IM in its MIME form. These functions only move content;
// the callers sign, envelope, open and verify with ICmsServices.
//
// Threads: the caller's; the IM and buffers belong to that thread.
// Ownership: buffers handed out carry one reference for the caller.
#ifndef CORE_MESSAGING_SECURE_IM_H
#define CORE_MESSAGING_SECURE_IM_H

#include "interfaces/messaging_im.h"

namespace ZOLT {

// The bytes the IM's Base64 text decodes to, in a new buffer at position 0, when the
// type is exactly "application/pkcs7-mime" (case matters); E_FAIL otherwise.
HRESULT GetSecureImContent(IIm* im, IBuffer** out);
// Type := "application/pkcs7-mime", text := Base64 of the buffer's whole content.
HRESULT SetSecureImContent(IIm* im, IBuffer* content);
// Loads the IM from the buffer's cursor in its MIME form.
HRESULT LoadImFromMime(IIm* im, IBuffer* buffer);
// The IM's MIME form in a new buffer at position 0.
HRESULT DumpImToMime(IIm* im, IBuffer** out);

}  // namespace ZOLT

#endif  // CORE_MESSAGING_SECURE_IM_H
