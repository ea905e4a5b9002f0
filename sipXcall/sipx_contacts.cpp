/*
 * Keeps a list of local contact records for each instance in one static table and copies them out
 * in the order they were added. Adding for an instance not yet in the table creates its list.
 * Forgetting an instance drops the list together with its id counter, so ids are unique only
 * within one instance and start at 1 again afterwards.
 */
#include "sipXcall/sipx_contacts.h"

#include <cstdio>
#include <map>
#include <vector>

namespace SipX {

namespace {

struct TContacts {
  std::vector<SIPX_CONTACT_ADDRESS> records;
  SIPX_CONTACT_ID next = 1;
};

std::map<SIPX_INST, TContacts>& Table() {
  static std::map<SIPX_INST, TContacts> table;
  return table;
}

}  // namespace

SIPX_CONTACT_ID AddLocalContact(SIPX_INST instance, SIPX_CONTACT_TYPE type,
                                SIPX_TRANSPORT_TYPE transport, const struct sa& address,
                                const char* transportName, const char* routeId) {
  TContacts& contacts = Table()[instance];
  SIPX_CONTACT_ADDRESS record = {};
  record.id = contacts.next++;
  record.type = type;
  record.transport = transport;
  // A failed interface look-up leaves the name empty and the contact is still added.
  if (net_if_getname(record.interfaceName, sizeof record.interfaceName, AF_INET, &address) != 0)
    record.interfaceName[0] = '\0';
  if (re_snprintf(record.address, sizeof record.address, "%j", &address) < 0)
    record.address[0] = '\0';
  record.recordSize = sizeof record;
  record.port = sa_port(&address);
  std::snprintf(record.customTransportName, sizeof record.customTransportName, "%s",
                transportName ? transportName : "");
  std::snprintf(record.customRouteId, sizeof record.customRouteId, "%s", routeId ? routeId : "");
  contacts.records.push_back(record);
  return record.id;
}

size_t CopyLocalContacts(SIPX_INST instance, SIPX_CONTACT_ADDRESS* contacts, size_t max) {
  const auto found = Table().find(instance);
  if (found == Table().end()) return 0;
  size_t copied = 0;
  for (const SIPX_CONTACT_ADDRESS& record : found->second.records) {
    // Tested before the write, so with max 0 the contacts pointer is not touched.
    if (copied == max) break;
    contacts[copied++] = record;
  }
  return copied;
}

void ForgetContactsOf(SIPX_INST instance) { Table().erase(instance); }

}  // namespace SipX
