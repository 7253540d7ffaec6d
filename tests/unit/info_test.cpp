// The information report: gathered from the settings and the certificate, rendered as text
// and JSON.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <functional>
#include <fstream>
#include <sstream>

#include "info.hpp"
#include "temp_dir.hpp"
#include "test_certificates.hpp"

using namespace tidewharf;
using tidewharf::testing::tempDir;
using tidewharf::testing::certSpec;
using tidewharf::testing::writeCert;

namespace {

const std::string fixtures = std::string(TW_FIXTURES) + "/certs";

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

// The renderer alone, over records no certificate file could easily produce.
TEST(AgentInfo, Render) {
  agentDetails plain;
  plain.Version = "0.38.7";
  plain.Listen = "[::1]:9876";
  plain.TLS = false;
  plain.Hostname = "h";
  plain.DockerSocket = "/s";
  plain.EnvironmentFile = "/e";
  plain.CertificateStatus = "disabled";
  const std::string plainHead =
      "TideWharf Docker Agent 0.38.7\nListen: http://[::1]:9876\nHostname: h\nDocker socket: /s\nConfiguration: /e\n";

  agentDetails hostile = plain;
  hostile.TLS = true;
  hostile.TokenConfigured = true;
  hostile.TokenLength = 30;
  hostile.Token = "t";
  hostile.CertificateStatus = "present";
  certDetails cert;
  cert.Path = "/c";
  cert.KeyPath = "/k";
  cert.SHA256 = "ab";
  cert.Subject = "CN=\x1b]0;owned\x07";
  cert.Issuer = "CN=i\xc2\x9b";
  cert.Serial = "-1";
  cert.NotBefore = "2026-01-01T00:00:00Z";
  cert.NotAfter = "2036-01-01T00:00:00Z";
  cert.DNSNames = {"a.example", "b\nexample"};
  cert.IPAddresses = {"192.0.2.1", "2001:db8::1"};
  cert.SignatureAlgorithm = "SHA256-RSA";
  cert.PublicKeyAlgorithm = "RSA\x7f";
  cert.ValidNow = true;
  hostile.Certificate = cert;

  struct Case {
    std::string name;
    const agentDetails& info;
    bool showToken, json;
    std::string want;
  } cases[] = {
      {"text, redacted", plain, false, false,
       plainHead + "Bearer token: configured=false length=0\nTLS certificate: disabled\n"
                   "Token redacted. Use 'sudo tidewharf-docker-agent info --show-token' or 'show-token' to reveal it.\n"},
      {"text, empty token shown", plain, true, false,
       plainHead + "Bearer token: configured=false length=0 value=\nTLS certificate: disabled\n"},
      {"text, certificate texts escaped for the terminal", hostile, true, false,
       "TideWharf Docker Agent 0.38.7\nListen: https://[::1]:9876\nHostname: h\nDocker socket: /s\nConfiguration: /e\n"
       "Bearer token: configured=true length=30 value=t\nTLS certificate: present\n"
       "  Certificate: /c\n  Private key: /k (contents never displayed)\n  SHA-256: ab\n"
       "  Subject: CN=\\x1b]0;owned\\x07\n  Issuer: CN=i\\u009b\n  Serial: -1\n"
       "  Valid from: 2026-01-01T00:00:00Z\n  Valid until: 2036-01-01T00:00:00Z\n  Valid now: true\n"
       "  DNS SAN: a.example, b\\x0aexample\n  IP SAN: 192.0.2.1, 2001:db8::1\n"
       "  Signature algorithm: SHA256-RSA\n  Public key algorithm: RSA\\x7f\n"},
      {"json, empty token and no certificate omitted", plain, true, true,
       "{\n  \"version\": \"0.38.7\",\n  \"listen\": \"[::1]:9876\",\n  \"tls\": false,\n  \"hostname\": \"h\",\n"
       "  \"docker_socket\": \"/s\",\n  \"environment_file\": \"/e\",\n  \"token_configured\": false,\n"
       "  \"token_length\": 0,\n  \"certificate_status\": \"disabled\"\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(renderAgentInfo(c.info, c.showToken, c.json), c.want);
  }
  // JSON keeps the texts as they are; the writer's escapes make them safe.
  std::string json = renderAgentInfo(hostile, false, true);
  EXPECT_NE(json.find("\"subject\": \"CN=\\u001b]0;owned\\u0007\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"dns_names\": [\n      \"a.example\",\n      \"b\\nexample\"\n    ]"), std::string::npos);
}
