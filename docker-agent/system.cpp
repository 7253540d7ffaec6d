/*
 * Gathers one report on the host by reading text files below procDir_ and etcDir_, querying the
 * container engine over its socket and measuring a file system. The parsers turn file text into
 * values and give nothing for input they can't use, so a missing figure stays unset. collect runs
 * the engine queries and the local reads side by side, merges them once both have ended, then
 * measures the disk on the path the engine named. CPU use and network rates are differences from
 * the sample an earlier call stored, which mu_ guards; the engine's facts are cached separately
 * through factsFlight_.
 */
#include "system.hpp"

#include "text.hpp"

#include <sched.h>
#include <sys/statfs.h>
#include <sys/utsname.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "docker.hpp"
#include "files.hpp"
#include "network.hpp"

namespace tidewharf {

namespace {


bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Lines of text split at line feeds.
template <class F>
void forEachLine(std::string_view text, F f) {
  // A final line feed adds no empty line: "a\n\nb\n" gives "a", "" and "b". The callback can't
  // stop the loop, and its argument is a view into text.
  while (!text.empty()) {
    auto nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Strips every leading and trailing quote of either kind without pairing them. The result views
// the caller's storage, so it has to be copied to outlive it.
std::string_view trimQuotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

// Go's bufio.Scanner default: a line of 64 KiB or more (line feed excluded) cannot be read.
constexpr std::size_t maxLine = 64 * 1024;

// Doubles the mask from 1024 bits, to 2048, 4096 and on up to 1048576, until the kernel accepts
// its size. Any other failure falls back to one processor, so the result is at least 1.
std::uint32_t countAffinity() {
  for (int n = 1024; n <= (1 << 20); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (!set) break;
    // The size in bytes, which the system call and the _S macros need because the set is allocated
    // dynamically.
    std::size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) {
      int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count > 0 ? static_cast<std::uint32_t>(count) : 1;
    }
    // Saved before CPU_FREE, which may change errno.
    int err = errno;
    CPU_FREE(set);
    if (err != EINVAL) break;  // EINVAL: the mask is larger than n bits
  }
  return 1;
}

// Counted once when the program starts, like the runtime's processor count.
const std::uint32_t startCPUCount = countAffinity();

}  // namespace

// ---- helpers ----

double round(double value, int places) {
  // For 12.25 and one place, p is 10, 122.5 rounds to 123 and the result is 12.3.
  double p = std::pow(10.0, places);
  return std::round(value * p) / p;  // std::round: halves away from zero
}

std::string readTrimmed(const std::string& path) {
  auto r = readFile(path);
  // An unreadable file and a blank one look the same to callers; the parsers below find no values
  // in either.
  if (!r) return "";
  return std::string(trimSpace(*r));
}

std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
  // The empty test is needed because all_of is true for an empty range. Signs, spaces and units
  // such as "12kB" are refused here.
  if (text.empty() || !std::all_of(text.begin(), text.end(), isDigit)) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Overflow is an error and doesn't wrap: 18446744073709551616, one above the largest value,
  // gives nullopt.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> parseFloat(std::string_view text) {
  // [+-] (digits [. digits] | . digits) [(e|E) [+-] digits]
  std::size_t i = 0, n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t intDigits = 0, fracDigits = 0;
  while (i < n && isDigit(text[i])) ++i, ++intDigits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && isDigit(text[i])) ++i, ++fracDigits;
  }
  // Digits on one side of the point are enough, so "5." and ".5" pass while "." and "+" don't.
  if (intDigits + fracDigits == 0) return std::nullopt;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < n && isDigit(text[i])) ++i, ++expDigits;
    // An exponent mark without digits makes the whole text invalid; "1e" isn't read as 1.
    if (expDigits == 0) return std::nullopt;
  }
  // Something follows the number: in "1.5x" i stops at 3 while n is 4.
  if (i != n) return std::nullopt;
  // The syntax is checked above; strtod only converts (the program keeps the "C" locale).
  std::string copy(text);
  errno = 0;
  // strtod needs a terminated string, which a string_view doesn't promise, hence the copy.
  double v = std::strtod(copy.c_str(), nullptr);
  if (!std::isfinite(v)) return std::nullopt;  // beyond the double range
  return v;                                    // underflow reads as (nearly) zero
}

// ---- parsers ----

