// The local contacts of each instance (the 176-byte records): its UDP address first,
// then its tunnel, then the address a STUN server saw (NAT-mapped) once discovery ran.
//
// Threads: the loop thread only.
#ifndef SIPXCALL_SIPX_CONTACTS_H
#define SIPXCALL_SIPX_CONTACTS_H

#include "interfaces/media_sipx.h"
#include "sipXcall/sipx_re.h"

namespace SipX {

SIPX_CONTACT_ID AddLocalContact(SIPX_INST instance, SIPX_CONTACT_TYPE type,
                                SIPX_TRANSPORT_TYPE transport, const struct sa& address,
                                const char* transportName, const char* routeId);
// Copies up to max records; the number copied.
size_t CopyLocalContacts(SIPX_INST instance, SIPX_CONTACT_ADDRESS* contacts, size_t max);
void ForgetContactsOf(SIPX_INST instance);

}  // namespace SipX

#endif  // SIPXCALL_SIPX_CONTACTS_H
