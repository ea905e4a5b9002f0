// Login service of the scripted PELAN test server: KEMO group 0x0017 as a login server
// speaks it, registered with TPelanServer::SetGroupHandler.
//
// The challenge login: a challenge request (0x0006) gets a key (0x0007, optionally
// asking for the second password hash with TLV 0x0026); the login request (0x0002) is
// checked against the test account, either by its response (TLV 0x0025 = MD5 over the
// key, MD5 of the password form and the machine information of TLV 0x004C, and the
// product text) or by its cleartext password (TLV 0x0002). The reply (0x0003) points at
// the configured main server with a cookie, or carries the refusal code the test chose
// (TLV 0x0008) or, for a wrong name or password, code 5. With a token key required, the
// server asks for it (0x000A) before replying and asks again after a wrong key.
//
// The single-sign-on, open-login and XOR-obscured variants send their request in the
// sign-on frame; SignOnFrameScript answers them in the sign-off frame.
//
// Framing and KEMO encoding go through the server's own codec (pelan_codec.h); only the
// MD5 comes from the runtime.
//
// Threads: the setters and snapshots may be called from any thread (a mutex guards the
// state); the handler runs on the server's thread.
#ifndef TESTS_SUPPORT_PELAN_LOGIN_SERVICE_H
#define TESTS_SUPPORT_PELAN_LOGIN_SERVICE_H

#include <stdint.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/pelan_server.h"

namespace PelanTest {

constexpr uint16_t kLoginGroup = 0x0017;

class TPelanLoginService {
 public:
  // Registers the group handler on the server.
  explicit TPelanLoginService(TPelanServer& server);
  TPelanLoginService(const TPelanLoginService&) = delete;
  TPelanLoginService& operator=(const TPelanLoginService&) = delete;

  // The one account the server knows (names compared without spaces and case).
  void SetAccount(const std::string& screenName, const std::string& password);
  // The product text mixed into the response; must equal the client's setting.
  void SetProductText(const std::string& text);
  // Where a successful reply points, and its cookie.
  void SetTicket(const std::string& host, uint16_t port, const Bytes& cookie);
  // Refuse every login with this Authorizer code (0: no refusal), and an optional URL.
  void SetRefusal(int32_t code, const std::string& url = std::string());
  // Ask for the second password hash in the challenge.
  void SetUseSecondHash(bool second);
  // Ask for a token key before the reply; an empty key asks for none.
  void SetTokenKey(const std::string& key);
  // The table of the XOR-obscured sign-on: when set, TLV 0x0002 of a sign-on frame holds
  // the password's first 32 UTF-8 bytes combined with it, which the server undoes.
  void SetObscuringTable(const Bytes& table);
  // TLVs added to every reply (upgrade notices and the like).
  void SetExtraReplyTlvs(const Bytes& tlvs);
  // Runs the action on connection `connection` right after answering its command of the
  // type (a fault at that point: close, reset, ...).
  void SetFaultAfter(size_t connection, uint16_t type, TAction action);
  // The server goes quiet on that connection: later commands get no answer (any thread;
  // also from a fault action).
  void Silence(size_t connection);

  // Snapshots.
  std::vector<TTlvList> ChallengeRequests();
  std::vector<TTlvList> LoginRequests();
  std::vector<std::string> TokenKeys();

  // The reply TLVs for a login request's TLVs (used for the sign-on frame variants too):
  // the ticket, a refusal, or code 5 for a wrong name or password. The key is the
  // challenge key sent on that connection (empty without one).
  Bytes ReplyFor(const TTlvList& request, const Bytes& key);

  // A script for one connection of the sign-on frame variants: our sign-on, the
  // client's sign-on (its TLVs recorded as a login request), then the reply in a
  // sign-off frame and a close.
  TScript SignOnFrameScript();
  // The usual first steps of a login connection: our sign-on, then the client's.
  static TScript LoginScript();

 private:
  struct SConnection {
    Bytes key;
    TTlvList pendingLogin;  // a login held back for the token key
    bool waitingForKey = false;
    bool silent = false;
  };
  void Handle(TPelanConnection& connection, const SKemo& kemo);
  void HandleChallengeRequest(TPelanConnection& connection, const SKemo& kemo);
  void HandleLoginRequest(TPelanConnection& connection, const SKemo& kemo);
  void HandleTokenKey(TPelanConnection& connection, const SKemo& kemo);
  void SendReply(TPelanConnection& connection, const Bytes& tlvs);
  bool CredentialsMatch(const TTlvList& request, const Bytes& key);

  std::mutex m_lock;
  std::string m_screenName;
  std::string m_password;
  std::string m_productText;
  std::string m_ticketHost = "127.0.0.1";
  uint16_t m_ticketPort = 0;
  Bytes m_cookie;
  int32_t m_refusal = 0;
  std::string m_refusalUrl;
  bool m_secondHash = false;
  std::string m_tokenKey;
  Bytes m_obscuringTable;
  Bytes m_extraTlvs;
  std::map<size_t, SConnection> m_connections;
  std::vector<TTlvList> m_challengeRequests;
  std::vector<TTlvList> m_loginRequests;
  std::vector<std::string> m_tokenKeys;
  std::map<std::pair<size_t, uint16_t>, TAction> m_faults;
};

// MD5 (runtime digest) of bytes.
Bytes Md5(const Bytes& bytes);
// The password forms a client hashes: UTF-8 cut to 32 bytes; the first 8 bytes with
// only ASCII letters and digits kept, lower-cased.
Bytes LongPasswordForm(const std::string& password);
Bytes ShortPasswordForm(const std::string& password);
// The response a client sends: MD5(key, MD5(form, machine information), product).
Bytes ChallengeResponse(const Bytes& key, const Bytes& form, const Bytes& machineInfo,
                        const std::string& productText);

}  // namespace PelanTest

#endif  // TESTS_SUPPORT_PELAN_LOGIN_SERVICE_H
