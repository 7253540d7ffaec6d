#pragma once
// The container engine client: one HTTP/1.1 connection pool per engine socket, a generic GET
// that decodes one JSON answer and the running-container list (docker.cpp); the list decoded
// into records as it arrives (docker_list.cpp); socket resolution and the Docker/Podman
// decision (docker_socket.cpp).
#include <boost/json/value.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context.hpp"
#include "error.hpp"
#include "json.hpp"
#include "model.hpp"
#include "text.hpp"

namespace tidewharf {


// Sockets tried by automatic detection, in order (XDG_RUNTIME_DIR adds two when set).
std::vector<std::string> socketCandidates();

// The configured value trimmed, with one leading "unix://" removed.
std::string normalizeSocket(std::string_view raw);

// The socket path to use: the configured path as is, or for "auto"/empty the first candidate
// that is a socket, else "/var/run/docker.sock". Never empty.
std::string resolveSocket(std::string_view configured);

// The connection pool of one engine socket (16 idle for 30 s, 32 open; a further request
// waits for a free connection). Shared by the whole process, one per socket path.
class engineTransport;
std::shared_ptr<engineTransport> unixTransport(const std::string& sock);

struct poolCounts {
  std::size_t active = 0;   // requests holding a connection slot
  std::size_t idle = 0;     // connections kept for reuse
  std::size_t waiting = 0;  // requests waiting for a slot
  std::size_t dialed = 0;   // connections opened so far
};
poolCounts countsOf(const engineTransport& t);

// GET path on the engine (3 s overall, status 200 only, first JSON value within 1 MiB).
awaitable<Result<boost::json::value>> engineGetValue(const context& ctx, const std::string& sock,
                                                     const std::string& path);

// engineGetValue decoded into target.
template <class T>
awaitable<Result<void>> engineGet(const context& ctx, const std::string& sock, const std::string& path,
                                  T& target) {
  auto v = co_await engineGetValue(ctx, sock, path);
  if (!v) co_return std::unexpected(v.error());
  co_return readJson(*v, target);
}

// The engine's compatible container list, or Podman's own.
enum class listDialect { compatible, libpod };

// The engine's container list decoded as it arrives, straight into records: no tree of the
// whole answer is built. Reads what readJson reads from the same text (member names exact,
// else without regard to ASCII case; unknown members skipped; null leaves a field as it is;
// bad UTF-8 as U+FFFD) and fails with the same texts: a syntax error or a value cut off by the
// byte limit first, else the first value of a wrong type.
class containerListParser {
 public:
  // libpod: Podman's own list ("host_ip", "container_port", "host_port", "range", "protocol"
  // for a port; "IsInfra" and "Created" for a container).
  explicit containerListParser(std::size_t limit, listDialect dialect = listDialect::compatible);
  ~containerListParser();
  containerListParser(const containerListParser&) = delete;
  containerListParser& operator=(const containerListParser&) = delete;

  // Feeds bytes; true once the first value is complete (the rest is ignored).
  Result<bool> feed(std::string_view bytes);
  // The stream ended: the list, or the error.
  Result<std::vector<dockerContainer>> finish();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// The running and paused containers, 4 s overall, 4 MiB: "/containers/json?all=0", or on
// Podman 4 and later its own list (the engine on the socket is learnt from its answers).
awaitable<Result<std::vector<dockerContainer>>> dockerContainers(const context& ctx, const std::string& sock);

// "podman" or "docker".
std::string runtimeName(const engineVersion& v, std::string_view sock);

}  // namespace tidewharf
