// The condensed conference information "c-i": who is in a conference, as the host of a
// peer conference publishes it and the conference server sends it. A record of the
// runtime's table-driven XML serializer (runtime/xml_serializable.h); every name is in
// no namespace. A new record, and every child made while reading, has ints 0, bools
// false, texts empty, optional members absent and no repeated elements.
// Threads: none of its own; a record is used by one thread at a time.
#ifndef CORE_MEDIA_CONF_INFO_H
#define CORE_MEDIA_CONF_INFO_H

#include "runtime/bstr.h"
#include "runtime/xml_serializable.h"

namespace ZOLT {

// The role text of a conference's owner.
inline constexpr char16_t kOwnerRole[] = u"owner";

class SConfInfoMsg2 : public QUIB::TXmlSerializable {
 public:
  // "c-d": the conference description.
  class SConfDescElement : public QUIB::TXmlSerializable {
   public:
    const char* GetXmlName() const override { return nullptr; }
    const SXmlMapEntry* GetXmlEntries() const override;
    int32_t maxUsers = 0;       // "m-u-c"
    QUIB::TBstr startTime;      // "s-t"
    QUIB::TBstr endTime;        // "e-t"
    bool effectsAllowed = false;  // "e-a": any text but "false" reads true
  };

  // "c-s": the conference state.
  class SConfStateElement : public QUIB::TXmlSerializable {
   public:
    const char* GetXmlName() const override { return nullptr; }
    const SXmlMapEntry* GetXmlEntries() const override;
    int32_t userCount = 0;  // "u-c"
  };

  // "m": one medium of an endpoint.
  class SMediaElement : public QUIB::TXmlSerializable {
   public:
    const char* GetXmlName() const override { return nullptr; }
    const SXmlMapEntry* GetXmlEntries() const override;
    QUIB::TBstr type;  // attribute "t"
  };

  // "d-i": about a disconnection.
  class SDisconnectInfo : public QUIB::TXmlSerializable {
   public:
    const char* GetXmlName() const override { return nullptr; }
    const SXmlMapEntry* GetXmlEntries() const override;
    QUIB::TXmlOptional<QUIB::TBstr> by;      // "by"
    QUIB::TXmlOptional<QUIB::TBstr> reason;  // "r"
  };

  // "ep": a user's endpoint.
  class SEndpointElement : public QUIB::TXmlSerializable {
   public:
    const char* GetXmlName() const override { return nullptr; }
    const SXmlMapEntry* GetXmlEntries() const override;
    QUIB::TBstr status;  // "s": "c" connected, "o-h" on hold, "d" disconnected
    QUIB::TXmlMultiple<SMediaElement> media;                // "m"
    QUIB::TXmlOptional<QUIB::TBstr> disconnectionMethod;    // "d-m"
    QUIB::TXmlOptional<SDisconnectInfo> disconnectInfo;     // "d-i"
  };

  // "us": the users.
  class SUsersElement : public QUIB::TXmlSerializable {
   public:
    // "u": one user.
    class SUserElement : public QUIB::TXmlSerializable {
     public:
      const char* GetXmlName() const override { return nullptr; }
      const SXmlMapEntry* GetXmlEntries() const override;
      QUIB::TBstr screenName;  // attribute "sn"
      QUIB::TBstr role;        // attribute "r": kOwnerRole or empty
      SEndpointElement endpoint;  // "ep"
    };

    const char* GetXmlName() const override { return nullptr; }
    const SXmlMapEntry* GetXmlEntries() const override;
    QUIB::TXmlMultiple<SUserElement> users;
  };

  const char* GetXmlName() const override { return "c-i"; }
  const SXmlMapEntry* GetXmlEntries() const override;

  int32_t version = 0;  // attribute "v"
  QUIB::TBstr state;    // attribute "s": "f" for a full list
  QUIB::TBstr entity;   // attribute "en"
  QUIB::TXmlOptional<SConfDescElement> description;  // "c-d"
  QUIB::TXmlOptional<SConfStateElement> confState;   // "c-s"
  SUsersElement users;                                // "us"
};

}  // namespace ZOLT

#endif  // CORE_MEDIA_CONF_INFO_H
