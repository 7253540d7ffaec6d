/*
 * Builds the agent's environment and command line, starts it as a child process and sends it
 * requests. The constructor settles port, scheme and host first, because the arguments and later
 * url() and get() depend on them. Whether the port came to accept connections is left in listening
 * for the test to check.
 */
#include "serving_agent.hpp"

#include "agent_fixtures.hpp"

namespace tidewharf::testing {

servingAgent::servingAgent(const std::string& binary, const std::string& sock, servingAgentOptions options) {
  port = freeLoopbackPort();
  scheme = options.tls ? "https" : "http";
  host = options.hostname.empty() ? "127.0.0.1" : options.hostname;
  std::map<std::string, std::optional<std::string>> env = {{"TIDEWHARF_DOCKER_AGENT_TOKEN", testToken},
                                                            {"TIDEWHARF_DOCKER_PUBLIC_IP_URL", ""}};
  for (auto& [name, value] : options.env) env[name] = value;
  std::vector<std::string> args = options.launcher;
  args.insert(args.end(), {binary, "serve", "--env-file", dir / "agent.env", "--listen",
                           "127.0.0.1:" + std::to_string(port), "--docker-socket", sock,
                           "--tls=" + std::string(options.tls ? "true" : "false"), "--cert-file", cert(),
                           "--key-file", dir / "agent.key"});
  if (!options.hostname.empty()) args.insert(args.end(), {"--hostname", options.hostname});
  args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
  // The first word is the program: a launcher, if given, runs with the agent's path among its
  // arguments, otherwise the agent itself runs.
  std::string program = args.front();
  args.erase(args.begin());
  process = std::make_unique<agentProcess>(program, args, env);
  listening = process->waitListening(port);
}

servingAgent::~servingAgent() { process.reset(); }

std::string servingAgent::url(const std::string& target) const {
  return scheme + "://" + host + ":" + std::to_string(port) + target;
}

httpReply servingAgent::get(const std::string& target, httpOptions o) const {
  // Headers from the caller replace the default entirely, so such a request carries the token only
  // if they include it.
  if (o.headers.empty()) o.headers = {"Authorization: Bearer " + testToken};
  if (host != "127.0.0.1") o.resolveHost = host;
  if (scheme == "https") o.caFile = cert();
  return httpRequest(url(target), o);
}

}  // namespace tidewharf::testing