std::string osReleaseName(const std::string& path) {
  auto content = readFile(path);
  if (!content) return "";
  std::string_view text = *content;
  std::string name;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() >= maxLine) break;  // too long: keep what was found
    if (line.ends_with('\r')) line.remove_suffix(1);
    // PRETTY_NAME wins wherever it stands in the file and ends the search; its prefix is 12
    // characters long.
    if (line.starts_with("PRETTY_NAME=")) {
      name = trimQuotes(line.substr(12));
      break;
    }
    // Only a fallback, so the loop goes on in case PRETTY_NAME follows. The first NAME that isn't
    // empty is kept.
    if (line.starts_with("NAME=") && name.empty()) name = trimQuotes(line.substr(5));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return name;
}

std::string osPrettyName(const std::string& etcDir) {
  for (const auto& path : {etcDir + "/os-release", std::string("/usr/lib/os-release")}) {
    // An empty name covers both a file that can't be read and one that names nothing; either way
    // the next path is tried.
    if (auto name = osReleaseName(path); !name.empty()) return name;
  }
  return "";
}

std::optional<loadAverage> parseLoadavg(std::string_view text) {
  auto f = splitFields(text);
  if (f.size() < 3) return std::nullopt;
  double v[3];
  for (int i = 0; i < 3; ++i) {
    auto x = parseFloat(f[i]);
    // One missing, malformed or negative average rejects all three, so callers never see a partly
    // filled record.
    if (!x || *x < 0) return std::nullopt;
    v[i] = *x;
  }
  return loadAverage{v[0], v[1], v[2]};
}

// "MemTotal: 16384 kB" is stored as MemTotal with 16384 * 1024 = 16777216, while an entry without
// a unit, such as a page count, keeps its number. Lines without a colon or a leading unsigned
// number are skipped, and a repeated name takes its last value.
std::map<std::string, std::uint64_t> parseMeminfo(std::string_view text) {
  std::map<std::string, std::uint64_t> out;
  forEachLine(text, [&](std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    auto name = trimSpace(line.substr(0, colon));
    auto f = splitFields(line.substr(colon + 1));
    if (f.empty()) return;
    auto v = parseUnsigned(f[0]);
    if (!v) return;
    std::uint64_t value = *v;
    if (f.size() > 1 && asciiLower(f[1]) == "kb") value *= 1024;  // wraps like the kernel's own arithmetic would
    out[std::string(name)] = value;
  });
  return out;
}

std::optional<cpuSample> parseCPUStat(std::string_view text) {
  std::optional<std::vector<std::string_view>> cpuLine;
  forEachLine(text, [&](std::string_view line) {
    if (cpuLine) return;
    auto f = splitFields(line);
    // The exact match picks the line for all processors and passes over "cpu0", "cpu1" and so on.
    // Five fields guarantee that the idle counter is there.
    if (f.size() >= 5 && f[0] == "cpu") cpuLine = std::move(f);
  });
  if (!cpuLine) return std::nullopt;
  cpuSample s;
  for (std::size_t i = 1; i < cpuLine->size(); ++i) {
    auto v = parseUnsigned((*cpuLine)[i]);
    if (!v) return std::nullopt;
    std::size_t k = i - 1;
    // Leaving the loop here also drops the guest_nice field after it, which is already part of
    // nice.
    if (k == 8) break;  // guest: already part of user
    s.total += *v;
    // Positions 3 and 4 are idle and iowait. For "cpu 100 0 50 800 50 0 0 0 20 0" total is 1000
    // and idle 850; the 20 isn't added.
    if (k == 3 || k == 4) s.idle += *v;
  }
  if (s.total == 0) return std::nullopt;
  return s;
}

// Matching ignores case: "lo" must match whole, the listed names only as prefixes, so "cali1a2b"
// is left out. skipInterface adds its own exclusions.
bool skipTrafficInterface(std::string_view name) {
  std::string n = asciiLower(name);
  if (n == "lo" || skipInterface(n)) return true;
  for (std::string_view p : {"cni", "flannel", "cali", "podman", "vxlan", "kube-", "weave", "tunl0"})
    if (n.starts_with(p)) return true;
  return false;
}

std::optional<netTotals> parseNetDev(std::string_view text) {
  netTotals t;
  bool counted = false;
  forEachLine(text, [&](std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    auto name = trimSpace(line.substr(0, colon));
    if (skipTrafficInterface(name)) return;  // first: a container host has a veth per container
    auto f = splitFields(line.substr(colon + 1));
    // After the colon, field 0 holds received bytes and field 8 sent bytes, so nine fields are
    // needed. The two heading lines have no colon and were dropped above.
    if (f.size() < 9) return;
    auto rx = parseUnsigned(f[0]);
    auto tx = parseUnsigned(f[8]);
    // Both counters must parse before either is added, so an interface never counts in one
    // direction only.
    if (!rx || !tx) return;
    t.rx += *rx;
    t.tx += *tx;
    counted = true;
  });
  // Tells "no interface counted" apart from counted interfaces that have carried no traffic, which
  // give zeros.
  if (!counted) return std::nullopt;
  return t;
}

