// Host metrics and container state, run on demand:
//   metrics_bench collect SOCKET REPEATS       CPU and wall time of one warm collect
//   metrics_bench snapshot SOCKET REPEATS ID...  wall time of one uncached snapshot fetch,
//                                              next to the engine's floor measured in the same
//                                              run: the same inspect+stats requests made by curl,
//                                              8 at a time over the socket.
#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "containers.hpp"
#include "system.hpp"

using namespace tidewharf;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double cpuNow() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double wallNow() { return std::chrono::duration<double, std::milli>(steadyClock::now().time_since_epoch()).count(); }

template <class T>
T run(asio::io_context& io, awaitable<T> op) {
  std::optional<T> out;
  asio::co_spawn(asio::make_strand(io), std::move(op), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.restart();
  io.run();
  return std::move(*out);
}

// curl's wall time for all inspect and stats requests, 8 transfers at a time, one process.
double curlFloor(const std::string& sock, const std::vector<std::string>& ids) {
  std::string cmd = "curl -s --no-progress-meter --parallel --parallel-max 8 --unix-socket " + sock;
  for (const auto& id : ids) {
    cmd += " -o /dev/null 'http://docker/containers/" + id + "/json'";
    cmd += " -o /dev/null 'http://docker/containers/" + id + "/stats?stream=false&one-shot=true'";
  }
  cmd += " 2>/dev/null";
  double start = wallNow();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "curl failed\n");
  return wallNow() - start;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: metrics_bench collect|snapshot SOCKET REPEATS [ID...]\n");
    return 2;
  }
  std::string mode = argv[1], sock = argv[2];
  int repeats = std::max(1, std::atoi(argv[3]));
  asio::io_context io;

  if (mode == "collect") {
    systemCollector c;
    run(io, c.collect(context::background(), sock));  // warm: CPU baseline and engine connections
    std::vector<double> cpu, wall;
    for (int i = 0; i < repeats; ++i) {
      double c0 = cpuNow(), w0 = wallNow();
      run(io, c.collect(context::background(), sock));
      cpu.push_back(cpuNow() - c0);
      wall.push_back(wallNow() - w0);
    }
    std::printf("collect sock=%s: median CPU %.3f ms, median wall %.3f ms (%d calls)\n",
                sock.empty() ? "(none)" : sock.c_str(), median(cpu), median(wall), repeats);
    return 0;
  }

  std::vector<std::string> ids(argv + 4, argv + argc);
  containerCollector col;
  run(io, col.fetchSnapshot(context::background(), sock, ids));  // warm the connection pool
  std::vector<double> ours, floor, ratio;
  for (int i = 0; i < repeats; ++i) {
    double w0 = wallNow();
    auto snap = run(io, col.fetchSnapshot(context::background(), sock, ids));
    double t = wallNow() - w0;
    double f = curlFloor(sock, ids);
    ours.push_back(t);
    floor.push_back(f);
    ratio.push_back(t / f);
    if (snap.size() != ids.size()) std::fprintf(stderr, "snapshot has %zu of %zu\n", snap.size(), ids.size());
  }
  std::printf("snapshot %zu containers: median %.1f ms, curl floor %.1f ms, median ratio %.2f (%d runs)\n",
              ids.size(), median(ours), median(floor), median(ratio), repeats);
  return 0;
}
