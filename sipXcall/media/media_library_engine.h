// The media clock of the library process: one, over alsa-lib devices, made on first use
// and ended when the library is unloaded.
//
// Threads: any.
#ifndef SIPXCALL_MEDIA_MEDIA_LIBRARY_ENGINE_H
#define SIPXCALL_MEDIA_MEDIA_LIBRARY_ENGINE_H

#include "sipXcall/media/media_engine.h"

namespace SipX::Media {

TMediaEngine& LibraryEngine();

}  // namespace SipX::Media

#endif  // SIPXCALL_MEDIA_MEDIA_LIBRARY_ENGINE_H
