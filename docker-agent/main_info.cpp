// The commands that report what the agent presents: info and print-fingerprint.
#include "certificates.hpp"
#include "info.hpp"
#include "main.hpp"
#include "provisioning.hpp"

namespace tidewharf {

Result<void> commandPrintFingerprint(const config& cfg, const invocation&, std::ostream& out, std::ostream&) {
  auto fingerprint = certificateFingerprint(cfg.CertFile);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  out << *fingerprint << "\n";
  return {};
}

Result<void> commandInfo(const config& cfg, const invocation& inv, std::ostream& out, std::ostream&) {
  // The report shows the listen address as configured, whether serve would take it or not.
  if (auto r = printAgentInfo(out, cfg, inv.envFile, inv.showToken, inv.json); !r) return r;
  if (inv.showToken && !inv.json) {
    // A code that cannot be built (a listen address serve would refuse, among others) is
    // left out, and the command still succeeds.
    if (auto code = provisionCode(cfg, inv.endpointHost))
      out << "Provisioning code (sensitive, paste into TideWharf -> Settings -> Docker agents):\n" << *code << "\n";
  }
  return {};
}

}  // namespace tidewharf
