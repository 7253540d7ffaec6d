// Cost of dockerContainers + servicesFrom against a real engine, next to the engine's own
// answer time for the same request over its socket (curl --unix-socket), measured in the
// same run. Usage: engine_bench SOCKET [REPEATS]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "docker.hpp"
#include "discovery.hpp"

using namespace tidewharf;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// curl's own total time of one GET of the list, in milliseconds.
// The list the agent asks for: Podman's own on Podman, else the compatible one.
const std::string compatiblePath = "/containers/json?all=0";
const std::string libpodPath =
    "/v4.0.0/libpod/containers/json?all=true&filters=%7B%22status%22%3A%5B%22running%22%2C%22paused%22%5D%7D";

double curlOnce(const std::string& sock, const std::string& path) {
  std::string cmd = "curl -s -o /dev/null -w '%{time_total}' --unix-socket " + sock + " 'http://docker" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[64] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  buf[n] = 0;
  return std::atof(buf) * 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: engine_bench SOCKET [REPEATS]\n");
    return 2;
  }
  std::string sock = argv[1];
  int repeats = argc > 2 ? std::atoi(argv[2]) : 30;

  const bool podman = sock.find("podman") != std::string::npos;
  const std::string& path = podman ? libpodPath : compatiblePath;
  std::vector<double> ours, decide, reference, compatible;
  std::size_t containers = 0, services = 0;
  asio::io_context io;
  bool failed = false;
  asio::co_spawn(
      asio::make_strand(io),
      [&]() -> awaitable<void> {
        int errors = 0;
        for (int i = 0; i < repeats + 1 && !failed; ++i) {
          auto t0 = steadyClock::now();
          auto list = co_await dockerContainers(context::background(), sock);
          if (!list) {
            // Counted and reported; only a run of errors ends the measurement.
            std::fprintf(stderr, "engine_bench: %s\n", list.error().message.c_str());
            if (++errors == 5) failed = true;
            --i;
            continue;
          }
          auto t1 = steadyClock::now();
          auto s = servicesFrom(list->containers);
          auto t2 = steadyClock::now();
          containers = list->containers.size();
          services = s.size();
          if (i == 0) {  // warm-up: the first call dials
            curlOnce(sock, path);
            continue;
          }
          ours.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
          decide.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
          // The reference right after, so that both see the same engine and machine load.
          reference.push_back(curlOnce(sock, path));
          if (podman) compatible.push_back(curlOnce(sock, compatiblePath));
        }
      },
      asio::detached);
  io.run();
  if (failed) return 1;

  double o = median(ours), r = median(reference), d = median(decide);
  std::printf("containers=%zu services=%zu repeats=%d\n", containers, services, repeats);
  std::printf("dockerContainers+servicesFrom median %.3f ms (servicesFrom alone %.3f ms)\n", o, d);
  std::printf("curl --unix-socket median %.3f ms (%s)\n", r, path.c_str());
  if (podman) std::printf("compatible list, curl median %.3f ms\n", median(compatible));
  std::printf("ratio %.2f\n", r > 0 ? o / r : 0.0);
  return 0;
}
