/*
 * Plays the server side of a login for one configured account. Handle splits the group's commands
 * by subtype: a challenge request stores a key for its connection, a login request is checked with
 * that key, and a login that still needs a token key is parked until the right one arrives.
 * ReplyFor builds the reply both for this path and for SignOnFrameScript, where the request comes
 * in the sign-on frame without a challenge. Settings, recorded requests and connection state share
 * m_lock, which is not recursive: CredentialsMatch expects it held, while ReplyFor takes it
 * itself.
 */
#include "tests/support/pelan_login_service.h"

#include <memory>

#include "runtime/digest.h"

namespace PelanTest {

namespace {

constexpr uint16_t kLoginRequest = 0x0002;
constexpr uint16_t kLoginReply = 0x0003;
constexpr uint16_t kChallengeRequest = 0x0006;
constexpr uint16_t kChallenge = 0x0007;
constexpr uint16_t kTokenKeyRequest = 0x000A;
constexpr uint16_t kTokenKeyAnswer = 0x000B;

constexpr uint16_t kTlvScreenName = 0x0001;
constexpr uint16_t kTlvCleartext = 0x0002;
constexpr uint16_t kTlvErrorUrl = 0x0004;
constexpr uint16_t kTlvHost = 0x0005;
constexpr uint16_t kTlvLoginError = 0x0008;
constexpr uint16_t kTlvResponse = 0x0025;
constexpr uint16_t kTlvSecondHash = 0x0026;
constexpr uint16_t kTlvMachineInfo = 0x004C;
constexpr uint16_t kTlvSsoSecond = 0x004D;
constexpr uint16_t kTlvSsoFirst = 0x004E;
constexpr uint16_t kTlvSsoMarker = 0x004F;
constexpr uint16_t kTlvOpenMarker = 0x008F;
constexpr uint16_t kTlvOpenSecond = 0x0090;
constexpr uint16_t kTlvOpenFirst = 0x0091;
constexpr uint16_t kTlvOpenRest = 0x0092;

constexpr int32_t kMismatchNickOrPassword = 5;
constexpr int32_t kAdvisoryUpgrade = 28;

// Spaces removed, ASCII case folded.
std::string NormalName(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == ' ') continue;
    // Folding by hand keeps the result independent of the locale and leaves UTF-8 bytes alone: "Te
    // St" and "test" both become "test".
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace

Bytes Md5(const Bytes& bytes) {
  QUIB::TMd5Digest md5;
  // data() of an empty vector may be null, so Update is skipped and the digest is that of zero
  // bytes.
  if (!bytes.empty()) md5.Update(bytes.data(), static_cast<int>(bytes.size()));
  Bytes out(16);
  md5.Finish(out.data(), static_cast<int>(out.size()));
  return out;
}

Bytes LongPasswordForm(const std::string& password) {
  // The cut counts bytes, so a UTF-8 character that straddles byte 32 is split. A shorter password
  // is used whole.
  return ToBytes(password.substr(0, 32));
}

// The cut comes before the filter, so later characters do not replace dropped ones: "Ab-1 cdEfg"
// is cut to "Ab-1 cdE" and gives "ab1cde".
Bytes ShortPasswordForm(const std::string& password) {
  Bytes out;
  for (char c : password.substr(0, 8)) {
    if (c >= 'A' && c <= 'Z') out.push_back(static_cast<uint8_t>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(static_cast<uint8_t>(c));
  }
  return out;
}

// The parts are joined without lengths or separators, so their order matters. The inner hash goes
// in as 16 raw bytes, not as hex text.
Bytes ChallengeResponse(const Bytes& key, const Bytes& form, const Bytes& machineInfo,
                        const std::string& productText) {
  Bytes hashed = form;
  PutBytes(hashed, machineInfo);
  Bytes message = key;
  PutBytes(message, Md5(hashed));
  PutBytes(message, ToBytes(productText));
  return Md5(message);
}

TPelanLoginService::TPelanLoginService(TPelanServer& server) {
  // The handler keeps a bare this, so the service must live as long as the server can still call
  // it.
  server.SetGroupHandler(kLoginGroup, [this](TPelanConnection& connection, const SKemo& kemo) {
    Handle(connection, kemo);
  });
}

void TPelanLoginService::SetAccount(const std::string& screenName, const std::string& password) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_screenName = screenName;
  m_password = password;
}

void TPelanLoginService::SetProductText(const std::string& text) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_productText = text;
}

void TPelanLoginService::SetTicket(const std::string& host, uint16_t port, const Bytes& cookie) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_ticketHost = host;
  m_ticketPort = port;
  m_cookie = cookie;
}

