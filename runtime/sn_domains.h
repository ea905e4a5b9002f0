// Settings: the mail domains stripped from screen names by
// QuibCanonicalizeScreenName when the host has set no list of its own
// (QuibSetScreenNameDomains). Deployments put the service's own mail and messaging
// domains here; the values below are neutral placeholders. Entries are compared with
// the normalised name as they stand, so write them in lower case without spaces.
#ifndef RUNTIME_SN_DOMAINS_H
#define RUNTIME_SN_DOMAINS_H

namespace QUIB {

inline constexpr int kDefaultSnDomainCount = 7;
inline constexpr const char16_t* kDefaultSnDomains[kDefaultSnDomainCount] = {
    u"example.com",      u"example.net",      u"example.org",     u"mail.example.com",
    u"mail.example.net", u"im.example.org",   u"users.example",
};

}  // namespace QUIB

#endif  // RUNTIME_SN_DOMAINS_H