// ---- host facts ----

std::optional<diskSpace> diskUsage(const std::string& path) {
  struct statfs st{};
  // Pseudo file systems such as proc report zero blocks; they give no figure instead of a disk of
  // size 0.
  if (::statfs(path.c_str(), &st) != 0 || st.f_blocks == 0) return std::nullopt;
  auto bsize = static_cast<std::uint64_t>(st.f_bsize);
  // Both factors are widened to 64 bits before multiplying, since the product can exceed a 32-bit
  // type. 1000 blocks of 4096 bytes give 4096000.
  return diskSpace{static_cast<std::uint64_t>(st.f_blocks) * bsize, static_cast<std::uint64_t>(st.f_bavail) * bsize};
}

// Chosen by the compiler's target, so a 32-bit x86 build reports "386" even on a 64-bit kernel.
std::string buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  // Has to be tested before the plain powerpc64 case, which also holds on little-endian targets.
  return "ppc64le";
#elif defined(__powerpc64__)
  return "ppc64";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__loongarch64)
  return "loong64";
#else
  // For a target not listed above, the running kernel's own machine name is used as it is.
  struct utsname u{};
  if (::uname(&u) == 0 && u.machine[0]) return u.machine;
  return "unknown";
#endif
}

// Set during static initialization, so later affinity changes don't show, and initializers that
// run before this file's would read 0.
std::uint32_t processCPUCount() { return startCPUCount; }

// ---- collector ----

systemCollector::systemCollector(std::string procDir, std::string etcDir, clockFn now)
    : procDir_(std::move(procDir)), etcDir_(std::move(etcDir)), now_(std::move(now)) {
  // Calling an empty std::function throws, so an omitted clock is replaced here once.
  if (!now_) now_ = [] { return steadyClock::now(); };
}

awaitable<std::optional<double>> systemCollector::cpuPercent() {
  auto read = [this] { return parseCPUStat(readTrimmed(procDir_ + "/stat")); };
  auto current = read();
  if (!current) co_return std::nullopt;
  std::optional<cpuSample> previous;
  {
    // Held only for the copy: the lock must not span the co_await below, where the coroutine
    // suspends.
    std::lock_guard lock(mu_);
    previous = cpu_;
  }
  if (!previous) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    // as_tuple returns a timer error as a value instead of throwing it.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    previous = current;
    current = read();
    if (!current) co_return std::nullopt;
  }
  {
    std::lock_guard lock(mu_);
    if (cpu_) {
      // Another call may have stored a sample since the first look, so the baseline is taken again
      // under the same lock that stores the new one.
      previous = cpu_;
      if (cpu_->total > current->total) co_return std::nullopt;  // a newer sample is stored
    }
    cpu_ = current;
  }
  // Without new ticks the division below would be by zero, and a smaller idle counter would wrap
  // in the unsigned subtraction.
  if (current->total <= previous->total || current->idle < previous->idle) co_return std::nullopt;
  double idle = static_cast<double>(current->idle - previous->idle);
  double total = static_cast<double>(current->total - previous->total);
  // From total 1000, idle 850 to total 1200, idle 900, idle is 50 of 200 ticks, so busy is 0.75
  // and the result 75.0.
  double busy = 1 - idle / total;
  co_return round(std::clamp(busy * 100, 0.0, 100.0), 1);
}

void systemCollector::collectNetwork(systemInfo& info) {
  auto totals = parseNetDev(readTrimmed(procDir_ + "/net/dev"));
  if (!totals) return;
  std::optional<netSample> previous;
  steadyClock::time_point now;
  {
    std::lock_guard lock(mu_);
    // Read under the lock, so the time and the stored sample it is compared with belong together.
    now = now_();
    previous = net_;
    // Stored before the checks below, so after a counter reset the next call already has a usable
    // baseline. A sample older than the stored one is not kept.
    if (!net_ || now >= net_->at) net_ = netSample{totals->rx, totals->tx, now};
  }
  info.NetworkRxBytes = totals->rx;
  info.NetworkTxBytes = totals->tx;
  // The totals are already set; only the rates are left out, on the first call or when a counter
  // fell, for instance because an interface vanished.
  if (!previous || totals->rx < previous->rx || totals->tx < previous->tx) return;
  double elapsed = std::chrono::duration<double>(now - previous->at).count();
  if (elapsed < 0.5) return;
  // 1000 bytes before and 3000 now, 2 seconds apart, give 1000.0 per second.
  info.NetworkRxBytesPerSecond = round(static_cast<double>(totals->rx - previous->rx) / elapsed, 1);
  info.NetworkTxBytesPerSecond = round(static_cast<double>(totals->tx - previous->tx) / elapsed, 1);
}

