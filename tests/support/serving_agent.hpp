#pragma once
// The built agent serving on a free loopback port from a private directory (environment file,
// certificate and key inside it), with testToken configured and no public-IP lookup; stopped
// and its directory removed when the object goes.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_process.hpp"
#include "temp_dir.hpp"

namespace tidewharf::testing {

struct servingAgentOptions {
  bool tls = false;
  // Passed as --hostname; requests go to this name resolved to 127.0.0.1 (TLS name checks).
  std::string hostname = "agent.test";
  // Added to the environment (after the token and the empty public-IP URL, which it may replace).
  std::map<std::string, std::optional<std::string>> env = {};
  std::vector<std::string> extraArgs = {};  // after the standard flags
  std::vector<std::string> launcher = {};  // run the agent under this command (e.g. prlimit ...)
};

class servingAgent {
 public:
  // binary: the agent (AGENT_BINARY); sock: the engine socket it reads.
  servingAgent(const std::string& binary, const std::string& sock, servingAgentOptions options = {});
  ~servingAgent();
  servingAgent(const servingAgent&) = delete;
  servingAgent& operator=(const servingAgent&) = delete;

  std::string cert() const { return dir / "agent.crt"; }
  std::string url(const std::string& target) const;
  // GET (or o.method) with the token unless o carries headers, trusting the agent's certificate.
  httpReply get(const std::string& target, httpOptions o = {}) const;

  tempDir dir{"tw-agent"};
  std::uint16_t port = 0;
  std::string scheme, host;
  std::unique_ptr<agentProcess> process;
  bool listening = false;
};

}  // namespace tidewharf::testing
