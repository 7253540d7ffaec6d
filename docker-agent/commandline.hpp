#pragma once
// The command line and the settings sources turned into one invocation: the chosen command,
// its config and the values that belong to this run only. No I/O: the process environment,
// the environment file and the host name come in as inputs, so dispatch is all that is left
// to the entry point.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "credentials.hpp"
#include "error.hpp"
#include "model.hpp"

namespace tidewharf {

// Values of one invocation that are not part of config.
struct invocation {
  std::string envFile;
  bool showToken = false, json = false, staticCode = false;
  std::chrono::nanoseconds ttl = std::chrono::minutes(15);
  std::string endpointHost;
};

// The commands a command line may name besides help and version.
inline constexpr std::string_view commandNames[] = {
    "serve", "init", "info", "show-token", "provision-code", "rotate-token", "cert-init", "print-fingerprint",
};

// What the settings are read from.
struct settingsSources {
  settings::getenvFn environment = settings::processEnvironment;
  // Reads the environment file at the chosen path (readEnvironmentFile in the program).
  std::function<Result<std::map<std::string, std::string>>(const std::string& path)> readFile;
  std::string hostName;  // the operating system's host name, empty when unknown
};

struct commandLine {
  enum class action {
    run,        // dispatch `command` with `cfg` and `inv`
    usage,      // the command help: the usage text on standard output
    version,    // the version on standard output
    flagHelp,   // -h/-help: `help` on standard error, success
    flagError,  // a flag problem: `error` and `help` on standard error, then fail with `error`
  };
  action what = action::run;
  std::string command;  // the effective command, legacy aliases applied
  config cfg;           // DockerSock not yet resolved; Fingerprint empty
  invocation inv;
  std::string help;  // the usage text and the flag listing, for flagHelp and flagError
  Error error;       // for flagError
};

// Everything after the program name, with the settings of flags over the process environment
// over the environment file over the built-in defaults. Errors: the environment file's (a
// permission error is forgiven when the environment holds a token), unexpected arguments and
// an unknown command.
Result<commandLine> buildCommandLine(const std::vector<std::string>& args, const settingsSources& sources);

// The command list printed by help and before the flag listing.
void printUsage(std::ostream& w);

}  // namespace tidewharf
