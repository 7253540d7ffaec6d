#pragma once
// The container engine client: one HTTP/1.1 connection pool per engine socket, a generic GET
// that decodes one JSON answer and the running-container list (docker.cpp); the list decoded
// into records as it arrives (docker_list.cpp); socket resolution and the Docker/Podman
// decision (docker_socket.cpp).
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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

// What the "Server" header of an engine's answers says of the engine: "Docker/26.1.5+dfsg1
// (linux)" or "Libpod/5.4.2 (linux)". The version is the one its "/version" gives.
struct engineServer {
  std::string runtime;    // "docker" or "podman"; empty: not a header either engine sends
  std::string version;
  bool ownLists = false;  // Podman 4 and later: its own lists, on the same socket
  bool operator==(const engineServer&) const = default;
};
engineServer parseEngineServer(std::string_view header);

// The engine's compatible container list, or Podman's own.
enum class listDialect { compatible, libpod };

// Containers as the engine's "/info" counts them: those running (not paused) and all of them.
struct containerCounts {
  std::uint64_t running = 0;
  std::uint64_t total = 0;
  bool operator==(const containerCounts&) const = default;
};

// The engine's container list decoded as it arrives, straight into records: no tree of the
// whole answer is built. Reads what readJson reads from the same text (member names exact,
// else without regard to ASCII case; unknown members skipped; null leaves a field as it is;
// bad UTF-8 as U+FFFD) and fails with the same texts: a syntax error or a value cut off by the
// byte limit first, else the first value of a wrong type.
class containerListParser {
 public:
  // libpod: Podman's own list ("host_ip", "container_port", "host_port", "range", "protocol"
  // for a port; "IsInfra" and "Created" for a container). liveOnly: a list of every container,
  // of which only the running and paused ones are kept (the others are only counted).
  explicit containerListParser(std::size_t limit, listDialect dialect = listDialect::compatible,
                               bool liveOnly = false);
  ~containerListParser();
  containerListParser(const containerListParser&) = delete;
  containerListParser& operator=(const containerListParser&) = delete;

  // Feeds bytes; true once the first value is complete (the rest is ignored).
  Result<bool> feed(std::string_view bytes);
  // The stream ended: the list, or the error.
  Result<std::vector<dockerContainer>> finish();
  // The containers of the list read so far, kept or not.
  containerCounts counts() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// The number of items of a JSON array, counted as it arrives (nothing of them is kept); the
// same errors as the list's for what is not JSON, an array or within the byte limit.
class itemCounter {
 public:
  explicit itemCounter(std::size_t limit);
  ~itemCounter();
  itemCounter(const itemCounter&) = delete;
  itemCounter& operator=(const itemCounter&) = delete;
  Result<bool> feed(std::string_view bytes);
  Result<std::uint64_t> finish();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

struct containerList {
  std::vector<dockerContainer> containers;  // running and paused
  std::string server;                       // the answer's "Server" header
  // Podman's own list asked for every container: what "/info" would count.
  std::optional<containerCounts> counts;
};

// live: the running and paused containers. counted: the same, and where the engine has its own
// list (Podman 4 and later) every container is listed and counted, which spares "/info".
enum class listScope { live, counted };

// The containers, 4 s overall, 4 MiB: "/containers/json?all=0", or on Podman 4 and later its
// own list (the engine on the socket is learnt from its answers).
awaitable<Result<containerList>> dockerContainers(const context& ctx, const std::string& sock,
                                                  listScope scope = listScope::live);

// The items of the JSON array at path (4 s, 16 MiB), counted as they arrive.
awaitable<Result<std::uint64_t>> engineCountItems(const context& ctx, const std::string& sock,
                                                  const std::string& path);

// "podman" or "docker".
std::string runtimeName(const engineVersion& v, std::string_view sock);

}  // namespace tidewharf
