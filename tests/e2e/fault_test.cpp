// Faults around the built agent: the engine going away and coming back under a polling
// client, SIGTERM with requests in flight, and kill -9 of the commands that rewrite files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "agent_fixtures.hpp"
#include "agent_process.hpp"
#include "fake_engine.hpp"
#include "json.hpp"
#include "model.hpp"
#include "serving_agent.hpp"

using namespace tidewharf;
using namespace tidewharf::testing;
using namespace std::chrono_literals;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// A file that can't be opened reads as an empty string, without an error of its own, so a vanished
// file shows up as a failure of the callers' content checks.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A failed stat gives 0, which can't equal the 0600 the callers expect. The mask keeps the setuid,
// setgid and sticky bits as well, so a stray one fails the comparison too.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Finds by prefix what an interrupted rewrite left beside its target. The names come back without
// their directory, so callers join them to dir again before removing them.
std::vector<std::string> tempFiles(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".tidewharf-agent-")) out.push_back(e.path().filename());
  return out;
}

// A plain-HTTP agent without host metrics reading the engine at sock.
servingAgentOptions plainAgent() {
  servingAgentOptions o;
  o.env = {{"TIDEWHARF_DOCKER_SYSTEM_INFO", "false"}};
  return o;
}

// -1 stands for a refused request or a document without the count. The first reading in the
// restart test is asserted to be above 0, so it can't become the baseline.
long openFDs(const servingAgent& a) {
  auto r = a.get("/v1/diagnostics");
  if (r.status != 200) return -1;
  auto v = json::parse(r.body);
  auto* fds = v.as_object().if_contains("open_fds");
  return fds ? static_cast<long>(fds->to_number<std::int64_t>()) : -1;
}

// Polls /v1/inventory every 100 ms for the given time; returns the statuses seen.
std::vector<long> poll(const servingAgent& a, std::chrono::milliseconds span) {
  std::vector<long> seen;
  auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    // The next start is fixed before the request goes out, so the time a reply takes is part of
    // the 100 ms. A reply slower than that is followed by the next request at once.
    auto next = std::chrono::steady_clock::now() + 100ms;
    seen.push_back(a.get("/v1/inventory").status);
    std::this_thread::sleep_until(next);
  }
  return seen;
}

std::string statuses(const std::vector<long>& s) {
  std::string out;
  for (long v : s) out += std::to_string(v) + " ";
  return out;
}

}  // namespace

TEST(Fault, EngineKilledAndRestartedUnderPolling) {
  tempDir engineDir("tw-fault-engine");
  // The directory outlives the engine, so a second engine made in it can listen where the agent
  // already looks. The agent gets the socket path once, at its start.
  auto engine = std::make_unique<fakeEngine>(engineDir.path().string());
  engine->on("/containers/json?all=0", fakeResponse::json(webContainerList));
  servingAgent a(AGENT_BINARY, engine->sock(), plainAgent());
  ASSERT_TRUE(a.listening) << a.process->log();

  auto up = poll(a, 1s);
  ASSERT_EQ(std::count(up.begin(), up.end(), 200), static_cast<long>(up.size())) << statuses(up);
  // Read after a second of polling, so that descriptors opened by the first requests are already
  // part of the baseline.
  long fdsBefore = openFDs(a);
  ASSERT_GT(fdsBefore, 0);

  for (int cycle = 0; cycle < 3; ++cycle) {
    engine.reset();  // the engine dies: its socket and every connection go away
    auto down = poll(a, 1s);
    // Comparing the count with the size demands 502 from the first poll to the last: a hang, a
    // dropped connection (status 0) or a stale 200 would make them differ.
    EXPECT_EQ(std::count(down.begin(), down.end(), 502), static_cast<long>(down.size()))
        << "cycle " << cycle << ": " << statuses(down);

    engine = std::make_unique<fakeEngine>(engineDir.path().string());
    engine->on("/containers/json?all=0", fakeResponse::json(webContainerList));
    auto back = poll(a, 1500ms);
    // Guards the front() below, which has no defined result on an empty vector.
    ASSERT_FALSE(back.empty());
    EXPECT_EQ(back.front(), 200) << "the engine is read again at once: " << statuses(back);
    EXPECT_EQ(std::count(back.begin(), back.end(), 200), static_cast<long>(back.size()))
        << "cycle " << cycle << ": " << statuses(back);
  }
  EXPECT_EQ(a.process->wait(0ms), -1) << "the agent kept running: " << a.process->log();
  long fdsAfter = openFDs(a);
  EXPECT_LE(fdsAfter, fdsBefore) << "descriptors grew over three engine restarts";
  std::cout << "open descriptors: " << fdsBefore << " before, " << fdsAfter << " after three engine restarts\n";
  EXPECT_GT(engine->requests("/containers/json"), 0u);
  engine.reset();
}

