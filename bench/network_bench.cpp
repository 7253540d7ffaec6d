// Cost of one address detection run (interface lists, route probe, warm public-IP cache)
// next to the raw system calls it is made of (getifaddrs, a connected UDP socket), measured
// in the same run. Usage: network_bench [benchmark flags]
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "network.hpp"

using namespace tidewharf;

namespace {

// Reference: the OS interface list alone.
void rawGetifaddrs(benchmark::State& state) {
  for (auto _ : state) {
    ifaddrs* head = nullptr;
    if (getifaddrs(&head) == 0) freeifaddrs(head);
    benchmark::DoNotOptimize(head);
  }
}
BENCHMARK(rawGetifaddrs);

// Reference: a UDP socket connected towards 1.1.1.1:53 (nothing is sent) and its local address.
void rawUdpConnect(benchmark::State& state) {
  for (auto _ : state) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    to.sin_addr.s_addr = htonl(0x01010101);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    ::close(fd);
    benchmark::DoNotOptimize(local);
  }
}
BENCHMARK(rawUdpConnect);

void localList(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(localHostAddresses());
}
BENCHMARK(localList);

void bridgeList(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bridgeHostAddresses());
}
BENCHMARK(bridgeList);

void routeProbe(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(routeIP());
}
BENCHMARK(routeProbe);

// One whole run with the public-IP cache warm (the lookup is a constant answer, made once).
void detectionRun(benchmark::State& state) {
  ipDetector d([](const context&, const std::string&) -> awaitable<std::string> { co_return "203.0.113.9"; });
  config cfg;
  cfg.PublicIPURL = "https://ip.invalid/";
  const context ctx = context::background();
  asio::io_context io;
  addressDetection out;
  auto once = [&] {
    asio::co_spawn(io, [&]() -> awaitable<void> { out = co_await detectedAddresses(ctx, d, cfg); }, asio::detached);
    io.restart();
    io.run();
  };
  once();
  for (auto _ : state) {
    once();
    benchmark::DoNotOptimize(out);
  }
  state.counters["addresses"] = static_cast<double>(out.addresses.size());
}
BENCHMARK(detectionRun);

}  // namespace

BENCHMARK_MAIN();