void TPelanLoginService::SetRefusal(int32_t code, const std::string& url) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_refusal = code;
  m_refusalUrl = url;
}

// The flag is read when the challenge is sent and again when the response is checked, so changing
// it in between can make a correct response fail.
void TPelanLoginService::SetUseSecondHash(bool second) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_secondHash = second;
}

void TPelanLoginService::SetTokenKey(const std::string& key) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_tokenKey = key;
}

void TPelanLoginService::SetObscuringTable(const Bytes& table) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_obscuringTable = table;
}

void TPelanLoginService::SetExtraReplyTlvs(const Bytes& tlvs) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_extraTlvs = tlvs;
}

// Returns a copy made under the lock, so a test can walk it while the server's thread goes on
// recording.
std::vector<TTlvList> TPelanLoginService::ChallengeRequests() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_challengeRequests;
}

std::vector<TTlvList> TPelanLoginService::LoginRequests() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_loginRequests;
}

std::vector<std::string> TPelanLoginService::TokenKeys() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_tokenKeys;
}

TScript TPelanLoginService::LoginScript() {
  TScript script;
  script.SendSignOn().ExpectSignOn();
  return script;
}

TScript TPelanLoginService::SignOnFrameScript() {
  // The reply is computed when the client's sign-on arrives but sent by a later step, so the two
  // lambdas share it through this pointer.
  auto reply = std::make_shared<Bytes>();
  TScript script;
  script.SendSignOn()
      .ExpectSignOn({},
                    [this, reply](const SSignOn& signOn) {
                      {
                        // The lock covers only the recording, because ReplyFor locks the same
                        // mutex.
                        std::lock_guard<std::mutex> hold(m_lock);
                        m_loginRequests.push_back(signOn.tlvs);
                      }
                      *reply = ReplyFor(signOn.tlvs, {});
                      return std::string();
                    })
      .Do([reply](TPelanConnection& c) { c.Send(kChannelSignOff, *reply); })
      .Close();
  return script;
}

void TPelanLoginService::Handle(TPelanConnection& connection, const SKemo& kemo) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // The first command of a connection creates its state here, with silent false. Commands on a
    // silenced connection are neither recorded nor answered, and their faults do not run.
    if (m_connections[connection.Index()].silent) return;
  }
  switch (kemo.type) {
    case kChallengeRequest:
      HandleChallengeRequest(connection, kemo);
      break;
    case kLoginRequest:
      HandleLoginRequest(connection, kemo);
      break;
    case kTokenKeyAnswer:
      HandleTokenKey(connection, kemo);
      break;
    default:
      connection.Fail("login service: unexpected subtype " + std::to_string(kemo.type));
      break;
  }
  // The fault is copied out and run after the lock is released, so that it may call Silence, which
  // locks again. It stays registered and fires after each command of its type. For a login held
  // back for the token key, it runs after the key request, not after the reply.
  TAction fault;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_faults.find({connection.Index(), kemo.type});
    if (it != m_faults.end()) fault = it->second;
  }
  if (fault) fault(connection);
}

// There is one action for each pair of connection and type; a second call for the same pair
// replaces the first.
void TPelanLoginService::SetFaultAfter(size_t connection, uint16_t type, TAction action) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_faults[{connection, type}] = std::move(action);
}

