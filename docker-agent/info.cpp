/*
 * Collects the agent's settings and the state of its TLS certificate into one record and renders
 * that record as text or JSON. Gathering decides what the record contains, including whether the
 * token's value is in it at all; rendering only formats it. The show-token choice is therefore
 * passed to both steps and should be the same in each, as printAgentInfo does.
 */
#include "info.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <sstream>
#include <vector>

#include "certificates_describe.hpp"
#include "credentials.hpp"
#include "flags.hpp"
#include "text.hpp"

namespace tidewharf {

Result<agentDetails> gatherAgentInfo(const config& cfg, const std::string& envFile, bool showToken) {
  agentDetails info;
  info.Version = version;
  info.Listen = cfg.Listen;
  info.TLS = cfg.TLS;
  info.Hostname = cfg.Hostname;
  info.DockerSocket = cfg.DockerSock;
  info.EnvironmentFile = envFile;
  info.TokenConfigured = validToken(cfg.Token);
  info.TokenLength = static_cast<std::int64_t>(cfg.Token.size());
  // Without showToken the value stays out of the record, which also keeps it out of the JSON form;
  // only its validity and length are reported.
  if (showToken) info.Token = cfg.Token;
  info.CertificateStatus = "disabled";
  if (!cfg.TLS) return info;

  // The status moves from "disabled" to "missing" to "present", each set before the step that may
  // return early.
  info.CertificateStatus = "missing";
  struct stat st {};
  if (::stat(cfg.CertFile.c_str(), &st) != 0) {
    // Only a file that does not exist counts as missing. Other failures, such as a denied
    // directory, fail the whole report.
    if (errno != ENOENT) return std::unexpected(systemError("stat " + cfg.CertFile, errno));
    return info;
  }
  auto details = describeCertificate(cfg.CertFile);
  if (!details) return std::unexpected(details.error());
  // The description is made from the certificate file alone, so the key's path is added from the
  // settings.
  details->KeyPath = cfg.KeyFile;
  info.Certificate = std::move(*details);
  info.CertificateStatus = "present";
  return info;
}

std::string renderAgentInfo(const agentDetails& info, bool showToken, bool asJSON) {
  // Returns before showToken is looked at: the JSON shows whatever token value the record holds.
  if (asJSON) return toJson(info, true) + '\n';

  // The certificate may come from the service account: its texts reach the terminal only
  // with their control characters made visible.
  auto join = [](const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
      if (!out.empty()) out += ", ";
      out += terminalText(item);
    }
    return out;
  };
  auto flag = [](bool b) { return b ? "true" : "false"; };

  std::ostringstream w;
  w << "TideWharf Docker Agent " << info.Version << "\n"
    << "Listen: " << (info.TLS ? "https" : "http") << "://" << info.Listen << "\n"
    << "Hostname: " << info.Hostname << "\n"
    << "Docker socket: " << info.DockerSocket << "\n"
    << "Configuration: " << info.EnvironmentFile << "\n";
  w << "Bearer token: configured=" << flag(info.TokenConfigured) << " length=" << info.TokenLength;
  if (showToken) w << " value=" << info.Token;
  w << "\n";
  w << "TLS certificate: " << info.CertificateStatus << "\n";
  // Set only when gathering found and described a certificate, so the block is absent for
  // "disabled" and "missing".
  if (info.Certificate) {
    const certDetails& c = *info.Certificate;
    w << "  Certificate: " << c.Path << "\n"
      << "  Private key: " << c.KeyPath << " (contents never displayed)\n"
      << "  SHA-256: " << c.SHA256 << "\n"
      << "  Subject: " << terminalText(c.Subject) << "\n"
      << "  Issuer: " << terminalText(c.Issuer) << "\n"
      << "  Serial: " << terminalText(c.Serial) << "\n"
      << "  Valid from: " << terminalText(c.NotBefore) << "\n"
      << "  Valid until: " << terminalText(c.NotAfter) << "\n"
      << "  Valid now: " << flag(c.ValidNow) << "\n"
      << "  DNS SAN: " << join(c.DNSNames) << "\n"
      << "  IP SAN: " << join(c.IPAddresses) << "\n"
      << "  Signature algorithm: " << terminalText(c.SignatureAlgorithm) << "\n"
      << "  Public key algorithm: " << terminalText(c.PublicKeyAlgorithm) << "\n";
  }
  if (!showToken)
    w << "Token redacted. Use 'sudo tidewharf-docker-agent info --show-token' or 'show-token' to reveal it.\n";
  return std::move(w).str();
}

Result<void> printAgentInfo(std::ostream& w, const config& cfg, const std::string& envFile, bool showToken,
                            bool asJSON) {
  auto info = gatherAgentInfo(cfg, envFile, showToken);
  if (!info) return std::unexpected(info.error());
  w << renderAgentInfo(*info, showToken, asJSON);
  // Flushing first brings errors of buffered output into the stream's state before the JSON case
  // tests it.
  w.flush();
  if (asJSON && !w) return fail("write info: output stream failed");
  return {};
}

}  // namespace tidewharf
