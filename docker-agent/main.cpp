// The entry point: the command line turned into settings (commandline.hpp), then dispatch.
#include "main.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "commandline.hpp"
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

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

Result<void> run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  settingsSources sources;
  sources.readFile = readEnvironmentFile;
  sources.hostName = hostName();
  auto line = buildCommandLine(args, sources);
  if (!line) return std::unexpected(line.error());
  switch (line->what) {
    case commandLine::action::usage:
      printUsage(out);
      return {};
    case commandLine::action::version:
      out << version << "\n";
      return {};
    case commandLine::action::flagHelp:
      err << line->help;
      return {};
    case commandLine::action::flagError:
      err << line->error.message << "\n" << line->help;
      return std::unexpected(line->error);
    case commandLine::action::run:
      break;
  }
  line->cfg.DockerSock = resolveSocket(line->cfg.DockerSock);
  auto it = commands.find(line->command);
  if (it == commands.end()) return fail("unknown command " + quoteGo(line->command) + " (use 'help')");
  return it->second(line->cfg, line->inv, out, err);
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
