#pragma once
// The environment file (settings and the Bearer token) and the token rules.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "text.hpp"

namespace tidewharf {

inline constexpr const char* defaultEnvFile = "/etc/tidewharf/docker-agent.env";
inline constexpr const char* tokenKey = "TIDEWHARF_DOCKER_AGENT_TOKEN";

// The environment file named by --env-file/-env-file among the arguments (the last one
// wins, also after "--"), else the default path.
Result<std::string> requestedEnvFile(const std::vector<std::string>& args);

// The TIDEWHARF_DOCKER_* assignments of a systemd-style environment file. A missing file
// gives an empty map.
Result<std::map<std::string, std::string>> readEnvironmentFile(const std::string& path);

// Same parsing over bytes already read; path only names the file in messages.
Result<std::map<std::string, std::string>> parseEnvironment(std::string_view content, const std::string& path);

// A double-quoted value of the file, quotes included, decoded; nullopt when invalid.
std::optional<std::string> unquoteDouble(std::string_view quoted);

Result<std::string> makeToken();  // 64 lower-case hex chars from 32 random bytes
bool validToken(std::string_view token);

struct provisionedToken {
  std::string token;
  bool created = false;
};

// Returns the file's token, or writes a new one (always when rotate is set, or when the file
// has none or a placeholder). The file is left untouched on every failure.
Result<provisionedToken> provisionToken(const std::string& path, bool rotate);


// The trimmed text as a boolean form; empty or unrecognised text gives the fallback.
bool envBoolValue(std::string_view raw, bool fallback);

// The settings lookup: process environment (set counts, even empty), then the environment
// file, then the fallback; found values are trimmed.
class settings {
 public:
  using getenvFn = std::function<std::optional<std::string>(const std::string&)>;
  explicit settings(std::map<std::string, std::string> file, getenvFn env = processEnvironment);
  std::string lookup(const std::string& name, const std::string& fallback) const;

  static std::optional<std::string> processEnvironment(const std::string& name);

 private:
  std::map<std::string, std::string> file_;
  getenvFn env_;
};

}  // namespace tidewharf
