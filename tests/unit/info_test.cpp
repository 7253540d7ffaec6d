// The certificate description (DN text, serial, SANs, algorithm names, validity) and the
// information report in text and JSON.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "certificates.hpp"
#include "info.hpp"

using namespace tidewharf;
namespace fs = std::filesystem;

namespace {

const std::string fixtures = std::string(TW_FIXTURES) + "/certs";

struct tempDir {
  fs::path path;
  tempDir() {
    std::string t = (fs::temp_directory_path() / "tw-info-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~tempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

template <class T, void (*F)(T*)>
struct freeWith {
  void operator()(T* p) const { F(p); }
};
using keyPtr = std::unique_ptr<EVP_PKEY, freeWith<EVP_PKEY, EVP_PKEY_free>>;

// A test certificate: built by hand with OpenSSL, written as PEM.
struct certSpec {
  std::function<void(X509_NAME*)> subject = [](X509_NAME* n) {
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  };
  std::function<void(ASN1_INTEGER*)> serial = [](ASN1_INTEGER* s) { ASN1_INTEGER_set(s, 1); };
  long notBeforeOffset = -3600;
  long notAfterOffset = 3600;
  std::vector<std::pair<int, std::string>> sans;  // GEN_DNS name or GEN_IPADD raw bytes
  EVP_PKEY* key = nullptr;                        // default: a fresh P-256 key
  const EVP_MD* md = EVP_sha256();
  bool pss = false;
};

keyPtr p256() { return keyPtr(EVP_EC_gen("P-256")); }

void writeCert(const certSpec& want, const std::string& path) {
  keyPtr own;
  EVP_PKEY* key = want.key;
  if (!key) {
    own = p256();
    key = own.get();
  }
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  want.serial(X509_get_serialNumber(x));
  want.subject(X509_get_subject_name(x));
  X509_set_issuer_name(x, X509_get_subject_name(x));
  std::time_t now = std::time(nullptr);
  ASN1_TIME_set(X509_getm_notBefore(x), now + want.notBeforeOffset);
  ASN1_TIME_set(X509_getm_notAfter(x), now + want.notAfterOffset);
  X509_set_pubkey(x, key);
  if (!want.sans.empty()) {
    GENERAL_NAMES* names = GENERAL_NAMES_new();
    for (const auto& [type, value] : want.sans) {
      GENERAL_NAME* g = GENERAL_NAME_new();
      ASN1_STRING* s = type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
      ASN1_STRING_set(s, value.data(), static_cast<int>(value.size()));
      GENERAL_NAME_set0_value(g, type, s);
      sk_GENERAL_NAME_push(names, g);
    }
    X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
    GENERAL_NAMES_free(names);
  }
  if (want.pss) {
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit(mctx, &pctx, want.md, nullptr, key);
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    EXPECT_GT(X509_sign_ctx(x, mctx), 0);
    EVP_MD_CTX_free(mctx);
  } else {
    EXPECT_GT(X509_sign(x, key, want.md), 0);
  }
  FILE* f = std::fopen(path.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  X509_free(x);
}

void add(X509_NAME* n, const char* type, const std::string& value, int set = 0, int strType = V_ASN1_UTF8STRING) {
  ASN1_OBJECT* obj = OBJ_txt2obj(type, 0);
  ASSERT_TRUE(obj) << type;
  ASSERT_EQ(X509_NAME_add_entry_by_OBJ(n, obj, strType, reinterpret_cast<const unsigned char*>(value.data()),
                                       static_cast<int>(value.size()), -1, set),
            1);
  ASN1_OBJECT_free(obj);
}

config baseConfig() {
  config c;
  c.Listen = "0.0.0.0:9876";
  c.Token = std::string(64, 'a');
  c.DockerSock = "/var/run/docker.sock";
  c.Hostname = "agent-host";
  c.TLS = true;
  c.CertFile = fixtures + "/agent-host.crt";
  c.KeyFile = "/var/lib/tidewharf-docker-agent/agent.key";
  return c;
}

const std::string fixtureFingerprint = "55362545ed618e8704e732f8d2b041de87a962600e5b07a544241f6a88f14ecb";

}  // namespace

TEST(DistinguishedName, EscapesInValues) {
  struct Case { std::string in, want; } cases[] = {
      {"plain", "plain"},
      {"a,b+c", "a\\,b\\+c"},
      {"q\"b\\s", "q\\\"b\\\\s"},
      {"<x>;", "\\<x\\>\\;"},
      {" lead", "\\ lead"},
      {"trail ", "trail\\ "},
      {"in side", "in side"},
      {" ", "\\ "},
      {"#first", "\\#first"},
      {"not#first", "not#first"},
      {"=equals", "=equals"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeDNValue(c.in), c.want) << c.in;
}

// What the text report writes to a terminal: no byte of a control sequence gets through.
TEST(TerminalText, ControlsBecomeVisibleEscapes) {
  struct Case { std::string in, want; } cases[] = {
      {"plain CN=a\\,b", "plain CN=a\\,b"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {std::string("nul\0tab\tnl\ncr\r", 14), "nul\\x00tab\\x09nl\\x0acr\\x0d"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b" "2J", "csi\\u009b2J"},           // U+009B, the C1 CSI
      {"c1 ends\xc2\x9f|\xc2\xa0", "c1 ends\\u009f|\xc2\xa0"},  // U+00A0 is printable
      {"raw\x9b" "2J", "raw\\x9b2J"},                   // not UTF-8: the byte
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"cut\xc3", "cut\\xc3"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(terminalText(c.in), c.want) << c.in;
}

TEST(DistinguishedName, OrderMultiValuesAndUnknownTypes) {
  struct Case {
    std::string name;
    std::function<void(X509_NAME*)> build;
    std::string want;
  } cases[] = {
      {"agent's own", [](X509_NAME* n) { add(n, "O", "TideWharf Docker Agent"); add(n, "CN", "agent-host"); },
       "CN=agent-host,O=TideWharf Docker Agent"},
      {"organisation only", [](X509_NAME* n) { add(n, "O", "TideWharf Docker Agent"); }, "O=TideWharf Docker Agent"},
      {"empty", [](X509_NAME*) {}, ""},
      {"all named types in reverse order",
       [](X509_NAME* n) {
         add(n, "C", "DE", 0, V_ASN1_PRINTABLESTRING);
         add(n, "ST", "Bayern");
         add(n, "L", "Munich");
         add(n, "street", "Main St 1");
         add(n, "postalCode", "80331");
         add(n, "O", "Org");
         add(n, "OU", "Unit");
         add(n, "CN", "name");
         add(n, "serialNumber", "42", 0, V_ASN1_PRINTABLESTRING);
       },
       "SERIALNUMBER=42,CN=name,OU=Unit,O=Org,POSTALCODE=80331,STREET=Main St 1,L=Munich,ST=Bayern,C=DE"},
      {"several values of a type, also across RDNs, in certificate order",
       [](X509_NAME* n) {
         add(n, "OU", "first");
         add(n, "CN", "one");
         add(n, "OU", "second", -1);  // same RDN as CN=one
         add(n, "CN", "two");
         add(n, "OU", "third");
       },
       "CN=one+CN=two,OU=first+OU=second+OU=third"},
      {"unknown types at the end, reversed, as hex DER",
       [](X509_NAME* n) {
         add(n, "1.2.3.4", "foo");
         add(n, "O", "Org");
         add(n, "emailAddress", "a@b", 0, V_ASN1_IA5STRING);
         add(n, "1.3.6.1.4.1.99999.1", "x", -1, V_ASN1_PRINTABLESTRING);  // multi-valued with the email
       },
       "O=Org,1.3.6.1.4.1.99999.1=#130178,1.2.840.113549.1.9.1=#1603614062,1.2.3.4=#0c03666f6f"},
      {"escapes in values",
       [](X509_NAME* n) {
         add(n, "CN", " a,b ");
         add(n, "O", "#x+y");
       },
       "CN=\\ a\\,b\\ ,O=\\#x\\+y"},
      {"BMPString value is decoded",
       [](X509_NAME* n) { add(n, "O", std::string("\0O\0r\0g", 6), 0, V_ASN1_BMPSTRING); },
       "O=Org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    X509_NAME* n = X509_NAME_new();
    c.build(n);
    EXPECT_EQ(distinguishedNameText(n), c.want);
    X509_NAME_free(n);
  }
}

TEST(Describe, FixtureCertificate) {
  auto d = describeCertificate(fixtures + "/agent-host.crt");
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->Path, fixtures + "/agent-host.crt");
  EXPECT_EQ(d->KeyPath, "");
  EXPECT_EQ(d->SHA256, fixtureFingerprint);
  EXPECT_EQ(d->Subject, "CN=agent-host,O=TideWharf Docker Agent");
  EXPECT_EQ(d->Issuer, d->Subject);
  EXPECT_EQ(d->Serial, "abc123");
  EXPECT_EQ(d->NotBefore, "2026-12-15T12:41:52Z");
  EXPECT_EQ(d->NotAfter, "2036-12-12T12:41:52Z");
  EXPECT_EQ(d->DNSNames, (std::vector<std::string>{"agent-host", "agent-host.example"}));
  EXPECT_TRUE(d->IPAddresses.empty());
  EXPECT_EQ(d->SignatureAlgorithm, "ECDSA-SHA256");
  EXPECT_EQ(d->PublicKeyAlgorithm, "ECDSA");
  EXPECT_TRUE(d->ValidNow);
}

TEST(Describe, GeneratedCertificate) {
  for (std::string host : {"agent-host", "192.0.2.7", "2001:db8::7", ""}) {
    SCOPED_TRACE(host);
    tempDir t;
    auto made = ensureSelfSignedCertificate(t / "a.crt", t / "a.key", host);
    ASSERT_TRUE(made);
    auto d = describeCertificate(t / "a.crt");
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->SHA256, made->fingerprint);
    EXPECT_EQ(d->Subject, host.empty() ? "O=TideWharf Docker Agent" : "CN=" + host + ",O=TideWharf Docker Agent");
    EXPECT_EQ(d->Issuer, d->Subject);
    EXPECT_EQ(d->SignatureAlgorithm, "ECDSA-SHA256");
    EXPECT_EQ(d->PublicKeyAlgorithm, "ECDSA");
    EXPECT_TRUE(d->ValidNow);
    bool ip = host.find_first_of(".:") != std::string::npos;
    EXPECT_EQ(d->DNSNames, (!host.empty() && !ip ? std::vector<std::string>{host} : std::vector<std::string>{}));
    EXPECT_EQ(d->IPAddresses, (ip ? std::vector<std::string>{host} : std::vector<std::string>{}));
    // Serial: the certificate's number in lower-case hex without leading zeros.
    auto cert = readCertificate(t / "a.crt");
    ASSERT_TRUE(cert);
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert->get()), nullptr);
    char* hex = BN_bn2hex(bn);
    std::string want(hex);
    OPENSSL_free(hex);
    BN_free(bn);
    while (want.size() > 1 && want[0] == '0') want.erase(0, 1);
    for (auto& ch : want) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(d->Serial, want);
    // Times: whole seconds, UTC, "Z".
    EXPECT_EQ(d->NotBefore.size(), 20u);
    EXPECT_EQ(d->NotBefore.back(), 'Z');
    EXPECT_EQ(d->NotAfter.substr(0, 4), std::to_string(std::stoi(d->NotBefore.substr(0, 4)) + 10));
  }
}

TEST(Describe, SerialsSansAndValidity) {
  struct Case {
    std::string name;
    certSpec spec;
    std::function<void(const certDetails&)> check;
  };
  std::vector<Case> cases;
  {
    certSpec s;
    s.serial = [](ASN1_INTEGER* i) {
      BIGNUM* bn = nullptr;
      BN_hex2bn(&bn, "00ff01");
      BN_set_negative(bn, 1);
      BN_to_ASN1_INTEGER(bn, i);
      BN_free(bn);
    };
    cases.push_back({"negative serial", s, [](const certDetails& d) { EXPECT_EQ(d.Serial, "-ff01"); }});
  }
  {
    certSpec s;
    s.serial = [](ASN1_INTEGER* i) { ASN1_INTEGER_set(i, 0); };
    cases.push_back({"zero serial", s, [](const certDetails& d) { EXPECT_EQ(d.Serial, "0"); }});
  }
  {
    certSpec s;
    s.serial = [](ASN1_INTEGER* i) { ASN1_INTEGER_set(i, 0x0a0b); };
    cases.push_back({"small serial", s, [](const certDetails& d) { EXPECT_EQ(d.Serial, "a0b"); }});
  }
  {
    certSpec s;
    s.sans = {{GEN_IPADD, std::string("\xc0\x00\x02\x07", 4)},
              {GEN_DNS, "b.example"},
              {GEN_IPADD, std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16)},
              {GEN_IPADD, std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\x0a\x00\x00\x01", 16)},
              {GEN_DNS, "a.example"}};
    cases.push_back({"SANs in certificate order", s, [](const certDetails& d) {
                       EXPECT_EQ(d.DNSNames, (std::vector<std::string>{"b.example", "a.example"}));
                       EXPECT_EQ(d.IPAddresses, (std::vector<std::string>{"192.0.2.7", "2001:db8::1", "10.0.0.1"}));
                     }});
  }
  {
    certSpec s;
    s.notBeforeOffset = -3 * 86400;
    s.notAfterOffset = -86400;
    cases.push_back({"expired", s, [](const certDetails& d) { EXPECT_FALSE(d.ValidNow); }});
  }
  {
    certSpec s;
    s.notBeforeOffset = 86400;
    s.notAfterOffset = 2 * 86400;
    cases.push_back({"not yet valid", s, [](const certDetails& d) { EXPECT_FALSE(d.ValidNow); }});
  }
  {
    certSpec s;
    s.notBeforeOffset = -60;
    s.notAfterOffset = 3600;
    cases.push_back({"valid", s, [](const certDetails& d) { EXPECT_TRUE(d.ValidNow); }});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    tempDir t;
    writeCert(c.spec, t / "c.pem");
    auto d = describeCertificate(t / "c.pem");
    ASSERT_TRUE(d) << d.error().message;
    c.check(*d);
  }
}

TEST(Describe, AlgorithmNames) {
  keyPtr rsa(EVP_RSA_gen(2048));
  keyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  keyPtr p384(EVP_EC_gen("P-384"));
  ASSERT_TRUE(rsa && ed && p384);
  struct Case { std::string name; EVP_PKEY* key; const EVP_MD* md; bool pss; std::string sig, pub; } cases[] = {
      {"rsa sha256", rsa.get(), EVP_sha256(), false, "SHA256-RSA", "RSA"},
      {"rsa sha384", rsa.get(), EVP_sha384(), false, "SHA384-RSA", "RSA"},
      {"rsa sha512", rsa.get(), EVP_sha512(), false, "SHA512-RSA", "RSA"},
      {"rsa sha1", rsa.get(), EVP_sha1(), false, "SHA1-RSA", "RSA"},
      {"rsa pss sha256", rsa.get(), EVP_sha256(), true, "SHA256-RSAPSS", "RSA"},
      {"rsa pss sha512", rsa.get(), EVP_sha512(), true, "SHA512-RSAPSS", "RSA"},
      {"ecdsa sha384", p384.get(), EVP_sha384(), false, "ECDSA-SHA384", "ECDSA"},
      {"ecdsa sha512", p384.get(), EVP_sha512(), false, "ECDSA-SHA512", "ECDSA"},
      {"ed25519", ed.get(), nullptr, false, "Ed25519", "Ed25519"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tempDir t;
    certSpec s;
    s.key = c.key;
    s.md = c.md;
    s.pss = c.pss;
    writeCert(s, t / "c.pem");
    auto d = describeCertificate(t / "c.pem");
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->SignatureAlgorithm, c.sig);
    EXPECT_EQ(d->PublicKeyAlgorithm, c.pub);
  }
}

TEST(Describe, ErrorsOfReadCertificatePassThrough) {
  tempDir t;
  std::ofstream(t / "bad.pem") << "no block here\n";
  auto d = describeCertificate(t / "bad.pem");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, t / "bad.pem" + " does not contain a PEM certificate");
}

TEST(AgentInfo, TextReports) {
  tempDir t;
  const std::string env = "/etc/tidewharf/docker-agent.env";
  const std::string head =
      "TideWharf Docker Agent 0.38.7\n"
      "Listen: https://0.0.0.0:9876\n"
      "Hostname: agent-host\n"
      "Docker socket: /var/run/docker.sock\n"
      "Configuration: /etc/tidewharf/docker-agent.env\n";
  const std::string redacted =
      "Token redacted. Use 'sudo tidewharf-docker-agent info --show-token' or 'show-token' to reveal it.\n";
  const std::string block =
      "  Certificate: " + fixtures + "/agent-host.crt\n"
      "  Private key: /var/lib/tidewharf-docker-agent/agent.key (contents never displayed)\n"
      "  SHA-256: " + fixtureFingerprint + "\n"
      "  Subject: CN=agent-host,O=TideWharf Docker Agent\n"
      "  Issuer: CN=agent-host,O=TideWharf Docker Agent\n"
      "  Serial: abc123\n"
      "  Valid from: 2026-12-15T12:41:52Z\n"
      "  Valid until: 2036-12-12T12:41:52Z\n"
      "  Valid now: true\n"
      "  DNS SAN: agent-host, agent-host.example\n"
      "  IP SAN: \n"
      "  Signature algorithm: ECDSA-SHA256\n"
      "  Public key algorithm: ECDSA\n";

  struct Case {
    std::string name;
    std::function<void(config&)> edit;
    bool showToken;
    std::string want;
  } cases[] = {
      {"tls off", [](config& c) { c.TLS = false; }, false,
       "TideWharf Docker Agent 0.38.7\nListen: http://0.0.0.0:9876\nHostname: agent-host\n"
       "Docker socket: /var/run/docker.sock\nConfiguration: /etc/tidewharf/docker-agent.env\n"
       "Bearer token: configured=true length=64\nTLS certificate: disabled\n" + redacted},
      {"certificate missing", [&](config& c) { c.CertFile = t / "none.crt"; }, false,
       head + "Bearer token: configured=true length=64\nTLS certificate: missing\n" + redacted},
      {"certificate present", [](config&) {}, false,
       head + "Bearer token: configured=true length=64\nTLS certificate: present\n" + block + redacted},
      {"show token", [](config& c) { c.Token = "replace-with-a-long-random-token"; }, true,
       head + "Bearer token: configured=false length=32 value=replace-with-a-long-random-token\n"
              "TLS certificate: present\n" + block},
      {"no token", [](config& c) { c.Token = ""; c.TLS = false; c.Listen = "127.0.0.1:1"; }, true,
       "TideWharf Docker Agent 0.38.7\nListen: http://127.0.0.1:1\nHostname: agent-host\n"
       "Docker socket: /var/run/docker.sock\nConfiguration: /etc/tidewharf/docker-agent.env\n"
       "Bearer token: configured=false length=0 value=\nTLS certificate: disabled\n"},
      {"short token", [](config& c) { c.Token = std::string(23, 'x'); c.TLS = false; }, false,
       "TideWharf Docker Agent 0.38.7\nListen: http://0.0.0.0:9876\nHostname: agent-host\n"
       "Docker socket: /var/run/docker.sock\nConfiguration: /etc/tidewharf/docker-agent.env\n"
       "Bearer token: configured=false length=23\nTLS certificate: disabled\n" + redacted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config cfg = baseConfig();
    c.edit(cfg);
    std::ostringstream out;
    auto r = printAgentInfo(out, cfg, env, c.showToken, false);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(AgentInfo, JsonReports) {
  tempDir t;
  const std::string cert = fixtures + "/agent-host.crt";
  auto head = [](const std::string& listen, bool tls) {
    return "{\n"
           "  \"version\": \"0.38.7\",\n"
           "  \"listen\": \"" + listen + "\",\n"
           "  \"tls\": " + (tls ? "true" : "false") + ",\n"
           "  \"hostname\": \"agent-host\",\n"
           "  \"docker_socket\": \"/var/run/docker.sock\",\n"
           "  \"environment_file\": \"/e/agent.env\",\n";
  };
  struct Case {
    std::string name;
    std::function<void(config&)> edit;
    bool showToken;
    std::string want;
  } cases[] = {
      {"tls off", [](config& c) { c.TLS = false; }, false,
       head("0.0.0.0:9876", false) +
           "  \"token_configured\": true,\n  \"token_length\": 64,\n  \"certificate_status\": \"disabled\"\n}\n"},
      {"missing, with token", [&](config& c) { c.CertFile = t / "none.crt"; c.Token = "tok<&>"; }, true,
       head("0.0.0.0:9876", true) +
           "  \"token_configured\": false,\n  \"token_length\": 6,\n  \"token\": \"tok\\u003c\\u0026\\u003e\",\n"
           "  \"certificate_status\": \"missing\"\n}\n"},
      {"present", [](config&) {}, false,
       head("0.0.0.0:9876", true) +
           "  \"token_configured\": true,\n  \"token_length\": 64,\n"
           "  \"certificate\": {\n"
           "    \"path\": \"" + cert + "\",\n"
           "    \"key_path\": \"/var/lib/tidewharf-docker-agent/agent.key\",\n"
           "    \"sha256\": \"" + fixtureFingerprint + "\",\n"
           "    \"subject\": \"CN=agent-host,O=TideWharf Docker Agent\",\n"
           "    \"issuer\": \"CN=agent-host,O=TideWharf Docker Agent\",\n"
           "    \"serial\": \"abc123\",\n"
           "    \"not_before\": \"2026-12-15T12:41:52Z\",\n"
           "    \"not_after\": \"2036-12-12T12:41:52Z\",\n"
           "    \"dns_names\": [\n      \"agent-host\",\n      \"agent-host.example\"\n    ],\n"
           "    \"ip_addresses\": null,\n"
           "    \"signature_algorithm\": \"ECDSA-SHA256\",\n"
           "    \"public_key_algorithm\": \"ECDSA\",\n"
           "    \"valid_now\": true\n"
           "  },\n"
           "  \"certificate_status\": \"present\"\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config cfg = baseConfig();
    c.edit(cfg);
    std::ostringstream out;
    auto r = printAgentInfo(out, cfg, "/e/agent.env", c.showToken, true);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(AgentInfo, ExpiredCertificateIsReported) {
  tempDir t;
  certSpec s;
  s.notBeforeOffset = -10 * 86400;
  s.notAfterOffset = -86400;
  s.sans = {{GEN_IPADD, std::string("\xc0\x00\x02\x07", 4)}};
  writeCert(s, t / "old.crt");
  config cfg = baseConfig();
  cfg.CertFile = t / "old.crt";
  std::ostringstream text, json;
  ASSERT_TRUE(printAgentInfo(text, cfg, "/e", false, false));
  EXPECT_NE(text.str().find("TLS certificate: present\n"), std::string::npos);
  EXPECT_NE(text.str().find("  Valid now: false\n  DNS SAN: \n  IP SAN: 192.0.2.7\n"), std::string::npos) << text.str();
  ASSERT_TRUE(printAgentInfo(json, cfg, "/e", false, true));
  EXPECT_NE(json.str().find("\"dns_names\": null,\n    \"ip_addresses\": [\n      \"192.0.2.7\"\n    ],"),
            std::string::npos)
      << json.str();
  EXPECT_NE(json.str().find("\"valid_now\": false\n"), std::string::npos);
}

TEST(AgentInfo, FailuresPrintNothing) {
  tempDir t;
  std::ofstream(t / "file") << "";
  std::ofstream(t / "bad.crt") << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  struct Case { std::string cert, want; } cases[] = {
      {t / "file/agent.crt", "stat " + t / "file/agent.crt" + ": not a directory"},
      {t / "bad.crt", t / "bad.crt" + " does not contain a PEM certificate"},
  };
  for (const auto& c : cases) {
    for (bool json : {false, true}) {
      SCOPED_TRACE(c.cert);
      config cfg = baseConfig();
      cfg.CertFile = c.cert;
      std::ostringstream out;
      auto r = printAgentInfo(out, cfg, "/e", false, json);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.want);
      EXPECT_EQ(out.str(), "");
    }
  }
  // With TLS off the certificate is not looked at.
  config cfg = baseConfig();
  cfg.TLS = false;
  cfg.CertFile = t / "bad.crt";
  std::ostringstream out;
  EXPECT_TRUE(printAgentInfo(out, cfg, "/e", false, false));
}
