// Certificate chains in their wire form: certificates (U16 length, DER bytes) one after
// another until the data ends, as certificate items, gateway answers and secure IMs
// carry them.
//
// Threads: the caller's; the buffers belong to that thread.
// Ownership: lists handed out carry one reference for the caller.
#ifndef CORE_SECURITY_CERT_CHAIN_H
#define CORE_SECURITY_CERT_CHAIN_H

#include "interfaces/net_buffer.h"
#include "interfaces/net_lists.h"

namespace ZOLT {

// Certificates (U16 length, DER bytes) until the buffer ends, in buffer order, each
// made by CLSID_X509Certificate; any short data or certificate that does not load
// discards the list and gives E_FAIL. E_POINTER for null arguments.
HRESULT MakeCertChain(IBuffer* buffer, IObjectList** out);
// The same over the value of one TLV of a block; an absent TLV gives the block's error.
HRESULT MakeCertChain(ITlvBlock* block, int32_t tag, IObjectList** out);

}  // namespace ZOLT

#endif  // CORE_SECURITY_CERT_CHAIN_H
