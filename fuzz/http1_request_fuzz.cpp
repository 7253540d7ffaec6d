// The HTTP/1.1 request path in process: the real server (plain HTTP, loopback, any port) with
// the real route table gets each input on a fresh connection, the write side shut after it.
// The answer must be empty or a run of well-formed responses, and the server must go on
// answering a plain "/healthz".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <thread>

#include "server_fuzz.hpp"

using namespace tidewharf;

namespace {

constexpr std::size_t maxAnswer = 4 << 20;

class runningServer {
 public:
  runningServer() {
    srv_ = std::make_unique<server>(fuzzing::serverHandler(false), fuzzing::smallLimits());
    auto r = srv_->listen("127.0.0.1", "0", std::nullopt);
    if (!r) {
      std::fprintf(stderr, "fuzz: %s\n", r.error().message.c_str());
      std::abort();
    }
    port = srv_->port();
    thread_ = std::thread([this] { srv_->run(); });
  }
  ~runningServer() {
    srv_->shutdown();
    thread_.join();
  }
  std::uint16_t port = 0;

 private:
  std::unique_ptr<server> srv_;
  std::thread thread_;
};

runningServer& theServer() {
  static runningServer s;
  return s;
}

// One connection: sends request, then (when halfClose) shuts the write side; returns what
// came back until the server closed. The receive time is bounded.
std::string exchange(std::string_view request, bool halfClose) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  TW_FUZZ_CHECK(fd >= 0);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(theServer().port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  TW_FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
  // The server may answer and close before reading everything (a refusal): stop sending then.
  while (!request.empty()) {
    auto n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    request.remove_prefix(static_cast<std::size_t>(n));
  }
  if (halfClose) ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[16384];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      answer.append(buf, static_cast<std::size_t>(n));
      TW_FUZZ_CHECK(answer.size() <= maxAnswer);
      continue;
    }
    // A reset after the answer is the kernel dropping our unread bytes; a timeout is a hang.
    TW_FUZZ_CHECK(n == 0 || errno == ECONNRESET);
    break;
  }
  ::close(fd);
  return answer;
}

bool tokenChar(char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

struct parsedResponse {
  int status = 0;
  std::string body;
};

// Splits the answer into responses and checks each; a HEAD answer declares a length it does
// not send, which shows as the next status line (or the end) where the body would be.
std::vector<parsedResponse> checkAnswer(std::string_view in) {
  std::vector<parsedResponse> out;
  bool closing = false;
  while (!in.empty()) {
    TW_FUZZ_CHECK(!closing);  // nothing follows "Connection: close"
    TW_FUZZ_CHECK(in.starts_with("HTTP/1.1 ") || in.starts_with("HTTP/1.0 "));
    auto lineEnd = in.find("\r\n");
    TW_FUZZ_CHECK(lineEnd != std::string_view::npos && lineEnd >= 12);
    std::string_view line = in.substr(0, lineEnd);
    TW_FUZZ_CHECK(line[9] >= '1' && line[9] <= '5' && line[10] >= '0' && line[10] <= '9' && line[11] >= '0' &&
                  line[11] <= '9');
    TW_FUZZ_CHECK(line.size() > 13 && line[12] == ' ');
    int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    TW_FUZZ_CHECK(line.substr(13) == statusText(status) || statusText(status).empty());
    in.remove_prefix(lineEnd + 2);

    std::optional<std::size_t> length;
    int dates = 0;
    for (;;) {
      auto end = in.find("\r\n");
      TW_FUZZ_CHECK(end != std::string_view::npos);
      std::string_view field = in.substr(0, end);
      in.remove_prefix(end + 2);
      if (field.empty()) break;
      auto colon = field.find(": ");
      TW_FUZZ_CHECK(colon != std::string_view::npos && colon > 0);
      std::string_view name = field.substr(0, colon), value = field.substr(colon + 2);
      for (char c : name) TW_FUZZ_CHECK(tokenChar(c));
      for (char c : value) TW_FUZZ_CHECK(c != '\r' && c != '\n');
      TW_FUZZ_CHECK(name != "Transfer-Encoding");
      if (name == "Date") ++dates;
      if (name == "Connection") {
        TW_FUZZ_CHECK(value == "close");
        closing = true;
      }
      if (name == "Content-Length") {
        TW_FUZZ_CHECK(!length && !value.empty() && value.size() < 12);
        for (char c : value) TW_FUZZ_CHECK(c >= '0' && c <= '9');
        length = std::stoull(std::string(value));
      }
    }
    parsedResponse r;
    r.status = status;
    if (status == 100) {  // the interim answer to "Expect: 100-continue": bare
      TW_FUZZ_CHECK(!length && dates == 0);
      out.push_back(r);
      continue;
    }
    TW_FUZZ_CHECK(dates == 1);
    bool bodyAllowed = !(status < 200 || status == 204 || status == 304);
    TW_FUZZ_CHECK(length.has_value() == bodyAllowed);
    if (length && *length > 0 && !(in.empty() || in.starts_with("HTTP/1."))) {
      TW_FUZZ_CHECK(in.size() >= *length);
      r.body = std::string(in.substr(0, *length));
      in.remove_prefix(*length);
    }
    out.push_back(std::move(r));
  }
  return out;
}

void checkHealth() {
  auto answer = exchange("GET /healthz HTTP/1.1\r\nHost: agent\r\nConnection: close\r\n\r\n", false);
  auto responses = checkAnswer(answer);
  TW_FUZZ_CHECK(responses.size() == 1 && responses[0].status == 200);
  TW_FUZZ_CHECK(responses[0].body == R"({"status":"ok"})");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::uint64_t runs = 0;
  if (runs++ == 0) checkHealth();
  auto responses = checkAnswer(exchange(fuzzing::bytes(data, size), true));
  auto& r = fuzzing::reach::get("http1_request", "answered");
  ++r.inputs;
  r.answered += !responses.empty();
  for (const auto& one : responses) ++r.statuses[one.status];
  if (runs % 64 == 0) checkHealth();
  return 0;
}