TEST(Fault, SigtermLetsRequestsInProgressFinish) {
  fakeEngine engine;
  engine.on("/containers/json?all=0", fakeResponse::json(webContainerList).withDelay(1200ms));
  servingAgent a(AGENT_BINARY, engine.sock(), plainAgent());
  ASSERT_TRUE(a.listening) << a.process->log();

  // The inventory has two slots (a third request gets "inventory busy"): fill both, and
  // stop the agent while both wait for the engine.
  std::vector<std::future<httpReply>> replies;
  // The threads use the agent by reference. The futures are declared after it and so destroyed
  // first, and a future from std::async waits for its thread, so an early return from the test
  // can't leave a thread with a dead agent.
  for (int i = 0; i < 2; ++i)
    replies.push_back(std::async(std::launch::async, [&] { return a.get("/v1/inventory"); }));
  // Waits up to 2 s (100 times 20 ms) for both requests to reach the engine. The signal then falls
  // inside the engine's 1.2 s delay, which is what makes the requests count as in progress.
  for (int i = 0; i < 100 && engine.totalRequests() < 2; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(engine.totalRequests(), 2u);
  ::kill(a.process->pid(), SIGTERM);

  for (auto& f : replies) {
    auto r = f.get();
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    if (r.status == 200) {
      EXPECT_NE(r.body.find("\"container_name\":\"web\""), std::string::npos) << r.body;
    }
  }
  // Exit status 0 means that the agent handled the signal and ended by itself; a process that
  // SIGTERM had killed would not have it.
  EXPECT_EQ(a.process->wait(15s), 0) << a.process->log();
  EXPECT_EQ(a.get("/healthz").status, 0) << "nothing listens after the exit";
}

namespace {

// Runs `agent args` n times, killing it with SIGKILL at a random moment of its usual run
// (sometimes after it has finished), and calls check after every run.
template <class Check>
void killLoop(const std::vector<std::string>& args, int runs, Check check) {
  // How long one undisturbed run takes, to spread the kills over it.
  auto t0 = std::chrono::steady_clock::now();
  {
    // This run is left alone for two reasons: it gives the time to spread the kills over, and it
    // gives the first check a completed result to take as its starting point.
    agentProcess p(AGENT_BINARY, args);
    ASSERT_EQ(p.wait(30s), 0) << p.log();
  }
  auto usual = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  check(false);
  std::mt19937 rng(std::random_device{}());
  // Half of the kills anywhere in the run, half near its end, where the files are written.
  std::uniform_int_distribution<long> anywhere(0, usual.count() * 5 / 4);
  // For a usual run of 40 ms, the first range is 0 to 50 ms and this one 20 to 44 ms. Both reach
  // past the usual end, so some runs may finish before their kill.
  std::uniform_int_distribution<long> late(usual.count() / 2, usual.count() * 11 / 10);
  int killed = 0;
  // An ASSERT inside check only leaves that lambda, so the loop has to ask for a fatal failure
  // itself or it would go on with broken files.
  for (int i = 0; i < runs && !::testing::Test::HasFatalFailure(); ++i) {
    agentProcess p(AGENT_BINARY, args);
    std::this_thread::sleep_for(std::chrono::microseconds(i % 2 ? late(rng) : anywhere(rng)));
    ::kill(p.pid(), SIGKILL);
    int st = p.wait(30s);
    // A killed run is reported as 128 + 9 = 137, a run that finished first as 0. Any other status
    // means the command itself failed, perhaps on what an earlier kill left behind.
    ASSERT_TRUE(st == 0 || st == 128 + SIGKILL) << "run " << i << ": " << st << " " << p.log();
    if (st != 0) ++killed;
    check(st != 0);
  }
  EXPECT_GT(killed, 0) << "no run was cut short";
  std::cout << args.front() << ": " << killed << " of " << runs << " runs killed\n";
}

}  // namespace

TEST(Fault, KillDuringRotateTokenLeavesOldOrNewFile) {
  tempDir scratch("tw-fault-rotate");
  const fs::path& dir = scratch.path();
  auto env = dir / "agent.env";
  const std::string other = "# kept\nTIDEWHARF_DOCKER_LISTEN=127.0.0.1:9443\n";
  {
    std::ofstream(env) << other << "TIDEWHARF_DOCKER_AGENT_TOKEN=" << std::string(64, 'a') << "\n";
  }
  // The command is expected to keep or set mode 0600, so the file has it before the first run.
  fs::permissions(env, fs::perms::owner_read | fs::perms::owner_write);
  std::string previous = readAll(env);
  int changed = 0;

  killLoop({"rotate-token", "--env-file", env.string()}, 100, [&](bool killed) {
    std::string now = readAll(env);
    ASSERT_EQ(now.find(other), 0u) << "other lines kept: " << now;
    auto tok = now.substr(other.size());
    // The name with its "=" is 29 characters, the token 64 and the newline 1, so the rest of the
    // file must be 94 bytes. A truncated, doubled or appended line has another length.
    ASSERT_TRUE(tok.starts_with("TIDEWHARF_DOCKER_AGENT_TOKEN=") && tok.size() == 29 + 64 + 1 && tok.back() == '\n')
        << "complete content: " << now;
    // The first character that isn't lowercase hex must be the newline at 93, which shows that the
    // whole token is hex.
    ASSERT_EQ(tok.find_first_not_of("0123456789abcdef", 29), 29u + 64) << now;
    ASSERT_EQ(modeOf(env), 0600u);
    if (now != previous) ++changed;
    previous = now;
    auto temps = tempFiles(dir);
    // A run that finished must have cleaned up after itself; only a killed one may leave its
    // single temporary file.
    ASSERT_LE(temps.size(), killed ? 1u : 0u) << "temporary files left: " << temps.size();
    for (const auto& t : temps) fs::remove(dir / t);  // a killed run's own; the next run must not add more
  });
  // The undisturbed run accounts for one change. More than one shows that some later runs got as
  // far as replacing the file, without which the checks would have seen the same content
  // throughout.
  EXPECT_GT(changed, 1) << "runs after the first one got to replace the token";
}

TEST(Fault, KillDuringProvisionCodeLeavesOldOrNewEnrollments) {
  tempDir scratch("tw-fault-provision");
  const fs::path& dir = scratch.path();
  auto env = dir / "agent.env";
  std::vector<std::string> files = {"--env-file", env.string(), "--cert-file", (dir / "agent.crt").string(),
                                    "--key-file", (dir / "agent.key").string()};
  {
    // The init run creates what provision-code works on, with the same file options. Both commands
    // get their name inserted in front of those shared options.
    auto args = files;
    args.insert(args.begin(), "init");
    agentProcess init(AGENT_BINARY, args);
    ASSERT_EQ(init.wait(60s), 0) << init.log();
  }
  // No option names this file: the agent puts it in the directory of the others.
  auto store = dir / "enrollment.json";
  auto args = files;
  args.insert(args.begin(), "provision-code");
  for (std::string extra : {"--listen", "127.0.0.1:9443", "--endpoint-host", "127.0.0.1"}) args.push_back(extra);

  std::vector<enrollment> previous;
  int added = 0;
  killLoop(args, 100, [&](bool killed) {
    ASSERT_TRUE(fs::exists(store));
    std::string text = readAll(store);
    std::vector<enrollment> now;
    ASSERT_TRUE(decodeJson(text, now).has_value()) << "complete JSON: " << text;
    for (const auto& e : now) ASSERT_EQ(e.TokenSHA256.size(), 64u) << text;
    ASSERT_EQ(modeOf(store), 0600u);
    if (now != previous) {
      // One entry more at the end; the oldest may have made room for it.
      ASSERT_FALSE(now.empty());
      ASSERT_LE(now.size(), previous.size() + 1);
      auto kept = now.size() - 1;
      // With A B C before and B C D now, kept is 2 and B C is compared with the last two of the
      // old list. With A B C D now, kept is 3 and the whole old list is compared. The size check
      // above keeps kept within the old list, so the iterator can't run off its front.
      ASSERT_TRUE(std::equal(now.begin(), now.begin() + static_cast<long>(kept), previous.end() - static_cast<long>(kept)))
          << "earlier entries kept in order";
      ASSERT_EQ(std::find(previous.begin(), previous.end(), now.back()), previous.end());
      ++added;
    }
    // A killed run may have stored its entry before it died, so what is on disk becomes the
    // baseline whether or not the run was killed.
    previous = now;
    auto temps = tempFiles(dir);
    ASSERT_LE(temps.size(), killed ? 1u : 0u) << "temporary files left: " << temps.size();
    for (const auto& t : temps) fs::remove(dir / t);
  });
  EXPECT_GT(added, 1) << "runs after the first one got to store their enrollment";
}