void TPelanLoginService::Silence(size_t connection) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_connections[connection].silent = true;
}

void TPelanLoginService::HandleChallengeRequest(TPelanConnection& connection, const SKemo& kemo) {
  TTlvList tlvs;
  if (!ParseTlvs(kemo.body.data(), kemo.body.size(), &tlvs)) {
    connection.Fail("login service: malformed challenge request");
    return;
  }
  // The key follows from the connection index, for example "key3-4711" for index 3, so a response
  // made for another connection's key does not match.
  Bytes key = ToBytes("key" + std::to_string(connection.Index()) + "-4711");
  SKemo challenge;
  challenge.group = kLoginGroup;
  challenge.type = kChallenge;
  PutU16(challenge.body, static_cast<uint16_t>(key.size()));
  PutBytes(challenge.body, key);
  std::lock_guard<std::mutex> hold(m_lock);
  // This TLV has no value and follows the length-prefixed key.
  if (m_secondHash) PutTlv(challenge.body, kTlvSecondHash, {});
  // The request is recorded before the challenge is sent, so a test that has seen the challenge
  // also finds the request in the snapshot.
  m_challengeRequests.push_back(tlvs);
  m_connections[connection.Index()].key = key;
  connection.SendKemo(challenge);
}

void TPelanLoginService::HandleLoginRequest(TPelanConnection& connection, const SKemo& kemo) {
  TTlvList tlvs;
  if (!ParseTlvs(kemo.body.data(), kemo.body.size(), &tlvs)) {
    connection.Fail("login service: malformed login request");
    return;
  }
  Bytes key;
  bool askKey = false;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_loginRequests.push_back(tlvs);
    SConnection& state = m_connections[connection.Index()];
    key = state.key;
    // The token key is asked for only when the login would otherwise succeed without any code. A
    // wrong password or a configured refusal, code 28 included, is answered at once.
    askKey = !m_tokenKey.empty() && m_refusal == 0 && CredentialsMatch(tlvs, key);
    if (askKey) {
      state.pendingLogin = tlvs;
      state.waitingForKey = true;
    }
  }
  if (askKey) {
    connection.SendKemo(SKemo{kLoginGroup, kTokenKeyRequest, 0, 0, {}, {}});
    return;
  }
  SendReply(connection, ReplyFor(tlvs, key));
}

void TPelanLoginService::HandleTokenKey(TPelanConnection& connection, const SKemo& kemo) {
  TReader reader(kemo.body);
  uint16_t length = 0;
  Bytes key;
  if (!reader.U16(&length) || !reader.Take(length, &key)) {
    connection.Fail("login service: malformed token key");
    return;
  }
  TTlvList pending;
  Bytes challengeKey;
  bool accepted = false;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // Each well-formed key is recorded before it is judged, so TokenKeys also lists wrong and
    // unrequested ones.
    m_tokenKeys.push_back(Text(key));
    SConnection& state = m_connections[connection.Index()];
    if (!state.waitingForKey) {
      connection.Fail("login service: token key nobody asked for");
      return;
    }
    // A wrong key leaves the wait and the parked login in place, so the client can try again. The
    // right key ends the wait, and another one after that fails the connection.
    accepted = Text(key) == m_tokenKey;
    if (accepted) {
      state.waitingForKey = false;
      pending = state.pendingLogin;
      challengeKey = state.key;
    }
  }
  if (!accepted) {
    connection.SendKemo(SKemo{kLoginGroup, kTokenKeyRequest, 0, 0, {}, {}});
    return;
  }
  // ReplyFor checks the parked login again with the current settings, so a refusal set during the
  // wait takes effect.
  SendReply(connection, ReplyFor(pending, challengeKey));
}