namespace {

// "/info" read once into both records it fills.
awaitable<engineFacts> getInfo(const context& ctx, const std::string& sock) {
  auto answer = co_await engineGetValue(ctx, sock, "/info");
  if (!answer) co_return engineFacts{};
  engineInfo info;
  engineConfinement confinement;
  // The two records are read independently, so an answer that fits only one of them still fills
  // that one.
  auto infoRead = readJson(*answer, info);
  auto confinementRead = readJson(*answer, confinement);
  co_return engineFacts{infoRead ? std::optional(std::move(info)) : std::nullopt,
                        confinementRead ? std::optional(std::move(confinement)) : std::nullopt};
}

awaitable<std::optional<engineVersion>> getVersion(const context& ctx, const std::string& sock) {
  engineVersion v;
  if (!co_await engineGet(ctx, sock, "/version", v)) co_return std::nullopt;
  co_return v;
}

awaitable<std::optional<std::uint64_t>> countImages(const context& ctx, const std::string& sock) {
  // Every image, intermediate ones too, as "/info" counts them.
  auto n = co_await engineCountItems(ctx, sock, "/v4.0.0/libpod/images/json?all=true");
  if (!n) co_return std::nullopt;
  co_return *n;
}

// Which members are set depends on the route ask takes in collect; containers is set only when the
// list's counters replace those of "/info".
struct engineAnswers {
  engineFacts facts;
  std::optional<engineVersion> version;
  std::optional<containerCounts> containers;  // in place of the facts' counters
  std::optional<std::uint64_t> images;
};

}  // namespace

awaitable<std::shared_ptr<const engineFacts>> systemCollector::facts(const context& ctx, const std::string& sock,
                                                                    const std::string& server) {
  // The line feed keeps socket and header apart, so different pairs don't join into the same key.
  const std::string key = sock + '\n' + server;
  auto lookup = [&]() -> std::optional<std::shared_ptr<const engineFacts>> {
    // An expired entry or one for another engine is a miss. There is one slot, so switching
    // engines replaces the entry.
    if (facts_ && factsFor_ == key && now_() < factsUntil_) return facts_;
    return std::nullopt;
  };
  auto fetch = [&]() -> awaitable<std::shared_ptr<const engineFacts>> {
    co_return std::make_shared<const engineFacts>(co_await getInfo(ctx, sock));
  };
  auto keep = [&](const std::shared_ptr<const engineFacts>& f) {
    if (ctx.done()) return;  // ended by this request, not by the engine
    facts_ = f;
    factsFor_ = key;
    // An answer without usable info is cached too, but for 30 seconds instead of 5 minutes, which
    // spares a failing engine a query per request.
    factsUntil_ = now_() + (f->info ? steadyClock::duration(factsLifetime) : steadyClock::duration(factsRetry));
  };
  auto op = factsFlight_.get(ctx, lookup, fetch, keep);
  // The three lambdas capture this frame by reference, so they must stay alive until this await
  // ends.
  auto got = co_await std::move(op);
  // Never null: when the flight yields nothing, callers get empty facts and can dereference the
  // result.
  co_return got ? *got : std::make_shared<const engineFacts>();
}

