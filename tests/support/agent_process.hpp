#pragma once
// Runs the built agent as a child process, the way an operator or the service manager would,
// and talks to it with libcurl as the panel would.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tidewharf::testing {

// A TCP port on 127.0.0.1 that is free right now.
std::uint16_t freeLoopbackPort();
// The first of count consecutive TCP ports that can be bound on every address now, below the
// kernel's ephemeral range (where no client connection of a test beside this one holds them).
std::uint16_t freePortRun(std::uint16_t count);

class agentProcess {
 public:
  // Starts `binary args...` with the current environment plus env (a value of nullopt unsets
  // the variable); stderr goes to a file readable with log().
  agentProcess(const std::string& binary, const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env = {});
  ~agentProcess();
  agentProcess(const agentProcess&) = delete;
  agentProcess& operator=(const agentProcess&) = delete;

  // Waits until 127.0.0.1:port accepts connections (or the process exits).
  bool waitListening(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Sends sig and waits for the exit status (-1 when it did not exit within limit).
  int stop(int sig, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the process to exit by itself.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::string log() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string logPath_;
  std::optional<int> status_;
};

struct httpReply {
  long status = 0;        // 0: no answer (transport error)
  std::string error;      // libcurl's error text when status is 0
  std::map<std::string, std::string> headers;  // lower-case names, last value
  std::string body;
  long httpVersion = 0;   // CURL_HTTP_VERSION_1_1 or CURL_HTTP_VERSION_2_0 as negotiated
};

struct httpOptions {
  std::string method = "GET";
  std::vector<std::string> headers;  // "Name: value"
  bool http2 = false;                // offer h2 through ALPN (TLS only)
  std::string caFile;                // trust this certificate (the agent's self-signed one)
  std::string resolveHost;           // connect this host name to 127.0.0.1 (TLS name checks)
  std::chrono::milliseconds timeout{15000};
};

httpReply httpRequest(const std::string& url, const httpOptions& options = {});

struct shellResult {
  int status = -1;  // the exit status; -1 when it could not run or was killed
  std::string out;
};
// Runs a shell command; returns its exit status and output (stdout and stderr).
shellResult shell(const std::string& command);
// Runs a shell command; returns its standard output without trailing blanks and line feeds
// (standard error passes through).
std::string shellOutput(const std::string& command);

}  // namespace tidewharf::testing
