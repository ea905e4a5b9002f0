/*
 * Builds the process's single engine on the first call, clock thread included.
 */
#include "sipXcall/media/media_library_engine.h"

#include "sipXcall/media/media_alsa_device.h"

namespace SipX::Media {

TMediaEngine& LibraryEngine() {
  static TMediaEngine engine(TAlsaDevice::Open);
  return engine;
}

}  // namespace SipX::Media