awaitable<systemReport> systemCollector::collect(const context& ctx, const std::string& sock, std::string server,
                                                 std::optional<containerCounts> counts) {
  using namespace asio::experimental::awaitable_operators;

  // The engine is asked only what the block needs: the runtime and its version come with every
  // answer's "Server" header, so "/version" only where the list's answer carried none; on
  // Podman 4 and later the counters come from its lists and the rest of "/info" from one answer
  // per engine.
  const auto engine = sock.empty() ? engineServer{} : parseEngineServer(server);
  auto ask = [&]() -> awaitable<engineAnswers> {
    engineAnswers a;
    // Without a socket all answers stay empty and the report holds only what the host itself
    // gives.
    if (sock.empty()) co_return a;
    if (engine.ownLists && counts) {
      // The facts may come from the cache while the image count is asked afresh each time, since
      // it changes. Both run at once.
      auto [known, images] = co_await (facts(ctx, sock, server) && countImages(ctx, sock));
      a.facts = *known;
      a.containers = counts;
      a.images = images;
    } else if (!engine.runtime.empty()) {
      a.facts = co_await getInfo(ctx, sock);
    } else {
      // The header named no runtime, so "/version" is needed to tell which engine answers.
      auto [info, version] = co_await (getInfo(ctx, sock) && getVersion(ctx, sock));
      a.facts = std::move(info);
      a.version = std::move(version);
    }
    co_return a;
  };

  // The engine's answers are awaited while the kernel files are read; they are applied
  // afterwards in the order of the sequential steps, so the result does not depend on timing.
  auto local = [this]() -> awaitable<systemInfo> {
    systemInfo info;
    info.OS = osPrettyName(etcDir_);
    info.Kernel = readTrimmed(procDir_ + "/sys/kernel/osrelease");
    info.Arch = buildArch();
    // Kept in a named string because the fields are views into it.
    std::string uptime = readTrimmed(procDir_ + "/uptime");
    if (auto f = splitFields(uptime); !f.empty()) {
      // Beyond 2^64 seconds the value cannot be a real uptime; leave it out.
      if (auto up = parseFloat(f[0]); up && *up >= 0 && *up < 18446744073709551616.0)
        info.UptimeSeconds = static_cast<std::uint64_t>(*up);
    }
    if (auto load = parseLoadavg(readTrimmed(procDir_ + "/loadavg"))) {
      info.Load1 = load->load1;
      info.Load5 = load->load5;
      info.Load15 = load->load15;
    }
    info.CPUCount = processCPUCount();
    // The only point where this coroutine suspends: without a stored sample it waits out the 200
    // ms baseline, during which the engine's answers can arrive.
    info.CPUPercent = co_await cpuPercent();
    auto mem = parseMeminfo(readTrimmed(procDir_ + "/meminfo"));
    auto take = [&](const char* key, std::optional<std::uint64_t>& field) {
      // A missing entry leaves the field unset rather than zero; older kernels, for example, have
      // no MemAvailable.
      if (auto it = mem.find(key); it != mem.end()) field = it->second;
    };
    take("MemTotal", info.MemoryTotalBytes);
    take("MemAvailable", info.MemoryAvailableBytes);
    take("SwapTotal", info.SwapTotalBytes);
    take("SwapFree", info.SwapFreeBytes);
    collectNetwork(info);
    co_return info;
  };

  auto [answers, info] = co_await (ask() && local());

  std::string diskPath = "/";
  const auto& known = answers.facts.info;
  if (answers.containers) {
    info.ContainersRunning = answers.containers->running;
    info.ContainersTotal = answers.containers->total;
    // Left unset when the count failed; the cached facts also hold an image count, but it may be
    // minutes old.
    info.Images = answers.images;
  } else if (known) {
    info.ContainersRunning = known->ContainersRunning;
    info.ContainersTotal = known->Containers;
    info.Images = known->Images;
  }
  if (known) {
    // The host's own files come first; the engine's values only fill gaps.
    if (info.OS.empty()) info.OS = known->OperatingSystem;
    if (info.Kernel.empty()) info.Kernel = known->KernelVersion;
    if (!known->DockerRootDir.empty()) diskPath = known->DockerRootDir;
    info.RuntimeVersion = known->ServerVersion;
  }
  // The runtime is settled in this order: the "Server" header, then "/version", then the socket
  // with an empty version record. The later steps overwrite the version taken from "/info" only
  // where they have a better one.
  if (!engine.runtime.empty()) {
    info.Runtime = engine.runtime;
    info.RuntimeVersion = engine.version;
  } else if (answers.version) {
    info.Runtime = runtimeName(*answers.version, sock);
    if (!answers.version->Version.empty()) info.RuntimeVersion = answers.version->Version;
  } else if (!sock.empty() && !info.RuntimeVersion.empty()) {
    info.Runtime = runtimeName(engineVersion{}, sock);
  }

  // A named job: g++ 12 destroys a capturing lambda written inside co_await twice.
  auto measure = [diskPath] {
    auto d = diskUsage(diskPath);
    // The engine's directory may not be visible from where the agent runs; the root file system
    // then stands in for it.
    if (!d && diskPath != "/") d = diskUsage("/");
    return d;
  };
  // statfs can block, so it runs through offload; the job holds its own copy of the path.
  auto disk = co_await offload(std::move(measure));
  if (disk) {
    info.DiskTotalBytes = disk->total;
    info.DiskFreeBytes = disk->available;
  }
  systemReport report{std::move(info), std::move(answers.facts.confinement)};
  co_return report;
}

}  // namespace tidewharf
