#include "main.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "credentials.hpp"
#include "docker.hpp"
#include "flags.hpp"
#include "log.hpp"

namespace tidewharf {

namespace {

using commandFn = Result<void> (*)(const config&, const invocation&, std::ostream& out, std::ostream& err);

// The commands after settings are built, one line each.
const std::map<std::string, commandFn, std::less<>> commands = {
    {"serve", [](const config& c, const invocation&, std::ostream&, std::ostream&) { return serve(c); }},
    {"show-token", commandShowToken},
    {"rotate-token", commandRotateToken},
    {"init", commandInit},
    {"cert-init", commandCertInit},
    {"print-fingerprint", commandPrintFingerprint},
    {"info", commandInfo},
    {"provision-code", commandProvisionCode},
};

constexpr const char* defaultPublicIPURL = "https://api.ipify.org";

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ' ';
    out += parts[i];
  }
  return out;
}

}  // namespace

void printUsage(std::ostream& w) {
  w << "TideWharf Docker Agent commands:\n"
       "  serve (default)      Run the HTTPS Docker inventory server\n"
       "  init                 Generate missing token and certificate, preserve existing secrets\n"
       "  info [--show-token]  Show endpoint, TLS certificate details and token status\n"
       "  show-token           Print the full Bearer token (sensitive)\n"
       "  provision-code       Print a one-time code (endpoint, fingerprint, enrollment secret) for the TideWharf panel\n"
       "                       --ttl 15m sets its lifetime, --static prints a reusable code with the token\n"
       "  rotate-token         Replace the Bearer token (service restart required)\n"
       "  cert-init            Create a missing TLS certificate and key\n"
       "  print-fingerprint    Print current TLS certificate SHA-256 fingerprint\n"
       "  version              Print version\n"
       "  --env-file PATH      Override /etc/tidewharf/docker-agent.env\n"
       "  --help               Show command flags\n";
}

