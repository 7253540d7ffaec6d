// The commands that create the agent's secrets: init (token and certificate) and cert-init
// (certificate only). Both keep what already exists.
#include "certificates.hpp"
#include "credentials.hpp"
#include "main.hpp"

namespace tidewharf {

namespace {

// ensureSelfSignedCertificate, a new pair written straight to the service account (as root),
// then its directory handed over too; an existing pair keeps its owners.
Result<std::string> preparedCertificate(const config& cfg) {
  auto owner = serviceAccountIds();
  if (!owner) return std::unexpected(owner.error());
  auto ensured = ensureSelfSignedCertificate(cfg.CertFile, cfg.KeyFile, cfg.Hostname, *owner);
  if (!ensured) return std::unexpected(ensured.error());
  if (ensured->created) {
    if (auto r = setServiceCertificateOwnership(cfg.CertFile, cfg.KeyFile); !r) return std::unexpected(r.error());
  }
  return ensured->fingerprint;
}

}  // namespace

Result<void> commandInit(const config& cfg, const invocation& inv, std::ostream& out, std::ostream&) {
  auto token = provisionToken(inv.envFile, false);
  if (!token) return std::unexpected(token.error());
  if (token->created) out << "Created a random Bearer token in " << inv.envFile << "\n";

  if (auto env = readEnvironmentFile(inv.envFile); !env) return std::unexpected(env.error());

  if (cfg.TLS) {
    auto fingerprint = preparedCertificate(cfg);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    out << "Certificate SHA-256: " << *fingerprint << "\n";
  }
  out << "Provisioning complete. Run 'sudo tidewharf-docker-agent provision-code' and paste the code into "
         "TideWharf -> Settings -> Docker agents.\n";
  return {};
}

Result<void> commandCertInit(const config& cfg, const invocation&, std::ostream& out, std::ostream&) {
  auto fingerprint = preparedCertificate(cfg);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  out << *fingerprint << "\n";
  return {};
}

}  // namespace tidewharf
