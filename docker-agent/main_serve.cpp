// serve: check the settings, prepare the certificate, build the routes and serve until
// SIGINT, SIGTERM or SIGHUP.
#include <sys/resource.h>
#include <sys/stat.h>

#include <boost/asio/signal_set.hpp>

#include <cerrno>
#include <csignal>

#include "api.hpp"
#include "certificates.hpp"
#include "credentials.hpp"
#include "certificates_describe.hpp"
#include "log.hpp"
#include "main.hpp"
#include "server.hpp"
#include "text.hpp"

namespace tidewharf {

namespace {

// Every connection costs a descriptor, and the service manager's soft limit (1,024) is low:
// take the hard limit, as Go programs do. A refusal (a system-call filter) leaves the soft one.
void raiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace

Result<void> serve(config cfg) {
  if (!validToken(cfg.Token))
    return fail(
        "TIDEWHARF_DOCKER_AGENT_TOKEN must be a non-placeholder value with at least 24 characters; run 'sudo "
        "tidewharf-docker-agent init'");
  struct stat st {};
  if (::stat(cfg.DockerSock.c_str(), &st) != 0)
    return std::unexpected(
        wrap("container socket unavailable (Docker or Podman)", systemError("stat " + cfg.DockerSock, errno)));
  auto hostPort = listenAddress(cfg.Listen);
  if (!hostPort) return std::unexpected(wrap("invalid listen address", hostPort.error()));

  if (cfg.TLS) {
    auto ensured = ensureSelfSignedCertificate(cfg.CertFile, cfg.KeyFile, cfg.Hostname);
    if (!ensured) return std::unexpected(wrap("TLS certificate", ensured.error()));
    cfg.Fingerprint = ensured->fingerprint;
    if (ensured->created) logLine("generated self-signed TLS certificate; SHA-256 " + cfg.Fingerprint);
    if (auto d = describeCertificate(cfg.CertFile))
      // The subject is the certificate file's, and that file belongs to the service account.
      logLine("TLS certificate: subject=" + terminalText(d->Subject) + " valid_until=" + d->NotAfter + " SHA-256=" + d->SHA256);
  }

  // A peer that vanishes mid-write (the public lookup's TLS socket, a client) must cost an
  // error value, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();

  server srv(handler(cfg));

  // SIGHUP stops as SIGTERM does (a closed terminal, or an operator's "reload": under the
  // unit the service comes back with the files as they are now). SIGUSR1 and SIGUSR2 mean
  // nothing here and must not cut the panel's connections.
  std::signal(SIGUSR1, SIG_IGN);
  std::signal(SIGUSR2, SIG_IGN);
  asio::signal_set signals(srv.executor(), SIGINT, SIGTERM, SIGHUP);
  signals.async_wait([&srv](const boost::system::error_code& ec, int) {
    if (!ec) srv.shutdown();
  });

  logLine(std::string("TideWharf Docker Agent ") + version + " listening on " + (cfg.TLS ? "https" : "http") +
          "://" + cfg.Listen + "; Bearer token configured (" + std::to_string(cfg.Token.size()) +
          " chars, redacted)");
  logLine("container API socket: " + cfg.DockerSock);

  std::optional<tlsFiles> tls;
  if (cfg.TLS) tls = tlsFiles{cfg.CertFile, cfg.KeyFile};
  if (auto listening = srv.listen(hostPort->first, hostPort->second, tls); !listening) return listening;
  srv.run();
  return {};
}

}  // namespace tidewharf
