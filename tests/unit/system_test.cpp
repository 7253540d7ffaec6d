// Host metrics: the kernel file parsers, and the collector against fixture trees, this
// machine's own /proc and the real Docker engine.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/parse.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "agent_process.hpp"
#include "fake_engine.hpp"
#include "run_awaitable.hpp"
#include "system.hpp"

using namespace tidewharf;
using tidewharf::testing::shellOutput;
namespace fs = std::filesystem;

using tidewharf::testing::runAwaitable;

namespace {

// TW_FIXTURES has to expand to a string literal, since it is handed to std::string. Tests that
// change a kernel file do so in a procCopy and leave this tree as it is.
const std::string fixtures = std::string(TW_FIXTURES) + "/system";


// The parent directories are created first, so a test can name a nested file such as "net/dev" in
// a tree that lacks the folder. The unnamed stream is destroyed at the end of its statement, which
// flushes and closes the file, so the next read sees the complete new text and nothing of the old.
void writeFile(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A writable copy of the fixture proc tree, removed at the end of the test.
struct procCopy {
  fs::path dir;
  // The path joins the process id and the name of the running test, so test processes running side
  // by side get separate trees. It must be built inside a test body, because current_test_info()
  // is null elsewhere. Two copies alive in one test would share a directory, and the first to be
  // destroyed would delete the other's files.
  procCopy() {
    dir = fs::temp_directory_path() / ("tw-proc-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run can leave a tree under the same name. The copy below has no overwrite option
    // and would throw on the first file that already exists.
    fs::remove_all(dir);
    fs::copy(fixtures + "/proc", dir, fs::copy_options::recursive);
  }
  ~procCopy() { fs::remove_all(dir); }
  void write(const std::string& rel, std::string_view text) const { writeFile(dir / rel, text); }
};

// Builds a net/dev text with one counted interface. Received bytes are the first number after the
// colon and sent bytes the ninth, so seven filler values stand between them. The two header lines
// are kept so that the parser has to get past them as it does on a real kernel.
std::string netDev(std::uint64_t rx, std::uint64_t tx) {
  return "Inter-|   Receive |  Transmit\n face |bytes packets|bytes packets\n"
         "  eth0: " + std::to_string(rx) + " 1 0 0 0 0 0 0 " + std::to_string(tx) + " 1 0 0 0 0 0 0\n";
}

// The socket is tested first, so the command is not started on a machine without one. Empty output
// stands for a missing client as well as for a daemon that does not answer, and either way the
// tests that need Docker skip themselves.
bool dockerAvailable() { return fs::exists("/var/run/docker.sock") && !shellOutput("docker version --format '{{.Server.Version}}' 2>/dev/null").empty(); }

}  // namespace

// ---- helpers and parsers ----

TEST(Round, HalvesAwayFromZero) {
  // 12.25, -0.25 and 2.5 are exact in binary and so are true ties. Rounding half to even would
  // turn them into 12.2, -0.2 and 2, so these rows tell the two rules apart. 99.94 and 33.333333
  // check that values below the half are not pushed up.
  struct Case { double in; int places; double want; } cases[] = {
      {12.25, 1, 12.3}, {0.05, 1, 0.1}, {-0.25, 1, -0.3}, {99.94, 1, 99.9}, {2.5, 0, 3},
      {-2.5, 0, -3},    {0, 1, 0},      {100, 1, 100},    {33.333333, 1, 33.3}, {499999.96, 1, 500000},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(tidewharf::round(c.in, c.places), c.want) << c.in;
}

TEST(ReadTrimmed, TrimsAndFailsQuietly) {
  auto dir = fs::temp_directory_path() / ("tw-trim-" + std::to_string(::getpid()));
  writeFile(dir / "f", " \t\n 6.1.0 x \r\n\n");
  EXPECT_EQ(readTrimmed((dir / "f").string()), "6.1.0 x");
  EXPECT_EQ(readTrimmed((dir / "missing").string()), "");
  EXPECT_EQ(readTrimmed(dir.string()), "");  // a directory cannot be read
  fs::remove_all(dir);
}

TEST(Numbers, Unsigned) {
  // The largest 64-bit value is accepted and the next one is refused, so an overflow gives no
  // value and does not wrap to 0. Leading zeros are plain decimal: "000123" is 123, not octal.
  // Signs, blanks, separators and hex prefixes all refuse the whole text.
  struct Case { const char* in; std::optional<std::uint64_t> want; } cases[] = {
      {"0", 0}, {"42", 42}, {"18446744073709551615", UINT64_MAX}, {"000123", 123},
      {"18446744073709551616", std::nullopt}, {"99999999999999999999999", std::nullopt},
      {"", std::nullopt}, {"+1", std::nullopt}, {"-1", std::nullopt}, {"1a", std::nullopt},
      {" 1", std::nullopt}, {"1_000", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseUnsigned(c.in), c.want) << c.in;
}

TEST(Numbers, Float) {
  // Too small and too large are treated differently: "1e-400" becomes 0, while "1e400" gives no
  // value. The spelled forms of infinity and NaN are refused too, so callers do not have to deal
  // with non-finite numbers from a kernel file.
  struct Case { const char* in; std::optional<double> want; } cases[] = {
      {"0.52", 0.52}, {"-1.00", -1.0}, {"+2", 2.0}, {".5", 0.5}, {"1.", 1.0}, {"1e3", 1000.0},
      {"2.5E-1", 0.25}, {"12345.67", 12345.67}, {"1e-400", 0.0},
      {"", std::nullopt}, {"-", std::nullopt}, {".", std::nullopt}, {"1e", std::nullopt},
      {"1.2.3", std::nullopt}, {"0x1p3", std::nullopt}, {"inf", std::nullopt}, {"NaN", std::nullopt},
      {"1e400", std::nullopt}, {"1,5", std::nullopt}, {"1 ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFloat(c.in), c.want) << c.in;
}

TEST(Parsers, Loadavg) {
  auto ok = parseLoadavg("0.52 0.58 0.59 1/467 12345");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->load1, 0.52);
  EXPECT_EQ(ok->load5, 0.58);
  EXPECT_EQ(ok->load15, 0.59);
  // Three averages are enough; the process counts and last pid that a real file adds are optional.
  // Tabs and runs of blanks separate fields just as single spaces do.
  auto three = parseLoadavg("  1.5\t2.5   3.5  ");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->load15, 3.5);
  for (const char* bad : {"0.52 0.58", "-1.00 0.58 0.59 1/467 1", "0.52 x 0.59", "", "nan 1 1", "inf 1 1",
                          "0.5 0.5 -0.01", "1e999 1 1"})
    EXPECT_FALSE(parseLoadavg(bad)) << bad;
}

TEST(Parsers, Meminfo) {
  auto m = parseMeminfo(
      "MemTotal:       16318624 kB\n"
      "HugePages_Total:       0\n"
      "no colon here 12 kB\n"
      "Empty:\n"
      "Bad:   12x kB\n"
      "Huge:   99999999999999999999 kB\n"
      "Odd:   7 KB\n"
      "Pages:   7 pages\n"
      "  Spaced Name :  3 kB\n"
      "SwapTotal:       0 kB\n"
      "MemTotal:       1 kB\n");
  // Values with a kB unit are multiplied by 1024 whatever the case of the unit, so "7 KB" is 7168,
  // while another unit or none leaves the number as it is. The second MemTotal replaces the first,
  // hence 1024. Lines without a colon, without a value, or with a malformed or overflowing number
  // leave no entry.
  std::map<std::string, std::uint64_t> want = {
      {"MemTotal", 1024}, {"HugePages_Total", 0}, {"Odd", 7168}, {"Pages", 7}, {"Spaced Name", 3072}, {"SwapTotal", 0}};
  EXPECT_EQ(m, want);
  // The last line counts even without a newline at its end: 16318624 * 1024 = 16710270976.
  EXPECT_EQ(parseMeminfo("MemTotal:       16318624 kB").at("MemTotal"), 16710270976u);
  EXPECT_TRUE(parseMeminfo("").empty());
}

TEST(Parsers, CPUStat) {
  // A sample is written as idle, then total. Idle is the fourth plus the fifth value, here 800 +
  // 50 = 850, and the total adds the first eight, 100 + 50 + 800 + 50 = 1000. A ninth value must
  // still be a number although it is not added. Sums wrap at 64 bits: 18446744073709551615 + 2
  // gives a total of 1 beside an idle of 2.
  struct Case { const char* name; std::string text; std::optional<cpuSample> want; } cases[] = {
      {"eight values", "cpu 100 0 50 800 50 0 0 0", cpuSample{850, 1000}},
      {"guest values not added", "cpu 100 0 50 800 50 0 0 0 7 9", cpuSample{850, 1000}},
      {"bad ninth value", "cpu 100 0 50 800 50 0 0 0 x 9", std::nullopt},
      {"bad tenth value ignored", "cpu 100 0 50 800 50 0 0 0 7 x", cpuSample{850, 1000}},
      {"only per-cpu lines", "cpu0 100 0 50 800 50 0 0 0\ncpu1 1 1 1 1 1", std::nullopt},
      {"all zero", "cpu 0 0 0 0 0 0 0 0", std::nullopt},
      {"first cpu line wins", "intr 1\ncpu 1 1 1 1 1\ncpu 100 0 50 800 50 0 0 0", cpuSample{2, 5}},
      {"short cpu line skipped", "cpu 1 2 3\ncpu 4 0 0 6", cpuSample{6, 10}},
      {"four values", "cpu 10 0 5 80", cpuSample{80, 95}},
      {"value over 2^64", "cpu 18446744073709551616 0 0 1", std::nullopt},
      {"negative value", "cpu -1 0 0 1 0", std::nullopt},
      {"sums wrap", "cpu 18446744073709551615 0 0 2 0", cpuSample{2, 1}},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCPUStat(c.text), c.want) << c.name;
}

TEST(Parsers, TrafficInterfaces) {
  // Some names match as a whole and others by how they begin. "lo" is skipped in either case but
  // "lo0" is counted, and likewise "tunl0" against "tunl1" and "kube-ipvs0" against "kube0".
  // Widening a whole-name match to a prefix would drop interfaces that the last rows expect to be
  // counted.
  struct Case { const char* name; bool skip; } cases[] = {
      {"lo", true},        {"LO", true},       {"docker0", true},  {"veth1a2b", true}, {"br-abc", true},
      {"virbr0", true},    {"cni0", true},     {"cni-podman0", true}, {"flannel.1", true}, {"cali123", true},
      {"podman0", true},   {"vxlan.calico", true}, {"kube-ipvs0", true}, {"weave", true}, {"tunl0", true},
      {"eth0", false},     {"wlan0", false},   {"lo0", false},     {"ens3", false},    {"bond0", false},
      {"kube0", false},    {"tunl1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(skipTrafficInterface(c.name), c.skip) << c.name;
}

TEST(Parsers, NetDev) {
  auto fixture = readTrimmed(fixtures + "/proc/net/dev");
  EXPECT_EQ(parseNetDev(fixture), (netTotals{1005, 2006}));
  // With nothing but a skipped interface there is no result at all, which callers can tell apart
  // from a total of zero.
  EXPECT_FALSE(parseNetDev("    lo: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0"));
  EXPECT_FALSE(parseNetDev("eth0: 1 2 3 4 5 6 7 8"));  // eight counters only
  EXPECT_FALSE(parseNetDev(""));
  // An interface with an unreadable counter is dropped whole: the 5 bytes eth0 sent are not added
  // either, so the totals are those of eth1 alone.
  EXPECT_EQ(parseNetDev("eth0: 18446744073709551616 0 0 0 0 0 0 0 5 0\neth1: 1 0 0 0 0 0 0 0 2 0"),
            (netTotals{1, 2}));
  EXPECT_EQ(parseNetDev("eth0: 18446744073709551615 0 0 0 0 0 0 0 1 0\neth1: 2 0 0 0 0 0 0 0 1 0"),
            (netTotals{1, 2}));  // wraps
  // The first number may follow the colon without a blank, as in "eth1:3". The two malformed lines
  // before it are passed over and do not end the parse.
  EXPECT_EQ(parseNetDev("eth0:x 0 0 0 0 0 0 0 5 0\nx: y\neth1:3 0 0 0 0 0 0 0 4 0"), (netTotals{3, 4}));
}

TEST(Parsers, OsRelease) {
  const std::string dir = fixtures + "/os-release/";
  struct Case { const char* file; const char* want; } cases[] = {
      {"alpine-name-first", "Alpine Linux 3.19"}, {"alpine-pretty-first", "Alpine Linux 3.19"},
      {"arch-single-quotes", "Arch Linux"},       {"empty-pretty", ""},
      {"crlf", "Crlf OS"},                        {"no-name", ""},
      {"mixed-quotes", "Mixed Quotes"},           {"two-names", "First"},
      {"missing", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(osReleaseName(dir + c.file), c.want) << c.file;
  EXPECT_EQ(osPrettyName(fixtures + "/etc"), "Debian GNU/Linux 12 (bookworm)");
  // Nothing under etcDir: the fixed fallback is read.
  EXPECT_EQ(osPrettyName(fixtures + "/no-such-etc"), osReleaseName("/usr/lib/os-release"));
}

TEST(Parsers, OsReleaseLongLines) {
  auto dir = fs::temp_directory_path() / ("tw-osr-" + std::to_string(::getpid()));
  // A line just under 64 KiB is read; one of 64 KiB ends the file, keeping what was found.
  writeFile(dir / "fits", "X=" + std::string(65533, 'a') + "\nPRETTY_NAME=\"Fits\"\n");
  // "X=" plus 65534 letters makes 65536 characters, one more than the longest line in the other
  // file. Reading stops there, so the PRETTY_NAME after it is not seen and the NAME before it is
  // the answer.
  writeFile(dir / "too-long", "NAME=Kept\nX=" + std::string(65534, 'a') + "\nPRETTY_NAME=\"Lost\"\n");
  EXPECT_EQ(osReleaseName((dir / "fits").string()), "Fits");
  EXPECT_EQ(osReleaseName((dir / "too-long").string()), "Kept");
  fs::remove_all(dir);
}

TEST(HostFacts, ArchCPUCountDisk) {
  // The names of Go programs and image platforms for what the kernel calls the machine (qemu-user
  // answers with the emulated one).
  const std::map<std::string, std::string> names = {
      {"x86_64", "amd64"}, {"aarch64", "arm64"}, {"armv7l", "arm"}, {"armv8l", "arm"}};
  struct utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  auto name = names.find(u.machine);
  // A machine name missing from the map fails the test, because there is no expected value to
  // compare with. Running on a new architecture means adding its row first.
  ASSERT_NE(name, names.end()) << u.machine;
  EXPECT_EQ(buildArch(), name->second);
  // nproc reports the CPUs this process may use, which can be fewer than the machine has, so a
  // plain count of installed CPUs would not match under a CPU affinity limit.
  EXPECT_EQ(std::to_string(processCPUCount()), shellOutput("nproc"));
  auto root = diskUsage("/");
  ASSERT_TRUE(root);
  EXPECT_GT(root->total, 0u);
  EXPECT_LE(root->available, root->total);
  // df prints a header and pads its column, so tail keeps the last line and tr removes the blanks.
  // Both sides are in units of 1024 bytes.
  EXPECT_EQ(std::to_string(root->total / 1024), shellOutput("df -k --output=size / | tail -1 | tr -d ' '"));
  EXPECT_FALSE(diskUsage("/no/such/dir"));
}

// ---- the collector on fixture trees ----

TEST(SystemCollector, FixtureFigures) {
  procCopy proc;
  systemCollector c(proc.dir.string(), fixtures + "/etc");
  // The empty socket path asks for no engine, which is why the runtime and container fields
  // further down are expected to be unset.
  auto info = runAwaitable(c.collect(context::background(), "")).info;
  EXPECT_EQ(info.OS, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(info.Kernel, "6.1.0-tidewharf");
  EXPECT_EQ(info.Arch, buildArch());
  EXPECT_EQ(info.UptimeSeconds, 12345u);
  EXPECT_EQ(info.Load1, 0.52);
  EXPECT_EQ(info.Load5, 0.58);
  EXPECT_EQ(info.Load15, 0.59);
  EXPECT_EQ(info.CPUCount, processCPUCount());
  EXPECT_FALSE(info.CPUPercent);  // the counters did not move during the 200 ms
  EXPECT_EQ(info.MemoryTotalBytes, 16710270976u);
  EXPECT_EQ(info.MemoryAvailableBytes, 8000000ull * 1024);
  EXPECT_EQ(info.SwapTotalBytes, 0u);
  EXPECT_EQ(info.SwapFreeBytes, 0u);
  EXPECT_EQ(info.NetworkRxBytes, 1005u);
  EXPECT_EQ(info.NetworkTxBytes, 2006u);
  // A rate needs an earlier sample to compare with, and this is the collector's first reading of
  // the counters.
  EXPECT_FALSE(info.NetworkRxBytesPerSecond);
  EXPECT_FALSE(info.NetworkTxBytesPerSecond);
  EXPECT_TRUE(info.Runtime.empty());
  EXPECT_TRUE(info.RuntimeVersion.empty());
  EXPECT_FALSE(info.ContainersTotal);
  auto root = diskUsage("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(info.DiskTotalBytes, root->total);
  // Checked for presence only: other processes may write to the disk between two readings, so the
  // free space cannot be compared exactly as the total is.
  EXPECT_TRUE(info.DiskFreeBytes);

  auto json = toJson(info);
  // A swap size of 0 is a real figure and must be written, unlike the unset fields below, which
  // are left out of the text altogether.
  EXPECT_NE(json.find("\"swap_total_bytes\":0,"), std::string::npos) << json;
  EXPECT_EQ(json.find("runtime"), std::string::npos) << json;
  EXPECT_EQ(json.find("cpu_percent"), std::string::npos) << json;
  // Searching backwards from position 0 can match nowhere but at the very start, so this is a
  // prefix test: the system name and the kernel have to be the first two members, in that order.
  EXPECT_EQ(json.rfind("{\"os\":\"Debian GNU/Linux 12 (bookworm)\",\"kernel\":\"6.1.0-tidewharf\",", 0), 0u) << json;
}

// Each step is measured against the counters stored by an earlier call, so the order of the writes
// matters. The collector keeps that state between calls; a new collector per step would have no
// earlier sample to compare with.
TEST(SystemCollector, CPUPercentBetweenCalls) {
  procCopy proc;
  systemCollector c(proc.dir.string(), fixtures + "/etc");
  EXPECT_FALSE(runAwaitable(c.cpuPercent()));  // baseline: total 1000, idle 850
  // The total is now 2000 and idle 1700, so 1000 ticks have passed and 850 of them were idle.
  proc.write("stat", "cpu 200 0 100 1600 100 0 0 0\n");
  EXPECT_EQ(runAwaitable(c.cpuPercent()), 15.0);  // 1 - 850/1000
  EXPECT_FALSE(runAwaitable(c.cpuPercent()));     // same counters: no percentage
  // A reading older than the stored one neither counts nor replaces it.
  proc.write("stat", "cpu 150 0 80 1200 80 0 0 0\n");
  EXPECT_FALSE(runAwaitable(c.cpuPercent()));
  proc.write("stat", "cpu 300 0 100 2200 100 0 0 0\n");  // +600 idle of +700 total since 2000
  // 100 busy ticks out of 700 are 100/7 = 14.28 percent, which is rounded to 14.3.
  EXPECT_EQ(runAwaitable(c.cpuPercent()), tidewharf::round(100.0 / 7, 1));
  // Idle going down (counters reset) gives nothing but becomes the baseline.
  proc.write("stat", "cpu 3000 0 1000 100 0 0 0 0\n");
  EXPECT_FALSE(runAwaitable(c.cpuPercent()));
  // Both the total and idle grow by 100 over the reset reading, so the load is 0.0, a value and
  // not a missing one. Had the reset reading not been stored, idle would still be below the
  // earlier 2300 and there would be no result.
  proc.write("stat", "cpu 3000 0 1000 200 0 0 0 0\n");
  EXPECT_EQ(runAwaitable(c.cpuPercent()), 0.0);
  proc.write("stat", "garbage\n");
  EXPECT_FALSE(runAwaitable(c.cpuPercent()));
}

TEST(SystemCollector, FirstCPUCallMeasuresOverTwoHundredMilliseconds) {
  procCopy proc;
  systemCollector c(proc.dir.string(), fixtures + "/etc");
  // The counters change while the first call waits for its second reading.
  asio::io_context io;
  std::optional<double> result;
  bool done = false;
  auto strand = asio::make_strand(io);
  // Nothing runs until io.run() below, so starting the clock after this call still covers the
  // whole wait. The handler ignores the exception, but a failed call leaves the result unset and
  // the last check then fails.
  asio::co_spawn(strand, c.cpuPercent(), [&](std::exception_ptr, std::optional<double> v) {
    result = v;
    done = true;
  });
  // 50 ms falls after the first reading and well before the second one at 200 ms. The new text has
  // a total of 1100 and idle 900 against 1000 and 850 in the fixture, so 50 of 100 ticks were
  // busy.
  asio::steady_timer t(strand, std::chrono::milliseconds(50));
  t.async_wait([&](boost::system::error_code) { proc.write("stat", "cpu 125 0 75 850 50 0 0 0\n"); });
  auto start = steadyClock::now();
  io.run();
  EXPECT_TRUE(done);
  EXPECT_GE(steadyClock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(result, 50.0);  // +100 total, +50 idle
}

TEST(SystemCollector, NetworkRates) {
  procCopy proc;
  auto t0 = steadyClock::now();
  // The collector holds a clock that reads this shared value, so the test moves time by assigning
  // to it and can place samples seconds apart, or even backwards, without waiting for them.
  auto now = std::make_shared<steadyClock::time_point>(t0);
  systemCollector c(proc.dir.string(), fixtures + "/etc", [now] { return *now; });
  // The counters and the time are both set before the collection, so each sample pairs the given
  // totals with the given moment.
  auto call = [&](std::uint64_t rx, std::uint64_t tx, std::chrono::milliseconds at) {
    proc.write("net/dev", netDev(rx, tx));
    *now = t0 + at;
    return runAwaitable(c.collect(context::background(), "")).info;
  };
  using ms = std::chrono::milliseconds;
  // The rows depend on each other. The 0.3 s row gives no rate but is stored, so the next is 1000
  // bytes / 0.5 s = 2000. A falling received total drops both rates and is stored too: then 2000
  // bytes / 2 s = 1000. The row at 13 s is not stored, so the one at 15 s is measured from 14 s:
  // (9000 - 6000) / 1 s = 3000.
  struct Step { std::uint64_t rx, tx; ms at; std::optional<double> rxRate, txRate; const char* why; } steps[] = {
      {1000, 2000, ms(0), std::nullopt, std::nullopt, "first sample"},
      {5001000, 1002000, ms(10000), 500000.0, 100000.0, "10 s later"},
      {5002000, 1002000, ms(10300), std::nullopt, std::nullopt, "0.3 s later: new baseline"},
      {5003000, 1002003, ms(10800), 2000.0, 6.0, "0.5 s after the baseline"},
      {4000, 1002004, ms(12000), std::nullopt, std::nullopt, "received total went down"},
      {6000, 1002005, ms(14000), 1000.0, 0.5, "after the smaller baseline"},
      {7000, 1002006, ms(13000), std::nullopt, std::nullopt, "clock earlier than the stored sample"},
      {9000, 1002006, ms(15000), 3000.0, 1.0, "stored sample was kept"},
      {10000, 1002009, ms(18000), 333.3, 1.0, "rounded to one place"},
  };
  for (const auto& s : steps) {
    auto info = call(s.rx, s.tx, s.at);
    EXPECT_EQ(info.NetworkRxBytes, s.rx) << s.why;
    EXPECT_EQ(info.NetworkTxBytes, s.tx) << s.why;
    EXPECT_EQ(info.NetworkRxBytesPerSecond, s.rxRate) << s.why;
    EXPECT_EQ(info.NetworkTxBytesPerSecond, s.txRate) << s.why;
  }
  // 500 bytes over 2 s is 250, and a whole rate is written without a decimal part.
  EXPECT_NE(toJson(call(10500, 1002010, ms(20000))).find("\"network_rx_bytes_per_second\":250,"), std::string::npos);
}

TEST(SystemCollector, GarbageLeavesMembersOut) {
  procCopy proc;
  proc.write("uptime", "-5.0 1.0\n");
  proc.write("loadavg", "-1.00 0.58 0.59 1/467 12345\n");
  // Four ways to lose a figure: a number too large for 64 bits, a negative one, a word, and a line
  // without its colon. Each must unset its own field, not turn it into 0.
  proc.write("meminfo", "MemTotal: 99999999999999999999 kB\nMemAvailable: -1 kB\nSwapTotal: lots\nSwapFree 5 kB\n");
  proc.write("stat", "cpu nan 1 1 1 1\n");
  // Nothing here can be counted: eth0 has too few values, lo is skipped by name and eth1 has a
  // negative counter. The result is therefore unset and not a total of zero.
  proc.write("net/dev", "eth0: 1 2 3\nlo: 1 0 0 0 0 0 0 0 1 0\neth1: -1 0 0 0 0 0 0 0 1 0\n");
  proc.write("sys/kernel/osrelease", "");
  systemCollector c(proc.dir.string(), "/no/such/etc");
  auto info = runAwaitable(c.collect(context::background(), "")).info;
  EXPECT_FALSE(info.UptimeSeconds);
  EXPECT_FALSE(info.Load1);
  EXPECT_FALSE(info.CPUPercent);
  EXPECT_FALSE(info.MemoryTotalBytes);
  EXPECT_FALSE(info.MemoryAvailableBytes);
  EXPECT_FALSE(info.SwapTotalBytes);
  EXPECT_FALSE(info.SwapFreeBytes);
  EXPECT_FALSE(info.NetworkRxBytes);
  EXPECT_TRUE(info.Kernel.empty());
  EXPECT_EQ(info.OS, osReleaseName("/usr/lib/os-release"));
  // The architecture and the CPU count do not come from the proc tree, so damaged files there
  // leave them intact.
  EXPECT_FALSE(info.Arch.empty());
  EXPECT_TRUE(info.CPUCount);

  // "1e30" is a valid finite number but does not fit in 64 bits. It has to be refused before the
  // conversion to an integer, which C++ leaves undefined for a value out of range.
  for (const char* up : {"nan 1", "inf 1", "1e30 1", "", "x"}) {
    proc.write("uptime", up);
    EXPECT_FALSE(runAwaitable(c.collect(context::background(), "")).info.UptimeSeconds) << up;
  }
  // Negative zero is not less than zero, so it passes the sign check and counts as an uptime of 0.
  proc.write("uptime", "-0.0 1");
  EXPECT_EQ(runAwaitable(c.collect(context::background(), "")).info.UptimeSeconds, 0u);

  // Every form writes valid JSON.
  auto json = toJson(info);
  EXPECT_NO_THROW(boost::json::parse(json)) << json;
  EXPECT_EQ(json.find("load1"), std::string::npos);
}

TEST(SystemCollector, MissingProcTree) {
  systemCollector c("/no/such/proc", "/no/such/etc");
  auto info = runAwaitable(c.collect(context::background(), "")).info;
  EXPECT_TRUE(info.Kernel.empty());
  EXPECT_FALSE(info.UptimeSeconds);
  EXPECT_FALSE(info.CPUPercent);
  EXPECT_FALSE(info.NetworkRxBytes);
  EXPECT_FALSE(info.MemoryTotalBytes);
  EXPECT_TRUE(info.DiskTotalBytes);  // "/" is still measured
}

// ---- the collector on this machine ----

TEST(SystemCollector, RealProc) {
  systemCollector c;
  auto info = runAwaitable(c.collect(context::background(), "")).info;
  struct utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(info.Kernel, u.release);
  EXPECT_FALSE(info.OS.empty());
  ASSERT_TRUE(info.UptimeSeconds);
  EXPECT_GT(*info.UptimeSeconds, 0u);
  ASSERT_TRUE(info.Load1 && info.Load5 && info.Load15);
  EXPECT_GE(*info.Load1, 0);
  ASSERT_TRUE(info.CPUPercent);  // over 200 ms the host's ticks advance
  EXPECT_GE(*info.CPUPercent, 0);
  EXPECT_LE(*info.CPUPercent, 100);
  ASSERT_TRUE(info.MemoryTotalBytes && info.MemoryAvailableBytes);
  EXPECT_GT(*info.MemoryTotalBytes, 0u);
  EXPECT_LE(*info.MemoryAvailableBytes, *info.MemoryTotalBytes);
  // The kernel states the size in kB, so the figure in bytes must be a multiple of 1024.
  EXPECT_EQ(*info.MemoryTotalBytes % 1024, 0u);
  EXPECT_TRUE(info.SwapTotalBytes && info.SwapFreeBytes);
  // A machine or container that has only skipped interfaces yields no totals. The checks below
  // compare presence with this reading, so the test holds there too.
  auto dev = parseNetDev(readTrimmed("/proc/net/dev"));
  EXPECT_EQ(info.NetworkRxBytes.has_value(), dev.has_value());
  EXPECT_FALSE(info.NetworkRxBytesPerSecond);
  ASSERT_TRUE(info.DiskTotalBytes && info.DiskFreeBytes);
  EXPECT_LE(*info.DiskFreeBytes, *info.DiskTotalBytes);

  // A second call gives rates only after half a second.
  asio::io_context io;
  std::optional<systemInfo> second;
  // The 600 ms wait puts the second sample past the half second a rate needs. The lambda captures
  // locals by reference, which works because io.run() returns before they go out of scope. An
  // exception would be dropped by detached, leaving the second result unset for the check after
  // the run.
  asio::co_spawn(asio::make_strand(io), [&]() -> awaitable<void> {
    co_await sleepFor(std::chrono::milliseconds(600), context::background());
    second = (co_await c.collect(context::background(), "")).info;
  }, asio::detached);
  io.run();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->NetworkRxBytesPerSecond.has_value(), dev.has_value());
  if (second->NetworkRxBytesPerSecond) {
    EXPECT_GE(*second->NetworkRxBytesPerSecond, 0);
  }
}

// ---- the engine part ----

TEST(SystemCollector, UnreachableEngine) {
  procCopy proc;
  systemCollector c(proc.dir.string(), "/no/such/etc");
  // No engine listens at this path. The call must return normally with the engine fields unset,
  // while the kernel files are still read and the disk figure falls back to "/".
  auto info = runAwaitable(c.collect(context::background(), "/no/such/engine.sock")).info;
  EXPECT_TRUE(info.Runtime.empty());
  EXPECT_TRUE(info.RuntimeVersion.empty());
  EXPECT_FALSE(info.ContainersRunning);
  EXPECT_FALSE(info.ContainersTotal);
  EXPECT_FALSE(info.Images);
  EXPECT_EQ(info.Kernel, "6.1.0-tidewharf");
  auto root = diskUsage("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(info.DiskTotalBytes, root->total);
}

TEST(SystemCollector, RealDocker) {
  if (!dockerAvailable()) GTEST_SKIP() << "no Docker engine at /var/run/docker.sock";
  procCopy proc;
  proc.write("sys/kernel/osrelease", "");  // the engine's kernel text fills in
  systemCollector c(proc.dir.string(), "/no/such/etc-but-usr-lib-exists");
  auto info = runAwaitable(c.collect(context::background(), "/var/run/docker.sock")).info;
  EXPECT_EQ(info.Runtime, "docker");
  EXPECT_EQ(info.RuntimeVersion, shellOutput("docker version --format '{{.Server.Version}}'"));
  EXPECT_EQ(info.Kernel, shellOutput("docker info --format '{{.KernelVersion}}'"));
  ASSERT_TRUE(info.ContainersRunning && info.ContainersTotal && info.Images);
  EXPECT_LE(*info.ContainersRunning, *info.ContainersTotal);
  // With a reachable engine the disk measured is the one holding its data directory, not "/". That
  // path has to exist where the test runs as well, since it is measured from here.
  auto root = diskUsage(shellOutput("docker info --format '{{.DockerRootDir}}'"));
  ASSERT_TRUE(root);
  EXPECT_EQ(info.DiskTotalBytes, root->total);
  EXPECT_NE(toJson(info).find("\"runtime\":\"docker\",\"runtime_version\":\"" + info.RuntimeVersion + "\""),
            std::string::npos);
}

TEST(SystemCollector, CancelledRequestStillAnswers) {
  if (!dockerAvailable()) GTEST_SKIP() << "no Docker engine at /var/run/docker.sock";
  procCopy proc;
  systemCollector c(proc.dir.string(), fixtures + "/etc");
  auto ctx = context::background().withCancel();
  // Cancelled before the call begins, so the engine part is given up from the start. The collector
  // must return what it can gather and not throw or report the cancellation.
  ctx.cancel();
  auto info = runAwaitable(c.collect(ctx, "/var/run/docker.sock")).info;
  EXPECT_TRUE(info.Runtime.empty());
  EXPECT_FALSE(info.ContainersTotal);
  EXPECT_EQ(info.MemoryTotalBytes, 16710270976u);  // the kernel files do not need the engine
}

// ---- engine answers and failures, scripted ----

namespace {

// One row of EngineFallbacks: the two scripted answers, the kind of socket path, and then the
// expected figures. An unset container count means that the running and image counts are expected
// to be unset as well.
struct engineCase {
  const char* name;
  std::optional<std::string> info;     // nullopt: 500
  std::optional<std::string> version;  // nullopt: 500
  bool podmanPath;
  std::string runtime, runtimeVersion;
  std::optional<std::uint64_t> containers;
  std::string kernel;
  std::string diskPath;
};

}  // namespace

TEST(SystemCollector, EngineFallbacks) {
  // The zeros for running containers and images are deliberate input: an answered 0 must come
  // through as a value, not as a missing one.
  const std::string info =
      R"({"Containers":3,"ContainersRunning":0,"Images":0,"ServerVersion":"4.3.1","OperatingSystem":"Ubuntu 24.04 LTS",)"
      R"("KernelVersion":"6.8.0-engine","DockerRootDir":"/var/lib/docker"})";
  // This answer has no running or image count, yet both are expected to be set because "/info"
  // itself succeeded. Its data directory does not exist, so the disk figure falls back to "/".
  const std::string infoNoDir = R"({"Containers":1,"ServerVersion":"24.0.7","DockerRootDir":"/no/such/root"})";
  const std::string docker = R"({"Version":"24.0.7","Components":[{"Name":"Engine","Version":"24.0.7"}]})";
  const std::string podman = R"({"Version":"","Components":[{"Name":"Podman Engine","Version":"4.3.1"}]})";
  // With "/version" failing, the runtime name is taken from the socket path and the version from
  // "/info". When it answers, its component name decides, so the third row is podman on a plain
  // path, and an empty version there leaves 4.3.1 in place. Rows that expect "/var/lib/docker"
  // need that directory on the test machine, since measuring it must succeed.
  engineCase cases[] = {
      {"version fails, podman in path", info, std::nullopt, true, "podman", "4.3.1", 3, "6.8.0-engine", "/var/lib/docker"},
      {"version fails, plain path", info, std::nullopt, false, "docker", "4.3.1", 3, "6.8.0-engine", "/var/lib/docker"},
      {"empty version keeps the server version", info, podman, false, "podman", "4.3.1", 3, "6.8.0-engine", "/var/lib/docker"},
      {"version replaces the server version", info, docker, false, "docker", "24.0.7", 3, "6.8.0-engine", "/var/lib/docker"},
      {"info fails", std::nullopt, docker, false, "docker", "24.0.7", std::nullopt, "", "/"},
      {"both fail", std::nullopt, std::nullopt, true, "", "", std::nullopt, "", "/"},
      {"unreadable data directory", infoNoDir, std::nullopt, false, "docker", "24.0.7", 1, "", "/"},
  };
  procCopy proc;
  proc.write("sys/kernel/osrelease", "");
  for (const auto& c : cases) {
    // The mixed case in "PodMan" shows that the path is searched without regard to case.
    auto dir = fs::temp_directory_path() / (std::string(c.podmanPath ? "tw-PodMan-" : "tw-engine-") + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
      // The inner block destroys the engine before its directory is removed. The collector is new
      // in every round as well, so nothing learned from one scripted engine reaches the next row.
      tidewharf::testing::fakeEngine engine(dir.string());
      using tidewharf::testing::fakeResponse;
      engine.on("/info", c.info ? fakeResponse::json(*c.info) : fakeResponse::text(500, "boom"));
      engine.on("/version", c.version ? fakeResponse::json(*c.version) : fakeResponse::text(500, "boom"));
      systemCollector col(proc.dir.string(), fixtures + "/etc");
      auto got = runAwaitable(col.collect(context::background(), engine.sock())).info;
      EXPECT_EQ(got.Runtime, c.runtime) << c.name;
      EXPECT_EQ(got.RuntimeVersion, c.runtimeVersion) << c.name;
      EXPECT_EQ(got.ContainersTotal, c.containers) << c.name;
      EXPECT_EQ(got.ContainersRunning.has_value(), c.containers.has_value()) << c.name;
      EXPECT_EQ(got.Images.has_value(), c.containers.has_value()) << c.name;
      EXPECT_EQ(got.Kernel, c.kernel) << c.name;
      EXPECT_EQ(got.OS, "Debian GNU/Linux 12 (bookworm)") << c.name;  // os-release wins over the engine
      auto disk = diskUsage(c.diskPath);
      ASSERT_TRUE(disk) << c.name;
      EXPECT_EQ(got.DiskTotalBytes, disk->total) << c.name;
      // Exactly one request even when the answer is a 500: a failed call is not repeated within
      // the same collection.
      EXPECT_EQ(engine.requests("/info"), 1u) << c.name;
      EXPECT_EQ(engine.requests("/version"), 1u) << c.name;
    }
    fs::remove_all(dir);
  }
}

// The runtime and its version come from the "Server" header of the engine's answers, whatever
// the socket is called; Podman 4 and later answer the counters from its lists, so its costly
// "/info" is read once per engine and lifetime and "/version" not at all.
TEST(SystemCollector, EngineAskedOnlyWhatTheBlockNeeds) {
  using tidewharf::testing::fakeEngine;
  using tidewharf::testing::fakeResponse;
  // These counters differ on purpose from what the Podman lists below add up to. A result of 9
  // containers and 7 images can only come from "/info", one of 3 and 2 only from the lists.
  const std::string info =
      R"({"Containers":9,"ContainersRunning":8,"Images":7,"ServerVersion":"x","KernelVersion":"6.8.0-engine",)"
      R"("DockerRootDir":"/var/lib/containers/storage","CgroupVersion":"2","Rootless":true})";
  const std::string everyTarget = "/v4.0.0/libpod/containers/json?all=true";
  const std::string imagesTarget = "/v4.0.0/libpod/images/json?all=true";
  procCopy proc;
  proc.write("sys/kernel/osrelease", "");
  auto now = std::make_shared<steadyClock::time_point>(steadyClock::now());
  const context background = context::background();  // outlives the calls that take it by reference
  auto answer = [](std::string body, std::string server) { return fakeResponse::json(std::move(body)).withHeader("Server", std::move(server)); };

  // Docker: "/info" per request for its counters (cheap there), no "/version".
  {
    fakeEngine engine;
    engine.on("/info", answer(info, "Docker/26.1.5+dfsg1 (linux)"));
    engine.on("/containers/json?all=0", answer("[]", "Docker/26.1.5+dfsg1 (linux)"));
    systemCollector col(proc.dir.string(), fixtures + "/etc", [now] { return *now; });
    for (int i = 0; i < 2; ++i) {
      // The container list is asked for first because its result carries the server text and the
      // counts that collect() takes. Without them the collector would have to learn the runtime in
      // another way, as it does in EngineFallbacks.
      auto listed = runAwaitable([&] { return dockerContainers(background, engine.sock(), listScope::counted); });
      ASSERT_TRUE(listed) << listed.error().message;
      auto got = runAwaitable(col.collect(context::background(), engine.sock(), listed->server, listed->counts)).info;
      EXPECT_EQ(got.Runtime, "docker");
      // The version is the part after the slash up to the blank, so a distribution suffix such as
      // "+dfsg1" is kept.
      EXPECT_EQ(got.RuntimeVersion, "26.1.5+dfsg1");
      EXPECT_EQ(got.ContainersTotal, 9u);
      EXPECT_EQ(got.Images, 7u);
    }
    EXPECT_EQ(engine.requests("/info"), 2u);
    EXPECT_EQ(engine.requests("/version"), 0u);
  }

  // Podman 5 behind a path that does not name it.
  fakeEngine engine;
  const std::string server = "Libpod/5.4.2 (linux)";
  engine.on("/containers/json?all=0", answer("[]", server));
  // One of the three is running: paused and exited containers count towards the total alone. The
  // infra container is included in both figures.
  engine.on(everyTarget, answer(R"([{"Id":"a","State":"running","IsInfra":true},{"Id":"b","State":"paused"},{"Id":"c","State":"exited"}])", server));
  engine.on(imagesTarget, answer(R"([{"Id":"i1","RepoTags":["a:1"]},{"Id":"i2"}])", server));
  engine.on("/info", answer(info, server));
  systemCollector col(proc.dir.string(), fixtures + "/etc", [now] { return *now; });
  // One full request as the later steps need it: list, then collect. A failed list is recorded as
  // a test failure and gives an empty report, so the error is not read as a value.
  auto request = [&] {
    auto listed = runAwaitable([&] { return dockerContainers(background, engine.sock(), listScope::counted); });
    EXPECT_TRUE(listed) << listed.error().message;
    if (!listed) return systemReport{};
    return runAwaitable(col.collect(context::background(), engine.sock(), listed->server, listed->counts));
  };
  // The clock stands still over these rounds, so the facts from the first "/info" stay valid for
  // all three. The image list is not kept and is asked for each time.
  for (int i = 0; i < 3; ++i) {
    auto report = request();
    const auto& got = report.info;
    EXPECT_EQ(got.Runtime, "podman");
    EXPECT_EQ(got.RuntimeVersion, "5.4.2");
    EXPECT_EQ(got.ContainersRunning, 1u);
    EXPECT_EQ(got.ContainersTotal, 3u);
    EXPECT_EQ(got.Images, 2u);
    EXPECT_EQ(got.Kernel, "6.8.0-engine");
    ASSERT_TRUE(report.confinement);
    EXPECT_TRUE(report.confinement->Rootless);
  }
  EXPECT_EQ(engine.requests("/info"), 1u);
  EXPECT_EQ(engine.requests("/version"), 0u);
  EXPECT_EQ(engine.requests(imagesTarget), 3u);

  // Read again when its lifetime ends, and when another engine answers on the socket.
  *now += systemCollector::factsLifetime;
  // The clock has moved by exactly the lifetime, so facts of that age already count as expired.
  request();
  EXPECT_EQ(engine.requests("/info"), 2u);
  const std::string newer = "Libpod/5.4.3 (linux)";
  // The time is not moved here. The changed version alone has to make the collector discard the
  // facts it holds and read "/info" again.
  engine.on(everyTarget, answer("[]", newer));
  engine.on("/info", answer(info, newer));
  EXPECT_EQ(request().info.RuntimeVersion, "5.4.3");
  EXPECT_EQ(engine.requests("/info"), 3u);

  // A failed "/info" is asked again after a short while; the counters never needed it.
  engine.on("/info", fakeResponse::text(500, "boom").withHeader("Server", "Libpod/5.4.4"));
  engine.on(everyTarget, answer("[]", "Libpod/5.4.4"));
  // 5.4.4 is yet another engine, so "/info" is asked a fourth time and fails. The facts of 5.4.3
  // must not stand in for it, which is why the kernel text is empty while the counts still come
  // from the lists.
  auto failed = request().info;
  EXPECT_EQ(failed.ContainersTotal, 0u);
  EXPECT_EQ(failed.Images, 2u);
  EXPECT_EQ(failed.Kernel, "");
  // The failure is remembered too: with the clock unmoved, this request does not ask again. Once
  // the retry time has passed, the next one does.
  request();
  EXPECT_EQ(engine.requests("/info"), 4u);
  *now += systemCollector::factsRetry;
  request();
  EXPECT_EQ(engine.requests("/info"), 5u);

  // An image list that fails leaves the image count out, nothing else.
  engine.on(imagesTarget, fakeResponse::text(500, "boom").withHeader("Server", "Libpod/5.4.4"));
  auto noImages = request().info;
  EXPECT_FALSE(noImages.Images);
  EXPECT_EQ(noImages.ContainersTotal, 0u);
  EXPECT_EQ(noImages.Runtime, "podman");
  EXPECT_EQ(engine.requests("/version"), 0u);
}

// Two requests that find no facts at once ask "/info" once between them.
TEST(SystemCollector, OneInfoAtATime) {
  using tidewharf::testing::fakeEngine;
  using tidewharf::testing::fakeResponse;
  procCopy proc;
  fakeEngine engine;
  const std::string server = "Libpod/4.3.1 (linux)";
  // The delay keeps the first "/info" open while the second collection starts and finds no facts.
  // With an immediate answer the second might simply use stored facts, and the test would not show
  // the sharing.
  engine.on("/info", fakeResponse::json(R"({"KernelVersion":"k"})").withHeader("Server", server).withDelay(std::chrono::milliseconds(300)));
  engine.on("/v4.0.0/libpod/images/json?all=true", fakeResponse::json("[]").withHeader("Server", server));
  systemCollector col(proc.dir.string(), fixtures + "/etc");
  auto both = runAwaitable([&]() -> awaitable<std::pair<systemReport, systemReport>> {
    using namespace boost::asio::experimental::awaitable_operators;
    // The && operator runs both collections at the same time and waits for both. Server text and
    // counts are passed in directly, so no container list has to be scripted.
    auto [a, b] = co_await (col.collect(context::background(), engine.sock(), server, containerCounts{1, 2}) &&
                            col.collect(context::background(), engine.sock(), server, containerCounts{1, 2}));
    co_return std::pair{std::move(a), std::move(b)};
  });
  EXPECT_EQ(engine.requests("/info"), 1u);
  // Both reports need the facts: the collection that waited must receive the outcome of the shared
  // request, not go on without it.
  ASSERT_TRUE(both.first.confinement && both.second.confinement);
  EXPECT_EQ(both.first.info.ContainersTotal, 2u);
  EXPECT_EQ(both.second.info.ContainersTotal, 2u);
}

TEST(SystemCollector, RealPodman) {
  const std::string sock = "/run/podman/podman.sock";
  // An existing socket file does not prove that a service is behind it, so the API must also
  // answer its ping. The time limit keeps a hanging service from blocking the test, and the host
  // name in the address is arbitrary because the socket decides where the request goes.
  if (!fs::exists(sock) || shellOutput("curl -sf --max-time 3 --unix-socket " + sock + " http://d/_ping") != "OK")
    GTEST_SKIP() << "no Podman API at " << sock;
  procCopy proc;
  systemCollector c(proc.dir.string(), fixtures + "/etc");
  // Podman's /info can take seconds on a loaded machine, past the 3-second limit per record;
  // a few tries keep the test about the answers rather than the load.
  auto info = runAwaitable(c.collect(context::background(), sock)).info;
  // At most four collections in all, ending as soon as both the container total and the version
  // have arrived.
  for (int i = 0; i < 3 && !(info.ContainersTotal && !info.RuntimeVersion.empty()); ++i)
    info = runAwaitable(c.collect(context::background(), sock)).info;
  if (info.RuntimeVersion.empty()) {
    // Only an engine that is itself slower than the limit excuses the miss.
    auto start = steadyClock::now();
    shellOutput("curl -s -o /dev/null --max-time 30 --unix-socket " + sock + " http://d/info");
    auto took = std::chrono::duration<double>(steadyClock::now() - start).count();
    // An engine that answers within the limit gives no excuse: the test goes on and the checks
    // below fail on the missing version.
    if (took >= 3) GTEST_SKIP() << "Podman answered /info in " << took << " s, past the 3-second limit per record";
  }
  EXPECT_EQ(info.Runtime, "podman");
  EXPECT_EQ(info.RuntimeVersion, shellOutput("podman version --format '{{.Server.Version}}'"));
  EXPECT_TRUE(info.ContainersTotal && info.ContainersRunning && info.Images);
  EXPECT_TRUE(info.DiskTotalBytes);
}
