/*
 * Builds one commandLine value from the argument list and the settings sources. The command word
 * comes off first, then the environment file is found and read, and its values are layered under
 * the process environment. The result fills the config and serves as the starting value of the
 * flags, so the file has to be read before the flags are parsed. Legacy alias flags, the check of
 * the command name and the token come last, because they depend on what the flags said.
 */
#include "commandline.hpp"

#include <algorithm>
#include <sstream>

#include "flags.hpp"

namespace tidewharf {

namespace {

constexpr const char* defaultPublicIPURL = "https://api.ipify.org";

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ' ';
    out += parts[i];
  }
  return out;
}

}  // namespace

// The text is written by hand and not derived from commandNames, so a new command has to be added
// in both places.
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

// A flag problem and a help request come back as ordinary values with `what` set, since the caller
// still needs the help text; std::unexpected is kept for failures that have nothing more to print
// than their error.
Result<commandLine> buildCommandLine(const std::vector<std::string>& argv, const settingsSources& sources) {
  commandLine line;
  std::vector<std::string> args = argv;
  line.command = "serve";
  // The command word counts only in first place: with `--json info` the command stays "serve" and
  // "info" is left to the flag parser.
  if (!args.empty() && !args.front().starts_with("-")) {
    line.command = args.front();
    args.erase(args.begin());
  }
  // help and version return before the environment file is touched, so they work even when it
  // cannot be read. The --version flag is seen only after the file has been read.
  if (line.command == "help") {
    line.what = commandLine::action::usage;
    return line;
  }
  if (line.command == "version") {
    line.what = commandLine::action::version;
    return line;
  }

  auto envFile = requestedEnvFile(args);
  if (!envFile) return std::unexpected(envFile.error());
  auto fileValues = sources.readFile(*envFile);
  if (!fileValues) {
    // The service manager may pass the token itself while the file stays root-only.
    auto token = sources.environment(tokenKey);
    // A token that is missing or empty in the environment, or an error of another kind, ends the
    // run with the file's own error.
    if (fileValues.error().kind != errorKind::permission || !token || token->empty())
      return std::unexpected(fileValues.error());
    // An empty map stands in for the unreadable file, so each lookup below falls through to the
    // process environment or its default.
    fileValues = std::map<std::string, std::string>{};
  }
  const settings env(std::move(*fileValues), sources.environment);

  config& cfg = line.cfg;
  invocation& inv = line.inv;
  inv.envFile = *envFile;
  cfg.Listen = env.lookup("TIDEWHARF_DOCKER_AGENT_LISTEN", "127.0.0.1:9876");
  // The inner lookup is only the fallback of the outer one, so TIDEWHARF_DOCKER_SOCKET in the file
  // still beats TIDEWHARF_CONTAINER_SOCKET in the process environment.
  cfg.DockerSock = env.lookup("TIDEWHARF_DOCKER_SOCKET", env.lookup("TIDEWHARF_CONTAINER_SOCKET", "auto"));
  // The variable says "report" while the field says "disable", hence the negation: "false" sets
  // DisableSystemInfo to true, the same sense as --no-system-info.
  cfg.DisableSystemInfo = !envBoolValue(env.lookup("TIDEWHARF_DOCKER_SYSTEM_INFO", "true"), true);
  inv.endpointHost = env.lookup("TIDEWHARF_DOCKER_ENDPOINT_HOST", "");
  cfg.AdvertiseIP = env.lookup("TIDEWHARF_DOCKER_ADVERTISE_IP", "");
  cfg.PublicIPURL = env.lookup("TIDEWHARF_DOCKER_PUBLIC_IP_URL", defaultPublicIPURL);
  cfg.Hostname = env.lookup("TIDEWHARF_DOCKER_HOSTNAME", sources.hostName);
  cfg.TLS = envBoolValue(env.lookup("TIDEWHARF_DOCKER_AGENT_TLS", "true"), true);
  cfg.CertFile = env.lookup("TIDEWHARF_DOCKER_AGENT_CERT_FILE", "/var/lib/tidewharf-docker-agent/agent.crt");
  cfg.KeyFile = env.lookup("TIDEWHARF_DOCKER_AGENT_KEY_FILE", "/var/lib/tidewharf-docker-agent/agent.key");
  // Starts empty and separate from cfg.Token, so the flag set is never handed the token of the
  // environment or the file.
  std::string tokenFlag;
  bool initCert = false, printFingerprint = false, showVersion = false;

  flagSet flags;
  std::string envFileFlag = *envFile;  // already chosen by requestedEnvFile; parsed for the syntax
  flags.stringFlag("env-file", &envFileFlag, "systemd EnvironmentFile path");
  // The bound variables already hold the looked-up settings, so a flag that is not given leaves
  // its setting as it is.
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
    std::ostringstream help;
    printUsage(help);
    flags.printDefaults(help);
    line.help = help.str();
    line.what = parsed ? commandLine::action::flagHelp : commandLine::action::flagError;
    if (!parsed) line.error = parsed.error();
    return line;
  }
  // Comes after the flag check, so a bad flag is reported before a stray word.
  if (!flags.remaining().empty()) return fail("unexpected arguments: " + joined(flags.remaining()));
  // Precedes the check of the command name, so an unknown command together with --version still
  // prints the version.
  if (showVersion) {
    line.what = commandLine::action::version;
    return line;
  }
  // An alias replaces whatever command word was given, and print-fingerprint wins when both
  // aliases are set.
  if (printFingerprint) {
    line.command = "print-fingerprint";
  } else if (initCert) {
    line.command = "cert-init";
  }
  if (std::ranges::find(commandNames, line.command) == std::end(commandNames))
    return fail("unknown command " + quoteGo(line.command) + " (use 'help')");

  // An empty --token counts as not given and leaves the token from the settings. No token at all
  // is not an error here.
  cfg.Token = env.lookup(tokenKey, "");
  if (!tokenFlag.empty()) cfg.Token = tokenFlag;
  return line;
}

}  // namespace tidewharf
