// The token commands: show-token prints it, rotate-token replaces it in the environment file.
#include "credentials.hpp"
#include "main.hpp"

namespace tidewharf {

Result<void> commandShowToken(const config& cfg, const invocation&, std::ostream& out, std::ostream&) {
  if (!validToken(cfg.Token)) return fail("no valid token configured; run 'sudo tidewharf-docker-agent init'");
  out << cfg.Token << "\n";
  return {};
}

Result<void> commandRotateToken(const config&, const invocation& inv, std::ostream& out, std::ostream&) {
  auto provisioned = provisionToken(inv.envFile, true);
  if (!provisioned) return std::unexpected(provisioned.error());
  out << "Rotated token in " << inv.envFile
      << ". Restart tidewharf-docker-agent.service to activate it and update TideWharf's agent configuration.\n";
  return {};
}

}  // namespace tidewharf