Result<void> run(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  std::vector<std::string> args = argv;
  std::string command = "serve";
  if (!args.empty() && !args.front().starts_with("-")) {
    command = args.front();
    args.erase(args.begin());
  }
  if (command == "help") {
    printUsage(out);
    return {};
  }
  if (command == "version") {
    out << version << "\n";
    return {};
  }

  auto envFile = requestedEnvFile(args);
  if (!envFile) return std::unexpected(envFile.error());
  auto fileValues = readEnvironmentFile(*envFile);
  if (!fileValues) {
    // The service manager may pass the token itself while the file stays root-only.
    const char* token = std::getenv(tokenKey);
    if (fileValues.error().kind != errorKind::permission || token == nullptr || *token == '\0')
      return std::unexpected(fileValues.error());
    fileValues = std::map<std::string, std::string>{};
  }
  const settings env(std::move(*fileValues));

  config cfg;
  invocation inv;
  inv.envFile = *envFile;
  cfg.Listen = env.lookup("TIDEWHARF_DOCKER_AGENT_LISTEN", "127.0.0.1:9876");
  std::string tokenFlag;
  cfg.DockerSock = env.lookup("TIDEWHARF_DOCKER_SOCKET", env.lookup("TIDEWHARF_CONTAINER_SOCKET", "auto"));
  cfg.DisableSystemInfo = !envBoolValue(env.lookup("TIDEWHARF_DOCKER_SYSTEM_INFO", "true"), true);
  inv.endpointHost = env.lookup("TIDEWHARF_DOCKER_ENDPOINT_HOST", "");
  cfg.AdvertiseIP = env.lookup("TIDEWHARF_DOCKER_ADVERTISE_IP", "");
  cfg.PublicIPURL = env.lookup("TIDEWHARF_DOCKER_PUBLIC_IP_URL", defaultPublicIPURL);
  cfg.Hostname = env.lookup("TIDEWHARF_DOCKER_HOSTNAME", hostName());
  cfg.TLS = envBoolValue(env.lookup("TIDEWHARF_DOCKER_AGENT_TLS", "true"), true);
  cfg.CertFile = env.lookup("TIDEWHARF_DOCKER_AGENT_CERT_FILE", "/var/lib/tidewharf-docker-agent/agent.crt");
  cfg.KeyFile = env.lookup("TIDEWHARF_DOCKER_AGENT_KEY_FILE", "/var/lib/tidewharf-docker-agent/agent.key");
  bool initCert = false, printFingerprint = false, showVersion = false;

  flagSet flags;
  std::string envFileFlag = *envFile;  // already chosen by requestedEnvFile; parsed for the syntax
  flags.stringFlag("env-file", &envFileFlag, "systemd EnvironmentFile path");
  flags.stringFlag("listen", &cfg.Listen, "listen address");
  flags.stringFlag("token", &tokenFlag, "Bearer token override (prefer the protected environment file)");
  flags.stringFlag("docker-socket", &cfg.DockerSock,
                   "Docker Engine or Podman API unix socket ('auto' detects Docker, then Podman)");
  flags.boolFlag("no-system-info", &cfg.DisableSystemInfo, "do not report host diagnostics (load, memory, network, uptime)");
  flags.boolFlag("static", &inv.staticCode,
                 "provision-code: print a reusable code with the permanent token instead of a one-time code");
  flags.durationFlag("ttl", &inv.ttl, "provision-code: lifetime of a one-time code");
  flags.stringFlag("endpoint-host", &inv.endpointHost, "host or IP placed in the provisioning code (default: advertised/route IP)");
  flags.stringFlag("advertise-ip", &cfg.AdvertiseIP, "preferred host IP");
  flags.stringFlag("public-ip-url", &cfg.PublicIPURL, "public IP lookup URL");
  flags.stringFlag("hostname", &cfg.Hostname, "reported host name");
  flags.boolFlag("tls", &cfg.TLS, "serve HTTPS");
  flags.stringFlag("cert-file", &cfg.CertFile, "TLS certificate file");
  flags.stringFlag("key-file", &cfg.KeyFile, "TLS private key file");
  flags.boolFlag("show-token", &inv.showToken, "include the SECRET Bearer token in 'info' output");
  flags.boolFlag("json", &inv.json, "print 'info' as JSON");
  flags.boolFlag("init-cert", &initCert, "legacy alias for 'cert-init'");
  flags.boolFlag("print-fingerprint", &printFingerprint, "legacy alias for 'print-fingerprint'");
  flags.boolFlag("version", &showVersion, "print version");

  auto parsed = flags.parse(args);
  if (!parsed || *parsed == flagSet::parseResult::help) {
    if (!parsed) err << parsed.error().message << "\n";
    printUsage(err);
    flags.printDefaults(err);
    if (!parsed) return std::unexpected(parsed.error());
    return {};
  }
  if (!flags.remaining().empty()) return fail("unexpected arguments: " + joined(flags.remaining()));
  if (showVersion) {
    out << version << "\n";
    return {};
  }
  if (printFingerprint) {
    command = "print-fingerprint";
  } else if (initCert) {
    command = "cert-init";
  }

  cfg.DockerSock = resolveSocket(cfg.DockerSock);
  cfg.Token = env.lookup(tokenKey, "");
  if (!tokenFlag.empty()) cfg.Token = tokenFlag;

  auto it = commands.find(command);
  if (it == commands.end()) return fail("unknown command " + quoteGo(command) + " (use 'help')");
  return it->second(cfg, inv, out, err);
}

}  // namespace tidewharf

int main(int argc, char** argv) {
  // Every command but help and version holds the token, and serve and the certificate
  // commands the private key: no core file may carry them, and other processes of the same
  // user may not read this one's memory.
  ::prctl(PR_SET_DUMPABLE, 0);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto result = tidewharf::run(args, std::cout, std::cerr);
  std::cout.flush();
  if (!result) {
    tidewharf::logLine(result.error().message);
    return 1;
  }
  return 0;
}