void TPelanLoginService::SendReply(TPelanConnection& connection, const Bytes& tlvs) {
  SKemo reply;
  reply.group = kLoginGroup;
  reply.type = kLoginReply;
  reply.body = tlvs;
  connection.SendKemo(reply);
}

// The caller holds m_lock. After the name, the first form found decides alone, in the order
// cleartext, single sign-on, open login, challenge response; a failed form does not fall through
// to the next.
bool TPelanLoginService::CredentialsMatch(const TTlvList& request, const Bytes& key) {
  const STlv* name = FindTlv(request, kTlvScreenName);
  if (!name || NormalName(Text(name->value)) != NormalName(m_screenName)) return false;
  if (const STlv* cleartext = FindTlv(request, kTlvCleartext)) {
    if (m_obscuringTable.empty()) return Text(cleartext->value) == m_password;
    Bytes password = cleartext->value;
    // XOR with the same table restores the password. A table shorter than the password repeats:
    // with 4 entries, the byte at index 5 uses entry 1.
    for (size_t i = 0; i < password.size(); ++i) password[i] ^= m_obscuringTable[i % m_obscuringTable.size()];
    return password == LongPasswordForm(m_password);
  }
  // The account's password must be set to both parts joined by "||": "abc" in TLV 0x4E and "def"
  // in TLV 0x4D match "abc||def".
  if (FindTlv(request, kTlvSsoMarker)) {
    const STlv* first = FindTlv(request, kTlvSsoFirst);
    const STlv* second = FindTlv(request, kTlvSsoSecond);
    return first && second && Text(first->value) + "||" + Text(second->value) == m_password;
  }
  if (FindTlv(request, kTlvOpenMarker)) {
    const STlv* first = FindTlv(request, kTlvOpenFirst);
    const STlv* second = FindTlv(request, kTlvOpenSecond);
    const STlv* rest = FindTlv(request, kTlvOpenRest);
    return first && second && rest &&
           Text(first->value) + "||" + Text(second->value) + "||" + Text(rest->value) == m_password;
  }
  const STlv* response = FindTlv(request, kTlvResponse);
  if (!response || key.empty()) return false;
  const STlv* machine = FindTlv(request, kTlvMachineInfo);
  // Missing machine information is hashed as empty, not treated as an error.
  const Bytes machineInfo = machine ? machine->value : Bytes();
  const Bytes form = m_secondHash ? ShortPasswordForm(m_password) : LongPasswordForm(m_password);
  return response->value == ChallengeResponse(key, form, machineInfo, m_productText);
}

Bytes TPelanLoginService::ReplyFor(const TTlvList& request, const Bytes& key) {
  std::lock_guard<std::mutex> hold(m_lock);
  Bytes tlvs;
  const STlv* name = FindTlv(request, kTlvScreenName);
  // The name goes back as the client spelled it, not as SetAccount did.
  if (name) PutTlv(tlvs, kTlvScreenName, name->value);
  const bool match = CredentialsMatch(request, key);
  // A mismatch outranks the configured refusal: with refusal 28 and a wrong password the code is
  // 5.
  const int32_t code = !match ? kMismatchNickOrPassword : m_refusal;
  if (code != 0) {
    PutTlvU16(tlvs, kTlvLoginError, static_cast<uint16_t>(code));
    if (!m_refusalUrl.empty()) PutTlv(tlvs, kTlvErrorUrl, ToBytes(m_refusalUrl));
  }
  // Code 28 is the one nonzero code that still carries the ticket, so that reply holds both an
  // error and a host with a cookie.
  if (code == 0 || code == kAdvisoryUpgrade) {
    PutTlv(tlvs, kTlvHost, ToBytes(m_ticketHost + ":" + std::to_string(m_ticketPort)));
    PutTlv(tlvs, kTlvCookie, m_cookie);
  }
  // The extra bytes must already be encoded TLVs. They are appended as they are, to refusals too.
  PutBytes(tlvs, m_extraTlvs);
  return tlvs;
}

}  // namespace PelanTest
