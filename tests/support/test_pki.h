// Certificates made at test time with the openssl command: a root (self-signed, v3)
// and certificates it issues through "openssl ca" (v1, no extensions), with any
// subject and validity, or through "openssl x509 -req" (v3, with the extensions and
// serial number given); all signed with SHA-1 and 1024-bit keys unless SetStrength
// chose others (one key pair for every issued certificate); roots with the public
// exponent 3, and raw private-key operations on chosen blocks. Files live in the tool's
// temporary folder; results are DER, the last issued certificate is also LastPem().
#ifndef TESTS_SUPPORT_TEST_PKI_H
#define TESTS_SUPPORT_TEST_PKI_H

#include <string>
#include <vector>

#include "tests/support/openssl_tool.h"

namespace SecTest {

class TTestPki {
 public:
  using Bytes = std::vector<unsigned char>;

  // Makes the root "<name>" (valid from yesterday for 30 days) and the issued key.
  // False (with the tool's log) when openssl fails.
  bool Start(const std::string& rootName = "Test Root") {
    m_tool.WriteText("ca.cnf",
                     "[ca]\ndefault_ca=test\n[test]\ndir=.\ndatabase=index.txt\n"
                     "new_certs_dir=.\nserial=serial\ndefault_md=" + m_digest + "\npolicy=any\n"
                     "unique_subject=no\nemail_in_dn=no\ndefault_days=30\n"
                     "[any]\ncommonName=optional\norganizationName=optional\n");
    m_tool.WriteText("index.txt", "");
    m_tool.WriteText("serial", "1000\n");
    return MakeRoot("ca", rootName) &&
           m_tool.Run("req -new -newkey rsa:" + m_bits + " -nodes -keyout server.key -subj /CN=request "
                      "-out server.csr");
  }

  // Key size and digest of everything made after the call (before Start).
  void SetStrength(int bits, const std::string& digest) {
    m_bits = std::to_string(bits);
    m_digest = digest;
  }

  // Another self-signed root with its own key (files <prefix>.pem / .key).
  bool MakeRoot(const std::string& prefix, const std::string& name) {
    return m_tool.Run("req -x509 -newkey rsa:" + m_bits + " -nodes -" + m_digest + " -days 30 -keyout " + prefix +
                      ".key -out " + prefix + ".pem -subj '/CN=" + name + "'") &&
           m_tool.Run("x509 -in " + prefix + ".pem -outform DER -out " + prefix + ".der");
  }

  Bytes Root(const std::string& prefix = "ca") const { return m_tool.Read(prefix + ".der"); }

  // A self-signed root of `bits` whose key has the public exponent 3.
  bool MakeExponent3Root(const std::string& prefix, const std::string& name, int bits) {
    return m_tool.Run("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) +
                      " -pkeyopt rsa_keygen_pubexp:3 -out " + prefix + ".key") &&
           m_tool.Run("req -x509 -key " + prefix + ".key -" + m_digest + " -days 30 -out " + prefix +
                      ".pem -subj '/CN=" + name + "'") &&
           m_tool.Run("x509 -in " + prefix + ".pem -outform DER -out " + prefix + ".der");
  }

  // The raw private-key operation of the root prefix on a block of its modulus's
  // length (block^d mod n, no padding): a signature of any block. Empty on failure.
  Bytes SignRaw(const Bytes& block, const std::string& prefix = "ca") {
    const std::string name = "raw" + std::to_string(++m_count);
    m_tool.Write(name + ".in", block);
    if (!m_tool.Run("pkeyutl -decrypt -inkey " + prefix + ".key -pkeyopt rsa_padding_mode:none -in " +
                    name + ".in -out " + name + ".out"))
      return {};
    return m_tool.Read(name + ".out");
  }

  // A certificate for subject (openssl's /A=b/C=d form; '+' joins attributes of one
  // RDN) signed by the root prefix; dates as YYYYMMDDHHMMSSZ, empty for "from now, 30
  // days". Empty on failure.
  Bytes Issue(const std::string& subject, const std::string& start = "",
              const std::string& end = "", const std::string& issuer = "ca") {
    const std::string out = "issued" + std::to_string(++m_count);
    std::string command = "ca -batch -config ca.cnf -notext -preserveDN -multivalue-rdn -cert " +
                          issuer + ".pem -keyfile " + issuer + ".key -in server.csr -out " + out +
                          ".pem -subj '" + subject + "'";
    if (!start.empty()) command += " -startdate " + start;
    if (!end.empty()) command += " -enddate " + end;
    if (!m_tool.Run(command) || !m_tool.Run("x509 -in " + out + ".pem -outform DER -out " + out + ".der"))
      return {};
    m_last = out;
    return m_tool.Read(out + ".der");
  }

  // A v3 certificate of the issued key for subject, with the serial number (hex) and
  // the extension lines (openssl config syntax, e.g. "keyUsage=digitalSignature"),
  // valid from now for 30 days. Empty on failure.
  Bytes IssueV3(const std::string& subject, const std::string& serial,
                const std::string& extensions, const std::string& issuer = "ca") {
    const std::string out = "issued" + std::to_string(++m_count);
    m_tool.WriteText(out + ".ext", "[v3]\n" + extensions + "\n");
    if (!m_tool.Run("req -new -key server.key -multivalue-rdn -subj '" + subject + "' -out " + out + ".csr") ||
        !m_tool.Run("x509 -req -in " + out + ".csr -CA " + issuer + ".pem -CAkey " + issuer + ".key -" +
                    m_digest + " -days 30 -set_serial 0x" + serial + " -extfile " + out +
                    ".ext -extensions v3 -out " + out + ".pem") ||
        !m_tool.Run("x509 -in " + out + ".pem -outform DER -out " + out + ".der"))
      return {};
    m_last = out;
    return m_tool.Read(out + ".der");
  }

  // The PEM file of the last issued certificate.
  std::string LastPem() const { return m_tool.Path(m_last + ".pem"); }

  // A PKCS#12 file of a PEM certificate with the issued key under a friendly name;
  // legacy: 3DES and SHA-1 instead of OpenSSL's default AES and PBKDF2. Its path, or
  // empty on failure.
  std::string ExportPkcs12(const std::string& pem, const std::string& name,
                           const std::string& password, bool legacy) {
    const std::string out = "bundle" + std::to_string(++m_count) + ".p12";
    std::string command = "pkcs12 -export -in '" + pem + "' -inkey server.key -name '" + name +
                          "' -passout pass:" + password + " -out " + out;
    if (legacy) command += " -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1";
    return m_tool.Run(command) ? m_tool.Path(out) : std::string();
  }

  // The DER SubjectPublicKeyInfo of the issued key.
  Bytes IssuedPublicKey() {
    m_tool.Run("pkey -in server.key -pubout -outform DER -out server.pub");
    return m_tool.Read("server.pub");
  }

  std::string KeyPath() const { return m_tool.Path("server.key"); }
  const TOpensslTool& Tool() const { return m_tool; }

 private:
  TOpensslTool m_tool;
  int m_count = 0;
  std::string m_bits = "1024";
  std::string m_digest = "sha1";
  std::string m_last;
};

}  // namespace SecTest

#endif  // TESTS_SUPPORT_TEST_PKI_H
