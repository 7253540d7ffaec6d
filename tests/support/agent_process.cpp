/*
 * Starts a program as a child process and exercises it from outside, through loopback ports,
 * libcurl requests and shell commands. A typical run picks a port, constructs agentProcess with it
 * in the arguments or environment, polls waitListening, sends httpRequest calls, then ends with
 * stop. The child's stderr goes to a temporary file that log reads and the destructor deletes. The
 * exit status can be reaped only once, so waitListening and wait both store it in status_, and
 * later calls answer from there.
 */
#include "agent_process.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace tidewharf::testing {

// Binding with sin_port left at 0 makes the kernel choose a free port, which getsockname then
// reads back. The socket is closed before returning, so the port is free to bind but not reserved.
std::uint16_t freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Finds count consecutive bindable ports and returns the first, or 0 after 200 failed attempts.
std::uint16_t freePortRun(std::uint16_t count) {
  int low = 32768;
  // If the file can't be opened, low keeps 32768.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  // Keeps the run below the ephemeral range, so outgoing connections aren't assigned its ports.
  // With low 32768 and count 10, span is 12758, base is at most 32757 and the last port 32766. A
  // low start of that range falls back to bases 20000 to 29999.
  int span = low > 21000 + count ? low - 20000 - count : 10000;
  auto bindable = [](int port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);  // dual-stack: both families at once
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  };
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Static, so later calls continue the sequence instead of retrying the same bases.
    static std::minstd_rand pick(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(std::time(nullptr)));
    int base = 20000 + static_cast<int>(pick() % static_cast<unsigned>(span));
    bool all = true;
    for (int p = base; p < base + count && all; ++p) all = bindable(p);
    if (all) return static_cast<std::uint16_t>(base);
  }
  return 0;
}

agentProcess::agentProcess(const std::string& binary, const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env) {
  char tmpl[] = "/tmp/tw-agent-log-XXXXXX";
  int logFd = ::mkstemp(tmpl);
  logPath_ = tmpl;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(logFd, STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDIN_FILENO);
    for (const auto& [k, v] : env) {
      // An empty optional removes a variable the child would otherwise inherit.
      if (v) ::setenv(k.c_str(), v->c_str(), 1); else ::unsetenv(k.c_str());
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(logFd);
}

agentProcess::~agentProcess() {
  // Once status_ is set the pid has been reaped and may belong to another process, so it must not
  // be signalled.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  ::unlink(logPath_.c_str());
}

// Returns false early if the child exits, keeping its status for wait. Success means that
// something accepted a connection on the port.
bool agentProcess::waitListening(std::uint16_t port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int st;
    if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    if (status_) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Returns the exit code, or 128 plus the signal number, so SIGKILL (9) gives 137. On timeout it
// returns -1 and leaves the child running, so it can be called again.
int agentProcess::wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = st;
      break;
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
}

int agentProcess::stop(int sig, std::chrono::milliseconds limit) {
  if (!status_) ::kill(pid_, sig);
  return wait(limit);
}

std::string agentProcess::log() const {
  std::ifstream in(logPath_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

std::size_t collectBody(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  // libcurl aborts the transfer if a callback reports fewer bytes than it was given.
  return size * n;
}

std::size_t collectHeader(char* data, std::size_t size, std::size_t n, void* out) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  // Lines without a colon, such as the status line and the closing blank line, are skipped.
  // "Content-Type: text/html\r\n" is stored as "content-type" with "text/html"; a repeated name
  // keeps its last value.
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    auto b = value.find_first_not_of(" \t");
    auto e = value.find_last_not_of(" \t\r\n");
    value = b == std::string::npos ? "" : value.substr(b, e - b + 1);
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * n;
}

}  // namespace

httpReply httpRequest(const std::string& url, const httpOptions& o) {
  httpReply reply;
  CURL* c = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& h : o.headers) headers = curl_slist_append(headers, h.c_str());
  curl_slist* resolve = nullptr;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, o.method.c_str());
  // CUSTOMREQUEST changes only the method text; without NOBODY libcurl would wait for a body that
  // a HEAD reply never carries.
  if (o.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, o.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (!o.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, o.caFile.c_str());
  if (!o.resolveHost.empty()) {
    auto scheme = url.find("://");
    auto portAt = url.find(':', scheme + 3);
    auto slash = url.find('/', scheme + 3);
    std::string port = url.substr(portAt + 1, slash - portAt - 1);
    resolve = curl_slist_append(resolve, (o.resolveHost + ":" + port + ":127.0.0.1").c_str());
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
  }
  char err[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &reply.httpVersion);
  } else {
    // The error buffer can stay empty on failure, so the generic text for the code stands in.
    reply.error = err[0] ? err : curl_easy_strerror(rc);
  }
  // libcurl doesn't copy these lists, so they are freed only after the transfer.
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  curl_easy_cleanup(c);
  return reply;
}

namespace {

shellResult runPiped(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {};
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int st = ::pclose(p);
  // A shell ended by a signal has no exit code and is reported as -1.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

}  // namespace

shellResult shell(const std::string& command) { return runPiped(command + " 2>&1"); }

// Drops stderr from the result and ignores the exit code, so a failed command yields whatever it
// printed. Only trailing newlines and spaces are trimmed.
std::string shellOutput(const std::string& command) {
  std::string out = runPiped(command).out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace tidewharf::testing
