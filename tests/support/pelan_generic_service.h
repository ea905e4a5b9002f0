// Generic service (KEMO group 1) of the scripted PELAN test server: the connection-level
// start-up as a host speaks it, registered with TPelanServer::SetGroupHandler.
//
// SignOnScript() gives the script of one connection: the server's sign-on, the client's
// sign-on (checked for version, cookie, client name and the reconnect TLV), then host
// online with the configured group list. The handler answers the rest: client versions
// (23) with host versions (24), the rate query (6) with the rate reply (7), the self-info
// query (14) with self information (15, under the query's request id); it records the
// rate subscription (8), pause acknowledgement (12) and client online (2); service
// requests (4) as the test chose. Pause,
// resume, migration, rate changes and errors are sent when the test asks for them.
//
// Encoding goes through the server's own codec (pelan_codec.h).
//
// Threads: setters, actions and snapshots may be called from any thread (a mutex guards
// the state); the handler runs on the server's thread.
#ifndef TESTS_SUPPORT_PELAN_GENERIC_SERVICE_H
#define TESTS_SUPPORT_PELAN_GENERIC_SERVICE_H

#include <stdint.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/pelan_server.h"

namespace PelanTest {

constexpr uint16_t kGenericGroup = 0x0001;

class TPelanGenericService {
 public:
  // Registers the group handler on the server.
  explicit TPelanGenericService(TPelanServer& server);
  TPelanGenericService(const TPelanGenericService&) = delete;
  TPelanGenericService& operator=(const TPelanGenericService&) = delete;

  // Groups announced at host online (default {1}) and the version given for each (a
  // group without an entry gets 1; group 1 gets 4).
  void SetGroups(const std::vector<uint16_t>& groups);
  void SetHostVersion(uint16_t group, uint16_t version);
  // The cookie the client's sign-on must carry (empty: not checked).
  void SetCookie(const Bytes& cookie);
  // Do not answer the self-info query (the client's start-up then runs out of time).
  void SetAnswerSelfInfo(bool answer);
  // Answers another command type (a family of its own file, e.g. pelan_pixo_query.h).
  void SetCommandHandler(uint16_t type, TGroupHandler handler);

  // How service requests (4) are answered: not at all (the default), with a redirect (5)
  // to host:port with the cookie, or with an error (1) of the code and subcode (TLV 8).
  void SetServiceRedirect(const std::string& host, uint16_t port, const Bytes& cookie);
  void SetServiceError(uint16_t code, uint16_t subcode);
  // The screen name of the own user-information block on every connection without a name
  // of its own (default "self").
  void SetSelfName(const std::string& name);
  // The TLVs of the own user-information block (count and bytes; default none) and whole
  // user blocks sent after it (e.g. the own instance's).
  void SetSelfTlvs(uint16_t count, const Bytes& tlvs, const Bytes& moreBlocks = {});
  // The TLVs of a block of the own instance sent after the own block on every
  // connection, under the connection's name (count and bytes; count 0, the default,
  // sends none). Unlike SetSelfTlvs' whole blocks it names each session itself, so two
  // sessions can each learn their own instance record (name, real address).
  void SetOwnInstanceTlvs(uint16_t count, const Bytes& tlvs);

  // The script of one connection: sign-ons and host online.
  TScript SignOnScript();
  // The same for a connection that signs on with its own cookie and serves the groups,
  // after the steps of start.
  TScript SignOnScript(const Bytes& cookie, const std::vector<uint16_t>& groups,
                       TScript start = TScript());
  // The name self information gives on one connection.
  void SetSelfName(size_t connection, const std::string& name);
  // Groups whose subtypes the rate class also holds (those of other connections).
  void AddRateGroup(uint16_t group);

  // Commands sent on a connection when the test asks (false: no such connection).
  bool Pause(size_t connection);
  bool Resume(size_t connection);
  // Migration of the groups (none: all but group 1) to host:port with a cookie.
  bool Migrate(size_t connection, const std::vector<uint16_t>& groups, const std::string& host,
               uint16_t port, const Bytes& cookie);
  // A rate change with the code for class 1.
  bool RateChange(size_t connection, uint16_t code);
  // The rate notice (code 2) giving class 1 the current average, for a handler to send
  // on its own connection (below 2000 the client's class is limited).
  static SKemo RateNotice(uint32_t average);
  // An error reply to the request id.
  bool Error(size_t connection, uint32_t requestId, uint16_t code);
  // Own user information naming another signed-on instance of the account (its
  // number; online or gone), as the host reports one signing on or off.
  bool PushInstance(size_t connection, uint16_t instance, bool online);

  // Snapshots, per connection in accept order.
  // The group-1 command types the client sent, in order.
  std::vector<uint16_t> Commands(size_t connection);
  // The body of the last command of the type (empty when none).
  Bytes LastBody(size_t connection, uint16_t type);
  // The bodies of every command of the type, in order.
  std::vector<Bytes> Bodies(size_t connection, uint16_t type);
  // Whether client online arrived.
  bool Online(size_t connection);
  // The client's sign-on TLVs.
  TTlvList SignOnTlvs(size_t connection);

 private:
  void Handle(TPelanConnection& connection, const SKemo& kemo);
  // The handler a test set for the command's type, if any.
  void RunCommandHandler(TPelanConnection& connection, const SKemo& kemo);
  Bytes RateReply() const;
  std::string SelfName(size_t connection) const;
  Bytes SelfInfo(size_t connection) const;
  static SKemo Command(uint16_t type, uint32_t requestId, const Bytes& body);
  static SKemo RateChangeCommand(uint16_t code, uint32_t average);

  TPelanServer& m_server;
  std::mutex m_lock;
  std::vector<uint16_t> m_groups{kGenericGroup};
  std::map<uint16_t, uint16_t> m_versions;
  Bytes m_cookie;
  bool m_answerSelfInfo = true;
  enum EServiceAnswer { kNoAnswer, kRedirect, kServiceError } m_serviceAnswer = kNoAnswer;
  Bytes m_serviceReply;
  std::string m_selfName = "self";
  uint16_t m_selfTlvCount = 0;
  Bytes m_selfTlvs;
  Bytes m_selfMoreBlocks;
  uint16_t m_instanceTlvCount = 0;
  Bytes m_instanceTlvs;
  std::map<size_t, std::vector<SKemo>> m_received;
  std::map<uint16_t, TGroupHandler> m_commandHandlers;
  std::vector<uint16_t> m_rateGroups;
  std::map<size_t, std::string> m_selfNames;
};

}  // namespace PelanTest

#endif  // TESTS_SUPPORT_PELAN_GENERIC_SERVICE_H
