/*
 * Checks how the client finds an engine's socket, speaks HTTP over it, pools its connections and
 * decodes container lists. The socket tests work on real files, one of them in a forked child with
 * an empty /run. The client tests script a fakeEngine, call through getInfo or list, then compare
 * the result and the connection and request counters of the engine and its transport. The parser
 * tests feed one text whole and a byte at a time and compare with what decodeJson reads. Calls to
 * one engine share a transport, so within a test the order of calls decides the expected counts.
 */
#include "docker.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "fake_engine.hpp"
#include "run_awaitable.hpp"
#include "temp_dir.hpp"

using namespace tidewharf;
using tidewharf::testing::fakeEngine;
using tidewharf::testing::fakeResponse;
using tidewharf::testing::runAwaitable;
using namespace std::chrono_literals;

namespace {

// Blocks until a single engineGet has ended. The lambda may hold references to ctx, sock and path
// because runAwaitable hands back the finished result before this function returns.
Result<engineInfo> getInfo(const std::string& sock, const std::string& path = "/info",
                           context ctx = context::background()) {
  return runAwaitable([&]() -> awaitable<Result<engineInfo>> {
    engineInfo info;
    auto r = co_await engineGet(ctx, sock, path, info);
    // The error goes out unchanged, so tests can compare its exact text.
    if (!r) co_return std::unexpected(r.error());
    co_return info;
  });
}

// Asks with the default scope, for which the reply must carry no counts. That check is an EXPECT,
// so a failure is recorded and the containers are still returned; the server name is dropped.
Result<std::vector<dockerContainer>> list(const std::string& sock, context ctx = context::background()) {
  auto r = runAwaitable([&] { return dockerContainers(ctx, sock); });
  if (!r) return std::unexpected(r.error());
  EXPECT_FALSE(r->counts) << "counted only when asked";
  return std::move(r->containers);
}

double secondsSince(steadyClock::time_point t) {
  return std::chrono::duration<double>(steadyClock::now() - t).count();
}

// The whole request target, query included, because responses are scripted and requests counted
// under this text.
const std::string listTarget = "/containers/json?all=0";

}  // namespace

// ---- socket resolution ----

TEST(SocketTest, NormalizeSocket) {
  struct {
    std::string raw, want;
  } cases[] = {
      {"  unix:///run/podman/podman.sock \n", "/run/podman/podman.sock"},
      {"/var/run/docker.sock", "/var/run/docker.sock"},
      {"UNIX:///x.sock", "UNIX:///x.sock"},
      {"unix://unix:///x", "unix:///x"},
      {"unix://  /x", "  /x"},  // no second trimming
      {"\t\n ", ""},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(normalizeSocket(c.raw), c.want) << c.raw;
}

// None of these paths has to exist: a configured value is normalised and returned without a look
// at the file system. "autox" shows that automatic detection needs the whole word, not a value
// that starts with it.
TEST(SocketTest, ConfiguredValueIsUsedWithoutCheck) {
  struct {
    std::string configured, want;
  } cases[] = {
      {" unix:///run/podman/podman.sock ", "/run/podman/podman.sock"},
      {"UNIX:///nowhere/x.sock", "UNIX:///nowhere/x.sock"},
      {"/nowhere/at/all.sock", "/nowhere/at/all.sock"},
      {"relative.sock", "relative.sock"},
      {"autox", "autox"},
  };
  for (auto& c : cases) EXPECT_EQ(resolveSocket(c.configured), c.want) << c.configured;
}

// A blank variable counts as unset. Otherwise spaces and trailing slashes are stripped, so "
// /run/user/1000// " becomes "/run/user/1000", and the two paths built from it come after the four
// fixed ones.
TEST(SocketTest, CandidatesFollowXdgRuntimeDir) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // Copied at once, because the setenv and unsetenv calls below may invalidate the pointer that
  // getenv returned.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  std::vector<std::string> fixed = {"/var/run/docker.sock", "/run/docker.sock", "/run/podman/podman.sock",
                                    "/var/run/podman/podman.sock"};
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(socketCandidates(), fixed);
  ::setenv("XDG_RUNTIME_DIR", "  ", 1);
  EXPECT_EQ(socketCandidates(), fixed);
  ::setenv("XDG_RUNTIME_DIR", " /run/user/1000// ", 1);
  auto withXdg = fixed;
  withXdg.push_back("/run/user/1000/podman/podman.sock");
  withXdg.push_back("/run/user/1000/docker.sock");
  EXPECT_EQ(socketCandidates(), withXdg);
  // The environment belongs to the whole process, so later tests must find it as it was, including
  // the case where the variable was not set.
  if (saved) ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
}

namespace {

// Leaves a socket file without a listener, which is enough for detection, as that goes by file
// type. The unlink is needed because bind fails on a path that already exists. The path has to fit
// into sun_path with its terminator.
void makeSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  ::close(fd);  // the socket file stays
}

// Creates an empty regular file for the cases where a candidate path exists but is not a socket.
// Without O_TRUNC an existing file would keep its content.
void makeFile(const std::string& path) { ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0644)); }

// Runs body in a child process with a private mount namespace whose /run (and so /var/run)
// is an empty tmpfs; returns the child's report ("" when all its checks held).
std::optional<std::string> withEmptyRun(const std::function<std::string()>& body) {
  // The pipe carries the report from the child to the parent, since the two share no memory after
  // fork.
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  // The mounts and the changed environment stay in the child and end with it. The child leaves
  // through _exit, so it does not go on running the remaining tests or flush stdio buffers copied
  // from the parent.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // A failed EXPECT in the child would be recorded in the child's copy of the test state and
    // lost, so the body returns its failures as text.
    std::string report;
    // The order matters: the child first gets its own mount namespace, then its mounts are made
    // private so that changes do not spread back to the host, and then the tmpfs covers /run.
    // Mounting first would hide the host's own /run.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=755") != 0) {
      // A refused step, as for an ordinary user, becomes this marker word, which the caller turns
      // into a skipped test.
      report = "SKIP";
    } else {
      report = body();
    }
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // With the parent's write end closed above, read returns 0 once the child has gone, which ends
  // the loop. Reading comes before waitpid so that a child with a report larger than the pipe's
  // buffer cannot block while the parent waits for it.
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// Gives one line for a mismatch and nothing for a match, so results can be joined with += and an
// empty total means that the checks held.
std::string check(const std::string& what, const std::string& got, const std::string& want) {
  return got == want ? "" : what + ": got " + got + ", want " + want + "\n";
}

}  // namespace

// The steps build on one another: a socket or link stays in place until it is unlinked, so moving
// a step changes which candidates exist for those after it.
TEST(SocketTest, DetectionOrderAndFileTypes) {
  auto report = withEmptyRun([] {
    std::string r;
    // mkdtemp writes the chosen name into its argument, so this must be a writable array. /tmp is
    // not covered by the private tmpfs, which is why the directory is removed by hand at the end.
    char tmpl[] = "/tmp/tw-xdg-XXXXXX";
    std::string xdg = ::mkdtemp(tmpl);
    ::setenv("XDG_RUNTIME_DIR", (xdg + "/").c_str(), 1);
    ::mkdir("/run/podman", 0755);

    // With no socket at any candidate path the answer falls back to the first one, although
    // nothing exists there. "auto" in any letter case and a blank value both ask for detection.
    for (auto v : {"auto", "AUTO", "Auto", "", "   "})
      r += check(std::string("nothing there, '") + v + "'", resolveSocket(v), "/var/run/docker.sock");

    // A regular file and a directory are passed over.
    makeFile("/run/docker.sock");
    ::mkdir("/var/run/podman", 0755);
    ::mkdir("/run/podman/podman.sock", 0755);
    // The wanted value is also the fallback, so this proves that the directory was passed over.
    // The regular file is told apart further down, where a Podman socket exists that has to win
    // over it.
    r += check("file and directory", resolveSocket("auto"), "/var/run/docker.sock");
    ::rmdir("/run/podman/podman.sock");
    ::unlink("/run/docker.sock");

    // Only a Podman socket under XDG_RUNTIME_DIR (which ends in a slash).
    ::mkdir((xdg + "/podman").c_str(), 0755);
    // XDG_RUNTIME_DIR was set with a trailing slash, yet the result must hold a single slash
    // before "podman".
    makeSocket(xdg + "/podman/podman.sock");
    r += check("xdg podman", resolveSocket("auto"), xdg + "/podman/podman.sock");
    makeSocket(xdg + "/docker.sock");
    // Both sockets exist from here, so the order of the candidates decides.
    r += check("xdg podman before xdg docker", resolveSocket(""), xdg + "/podman/podman.sock");
    ::unlink((xdg + "/podman/podman.sock").c_str());
    // Spaces are trimmed before the word is compared without regard to case. The Podman socket has
    // just been removed, which leaves the second XDG candidate.
    r += check("xdg docker", resolveSocket(" Auto "), xdg + "/docker.sock");

    // Any fixed path wins over both. (/var/run is /run on these systems, so the first two
    // candidates, and the last two, name the same files.)
    makeSocket("/run/podman/podman.sock");
    r += check("fixed podman over xdg", resolveSocket("auto"), "/run/podman/podman.sock");

    // A regular file at the first path is skipped; a symbolic link to a socket is taken.
    makeFile("/var/run/docker.sock");
    r += check("regular file skipped", resolveSocket("auto"), "/run/podman/podman.sock");
    ::unlink("/var/run/docker.sock");
    makeSocket(xdg + "/target.sock");
    if (::symlink((xdg + "/target.sock").c_str(), "/var/run/docker.sock") != 0) r += "symlink failed\n";
    // The file type is checked through the link, but the candidate's own path is returned and not
    // the path the link points to.
    r += check("symlink to a socket", resolveSocket("auto"), "/var/run/docker.sock");
    ::unlink("/var/run/docker.sock");
    if (::symlink((xdg + "/missing.sock").c_str(), "/var/run/docker.sock") != 0) r += "symlink failed\n";
    // Following this link fails, so the candidate counts as absent and detection goes on to the
    // Podman socket made earlier.
    r += check("dangling symlink", resolveSocket("auto"), "/run/podman/podman.sock");
    ::unlink("/var/run/docker.sock");
    makeSocket("/run/docker.sock");
    // The socket was made as /run/docker.sock but is reported under /var/run, because that name
    // for the same file comes first in the list.
    r += check("docker first", resolveSocket("auto"), "/var/run/docker.sock");

    // rmdir needs an empty directory, so the files go first. The Podman socket is already gone and
    // its failed unlink is ignored. What was made under /run disappears with the child's mount
    // namespace.
    for (auto f : {"/podman/podman.sock", "/docker.sock", "/target.sock"}) ::unlink((xdg + f).c_str());
    ::rmdir((xdg + "/podman").c_str());
    ::rmdir(xdg.c_str());
    return r;
  });
  ASSERT_TRUE(report.has_value());
  if (*report == "SKIP") GTEST_SKIP() << "no private mount namespace here (needs root)";
  EXPECT_EQ(*report, "");
}

// "podman" in a component name or in the socket path, in any letter case, decides for Podman;
// otherwise the answer is Docker, also with no components and an empty path. "libPODMAN" as second
// component is enough although the socket path names Docker.
TEST(SocketTest, RuntimeName) {
  struct {
    std::vector<std::string> components;
    std::string sock, want;
  } cases[] = {
      {{}, "/var/run/docker.sock", "docker"},
      {{}, "/run/podman/podman.sock", "podman"},
      {{}, "/run/user/1000/PODMAN/x.sock", "podman"},
      {{"Engine", "containerd"}, "/var/run/docker.sock", "docker"},
      {{"Podman Engine"}, "/var/run/docker.sock", "podman"},
      {{"Engine", "libPODMAN"}, "/var/run/docker.sock", "podman"},
      {{"Engine"}, "", "docker"},
  };
  for (auto& c : cases) {
    engineVersion v;
    v.Version = "podman 9";  // plays no part
    for (auto& n : c.components) v.Components.push_back({n, "1"});
    EXPECT_EQ(runtimeName(v, c.sock), c.want) << c.sock;
  }
}

// ---- the client against a scripted engine ----

TEST(EngineClientTest, GetDecodesRecordAndSendsOnlyHost) {
  fakeEngine engine;
  // The text after the closing brace is deliberate: decoding ends with the first JSON value and
  // ignores what follows.
  engine.on("/info", fakeResponse::json(R"({"NCPU":4,"ServerVersion":"20.10.24","MemTotal":1024} trailing)"));
  auto info = getInfo(engine.sock());
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->NCPU, 4u);
  EXPECT_EQ(info->ServerVersion, "20.10.24");
  EXPECT_EQ(info->MemTotal, 1024u);
  ASSERT_TRUE(engine.lastRequest());
  // The whole head is compared, so an extra header such as User-Agent or Accept would fail here.
  EXPECT_EQ(engine.lastRequest()->head, "GET /info HTTP/1.1\r\nHost: docker\r\n\r\n");
}

TEST(EngineClientTest, GetErrors) {
  fakeEngine engine;
  // The long body must not appear in the message. Here the status and path are reported alone,
  // unlike for the container list, whose errors quote the body.
  engine.on("/info", fakeResponse::text(404, std::string(100000, 'x')));
  // An invented reason phrase shows that the text comes from the engine's status line and not from
  // a table of known statuses.
  engine.on("/teapot", fakeResponse::text(418, "").withReason("Short And Stout"));
  // The body would decode, but 201 is still an error: a 2xx status is not enough.
  engine.on("/created", fakeResponse::text(201, "{}"));
  engine.on("/notjson", fakeResponse::json("<html>"));
  engine.on("/wrongtype", fakeResponse::json(R"({"NCPU":"four"})"));
  // More than 1 MiB of blanks separates the opening bracket from the rest, so the size limit cuts
  // the value before it ends. Had it been read whole, the error would be about an array where a
  // record is wanted.
  engine.on("/big", fakeResponse::json("[" + std::string((1u << 20) + 10, ' ') + "1]"));
  // A body that stops inside a value gives "unexpected EOF", while the next one, which holds no
  // value at all, gives plain "EOF".
  engine.on("/cut", fakeResponse::text(200, R"({"NCPU":4,"Serv)"));
  engine.on("/empty", fakeResponse::text(200, ""));
  struct {
    std::string path, want;
  } cases[] = {
      {"/info", "container API /info returned 404 Not Found"},
      {"/teapot", "container API /teapot returned 418 Short And Stout"},
      {"/created", "container API /created returned 201 Created"},
      {"/notjson", "json: syntax error"},
      {"/big", "unexpected EOF"},
      {"/cut", "unexpected EOF"},
      {"/empty", "EOF"},
  };
  for (auto& c : cases) {
    auto r = getInfo(engine.sock(), c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message, c.want) << c.path;
  }
  // Kept out of the table because the message goes on after this prefix, so the prefix is searched
  // for instead of comparing the whole text.
  auto wrong = getInfo(engine.sock(), "/wrongtype");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message.find("json: cannot unmarshal"), std::string::npos) << wrong.error().message;
}

TEST(EngineClientTest, ConnectionsAreReusedUnlessTheAnswerWasNotRead) {
  fakeEngine engine;
  engine.on("/info", fakeResponse::json(R"({"NCPU":1})"));
  engine.on("/chunked", fakeResponse::json(R"({"NCPU":2})").withFrame(fakeResponse::framing::chunked));
  engine.on("/missing", fakeResponse::text(404, "no"));
  engine.on("/closing", fakeResponse::json(R"({"NCPU":3})").closing());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(getInfo(engine.sock()));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(getInfo(engine.sock(), "/chunked"));
  // The 5 plain and 3 chunked calls ran one after another, so one connection can carry the 8
  // requests. That needs the chunked body to be read to its final chunk; bytes left over would
  // spoil the next answer.
  EXPECT_EQ(engine.connections(), 1u);
  EXPECT_EQ(engine.totalRequests(), 8u);

  // A non-200 answer's body is left unread, so that connection is closed, not reused.
  EXPECT_FALSE(getInfo(engine.sock(), "/missing"));
  ASSERT_TRUE(getInfo(engine.sock()));
  // The 404 still travelled over the first connection. The call after it had to dial the second.
  EXPECT_EQ(engine.connections(), 2u);

  // The engine's "Connection: close" is honoured.
  ASSERT_TRUE(getInfo(engine.sock(), "/closing"));
  ASSERT_TRUE(getInfo(engine.sock()));
  // "/closing" was answered on the second connection, so it is the following call that dials the
  // third.
  EXPECT_EQ(engine.connections(), 3u);

  auto counts = countsOf(*unixTransport(engine.sock()));
  // Active and idle describe this moment, while dialed is a running total. Of the three
  // connections just the last is left, waiting in the pool.
  EXPECT_EQ(counts.active, 0u);
  EXPECT_EQ(counts.idle, 1u);
  EXPECT_EQ(counts.dialed, 3u);
}

// Eight threads ask for the same new path at about the same time and must get one object. With
// several transports for a socket, the connection limit would hold per transport and not per
// engine.
TEST(EngineClientTest, OneTransportPerSocket) {
  fakeEngine engine;
  std::vector<std::shared_ptr<engineTransport>> got(8);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop changes it while threads run. A thread writes
  // just its own element, so the vector needs no lock, and the joins come before the elements are
  // read.
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = unixTransport(engine.sock()); });
  for (auto& t : threads) t.join();
  for (auto& t : got) EXPECT_EQ(t.get(), got[0].get());
  fakeEngine other;
  EXPECT_NE(unixTransport(other.sock()).get(), got[0].get());
}

TEST(EngineClientTest, PoolLimitsOpenConnections) {
  fakeEngine engine;
  // The delay keeps connections busy long enough for the 40 calls to overlap. Instant answers
  // would let a few connections serve them without ever reaching the limit.
  engine.on("/slow", fakeResponse::json(R"({"NCPU":7})").withDelay(300ms));
  constexpr int calls = 40;
  asio::io_context io;
  int ok = 0, failed = 0;
  std::size_t peakWaiting = 0;
  auto sock = engine.sock();
  for (int i = 0; i < calls; ++i) {
    // The coroutines hold references to the test's locals, which outlive io.run(). The plain
    // counters need no lock because a single thread runs the io_context, strands or not.
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> awaitable<void> {
          engineInfo info;
          auto r = co_await engineGet(context::background(), sock, "/slow", info);
          peakWaiting = std::max(peakWaiting, countsOf(*unixTransport(sock)).waiting);
          (r && info.NCPU == 7 ? ok : failed)++;
        },
        asio::detached);
  }
  std::thread runner([&] { io.run(); });
  // run() returns once no coroutine is left. The join also makes the counters written by that
  // thread visible here.
  runner.join();
  EXPECT_EQ(ok, calls);
  EXPECT_EQ(failed, 0);
  // Both the connections open at once and those opened in total stay within 32, so at least 8 of
  // the 40 calls waited for a released connection and did not dial.
  EXPECT_LE(engine.peakConnections(), 32u);
  EXPECT_LE(engine.connections(), 32u);
  EXPECT_EQ(engine.totalRequests(), static_cast<std::size_t>(calls));
  auto counts = countsOf(*unixTransport(sock));
  EXPECT_EQ(counts.active, 0u);
  EXPECT_EQ(counts.waiting, 0u);
  // At most 16 unused connections are kept; when more are released, the rest are closed.
  EXPECT_LE(counts.idle, 16u);
}

TEST(EngineClientTest, ContainerList) {
  fakeEngine engine;
  // One item covers the awkward shapes: null labels, a port without address and public port, and a
  // member the record does not know.
  engine.on(listTarget, fakeResponse::json(R"x([{"Id":"abc","Names":["/web"],"Image":"nginx","Labels":null,
    "Ports":[{"IP":"0.0.0.0","PrivatePort":80,"PublicPort":8080,"Type":"tcp"},{"PrivatePort":443,"Type":"tcp"}],
    "State":"running","Status":"Up 2 minutes (healthy)","Extra":{"x":1}}])x"));
  auto r = list(engine.sock());
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 1u);
  auto& c = r->front();
  EXPECT_EQ(c.ID, "abc");
  EXPECT_EQ(c.Names, std::vector<std::string>{"/web"});
  EXPECT_TRUE(c.Labels.empty());
  ASSERT_EQ(c.Ports.size(), 2u);
  EXPECT_EQ(c.Ports[0].PublicPort, 8080);
  // A member that is absent leaves the record's default, so an unpublished port shows as public
  // port 0 with an empty address.
  EXPECT_EQ(c.Ports[1].PublicPort, 0);
  EXPECT_EQ(c.Ports[1].IP, "");
  EXPECT_EQ(c.Status, "Up 2 minutes (healthy)");
  EXPECT_EQ(engine.lastRequest()->head, "GET /containers/json?all=0 HTTP/1.1\r\nHost: docker\r\n\r\n");

  // Scripting the same target again replaces its response. A JSON null, here with a newline after
  // it, counts as an empty list and not as an error.
  engine.on(listTarget, fakeResponse::json("null\n"));
  auto empty = list(engine.sock());
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->empty());
}

// Podman 4 and later are asked for their own list, which keeps every port of a range and the
// paused containers; which engine answers on the socket is learnt from its answers.
TEST(EngineClientTest, PodmanIsAskedForItsOwnList) {
  // Percent-decoded, the filter reads {"status":["running","paused"]}. The text must match byte
  // for byte, since the request head is compared with it below.
  const std::string libpodTarget =
      "/v4.0.0/libpod/containers/json?all=true&filters=%7B%22status%22%3A%5B%22running%22%2C%22paused%22%5D%7D";
  const std::string libpodList = R"x([{"Id":"abc","Names":["web"],"Image":"img","State":"paused","Status":"",
    "IsInfra":true,"Created":"2026-12-17T20:41:42.094964351Z","Networks":["podman"],
    "Ports":[{"host_ip":"","container_port":8110,"host_port":18110,"range":3,"protocol":"tcp"}]}])x";
  // The two lists differ on purpose, in the slash before the name and in the port range, so the
  // result tells which one was read.
  const std::string compatList = R"x([{"Id":"abc","Names":["/web"],"Ports":[{"PrivatePort":8110,"PublicPort":18110,"Type":"tcp"}]}])x";
  // An empty server name leaves the header out altogether, which scripts an engine that does not
  // name itself.
  auto answeredBy = [](std::string body, const std::string& server) {
    auto r = fakeResponse::json(std::move(body));
    if (!server.empty()) r.withHeader("Server", server);
    return r;
  };

  // Which servers have their own list.
  struct { std::string server; bool own; } servers[] = {
      {"Libpod/4.3.1 (linux)", true}, {"Libpod/5.0.0", true}, {"Libpod/10.1", true},
      {"Libpod/3.4.4 (linux)", false}, {"Libpod/", false}, {"libpod/4.3.1", false},
      {"Docker/20.10.24+dfsg1 (linux)", false}, {"", false},
  };
  // The major version is compared as a number, so 10.1 counts as ten and not as one. The product
  // name is case-sensitive, and a name without a version gets the compatible list.
  for (const auto& c : servers) {
    // A new engine for each server name means a new socket path, so nothing learnt from the
    // previous server applies.
    fakeEngine engine;
    engine.on(listTarget, answeredBy(compatList, c.server));
    engine.on(libpodTarget, answeredBy(libpodList, c.server));
    // With its own list, round one asks listTarget, sees the header and then asks libpodTarget,
    // and round two goes straight to libpodTarget: 1 and 2 requests. Otherwise both rounds ask
    // listTarget: 2 and 0.
    for (int round = 0; round < 2; ++round) {
      auto r = list(engine.sock());
      ASSERT_TRUE(r) << c.server << ": " << r.error().message;
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ(r->front().Ports.at(0).Range, c.own ? 3 : 0) << c.server;
    }
    // Learnt on the first answer: one call more, once.
    EXPECT_EQ(engine.requests(listTarget), c.own ? 1u : 2u) << c.server;
    EXPECT_EQ(engine.requests(libpodTarget), c.own ? 2u : 0u) << c.server;
  }

  fakeEngine engine;
  engine.on(listTarget, answeredBy(compatList, "Libpod/4.3.1 (linux)"));
  engine.on(libpodTarget, answeredBy(libpodList, "Libpod/4.3.1 (linux)"));
  auto own = list(engine.sock());
  ASSERT_TRUE(own) << own.error().message;
  const auto& c = own->front();
  EXPECT_EQ(c.Names, std::vector<std::string>{"web"});
  EXPECT_EQ(c.State, "paused");
  EXPECT_TRUE(c.IsInfra);
  EXPECT_EQ(c.Created, "2026-12-17T20:41:42.094964351Z");
  // From here the mapping of names is checked: container_port, host_port and protocol arrive as
  // PrivatePort, PublicPort and Type.
  ASSERT_EQ(c.Ports.size(), 1u);
  EXPECT_EQ(c.Ports[0].IP, "");
  EXPECT_EQ(c.Ports[0].PrivatePort, 8110);
  EXPECT_EQ(c.Ports[0].PublicPort, 18110);
  EXPECT_EQ(c.Ports[0].Type, "tcp");
  EXPECT_EQ(engine.lastRequest()->head, "GET " + libpodTarget + " HTTP/1.1\r\nHost: docker\r\n\r\n");

  // Docker takes the socket over: its refusal of the Podman path says so, and its list is read.
  engine.on(libpodTarget, fakeResponse::text(404, R"({"message":"page not found"})").withHeader("Server", "Docker/20.10.24"));
  engine.on(listTarget, answeredBy(compatList, "Docker/20.10.24"));
  for (int round = 0; round < 2; ++round) {
    auto docker = list(engine.sock());
    ASSERT_TRUE(docker) << docker.error().message;
    EXPECT_EQ(docker->front().Names, std::vector<std::string>{"/web"});
  }
  // One request came from the first call of this part and one from the refused try in round one.
  // listTarget has three: that first call, the fallback in round one, and round two, which no
  // longer tries the Podman path.
  EXPECT_EQ(engine.requests(libpodTarget), 2u);
  EXPECT_EQ(engine.requests(listTarget), 3u);

  // Podman's own list fails as the compatible one does.
  engine.on(listTarget, answeredBy(compatList, "Libpod/4.3.1"));
  engine.on(libpodTarget, answeredBy(libpodList, "Libpod/4.3.1"));
  // This call meets the Libpod header again and so switches the client back. The following calls
  // then go directly to libpodTarget, where the failures are scripted.
  ASSERT_TRUE(list(engine.sock()));
  // The error text has the same form as for the compatible list: status, then the body with the
  // blanks around it trimmed.
  engine.on(libpodTarget, fakeResponse::text(500, " boom ").withHeader("Server", "Libpod/4.3.1"));
  auto failed = list(engine.sock());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "docker API returned 500 Internal Server Error: boom");
  // 65536 is one more than a 16-bit field can hold, so the whole list fails instead of the range
  // wrapping round to 0.
  engine.on(libpodTarget, answeredBy(R"([{"Ports":[{"range":65536}]}])", "Libpod/4.3.1"));
  failed = list(engine.sock());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "decode Docker response: json: cannot unmarshal number 65536 into uint16");
}

// The "Server" header names the runtime and the version "/version" would give.
TEST(EngineClientTest, ServerHeader) {
  // The version runs from the slash to the first blank. The flag needs Libpod with major version 4
  // or later, so Docker 26 does not get it. An unknown product or an absent version gives an empty
  // record, not a partly filled one.
  struct { std::string header; engineServer want; } cases[] = {
      {"Docker/26.1.5+dfsg1 (linux)", {"docker", "26.1.5+dfsg1", false}},
      {"Docker/20.10.24+dfsg1 (linux)", {"docker", "20.10.24+dfsg1", false}},
      {"Libpod/5.4.2 (linux)", {"podman", "5.4.2", true}},
      {"Libpod/4.3.1", {"podman", "4.3.1", true}},
      {"Libpod/10.1", {"podman", "10.1", true}},
      {"Libpod/3.4.4 (linux)", {"podman", "3.4.4", false}},
      {"Libpod/ (linux)", {}},
      {"Libpod/", {}},
      {"libpod/4.3.1", {}},
      {"nginx/1.22.1", {}},
      {"Docker", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseEngineServer(c.header), c.want) << c.header;
}

// Asked to count, Podman's own list names every container: "/info"'s counters are taken from
// it (infra containers count, paused ones are not running) and only the live ones are kept.
TEST(EngineClientTest, PodmanListCountsEveryContainer) {
  // Unlike the target in the previous test this one has no status filter, so stopped containers
  // arrive too and can be counted.
  const std::string everyTarget = "/v4.0.0/libpod/containers/json?all=true";
  const std::string every = R"x([
    {"Id":"i1","Names":["p-infra"],"State":"running","IsInfra":true,"Ports":[{"container_port":80,"host_port":8080,"protocol":"tcp"}]},
    {"Id":"r1","Names":["web"],"State":"running"},
    {"Id":"p1","Names":["member"],"State":"paused"},
    {"Id":"e1","Names":["done"],"State":"exited","Ports":[{"container_port":81,"host_port":8081,"protocol":"tcp"}]},
    {"Id":"c1","Names":["new"],"State":"created"},
    {"Id":"s1","Names":["ending"],"State":"stopping"},
    null])x";
  const context background = context::background();  // outlives the calls that take it by reference
  fakeEngine engine;
  engine.on(listTarget, fakeResponse::json("[]").withHeader("Server", "Libpod/4.3.1 (linux)"));
  engine.on(everyTarget, fakeResponse::json(every).withHeader("Server", "Libpod/4.3.1 (linux)"));
  auto counted = [&] { return runAwaitable([&] { return dockerContainers(background, engine.sock(), listScope::counted); }); };
  for (int round = 0; round < 2; ++round) {
    auto r = counted();
    ASSERT_TRUE(r) << r.error().message;
    std::vector<std::string> kept;
    for (const auto& c : r->containers) kept.push_back(c.ID);
    EXPECT_EQ(kept, (std::vector<std::string>{"i1", "r1", "p1"}));
    // Running are i1 and r1, which makes 2. The total of 6 adds p1, e1, c1 and s1 but not the null
    // item. "stopping" counts towards the total, yet that container is not kept.
    EXPECT_EQ(r->counts, (containerCounts{2, 6}));
    EXPECT_EQ(r->server, "Libpod/4.3.1 (linux)");
  }
  EXPECT_EQ(engine.requests(everyTarget), 2u);
  EXPECT_EQ(engine.totalRequests(), 3u) << "the first answer names the engine; then one list a request";

  // Docker counts in "/info": its list stays the live one, uncounted.
  fakeEngine docker;
  docker.on(listTarget, fakeResponse::json(R"([{"Id":"d1","State":"running"}])").withHeader("Server", "Docker/26.1.5 (linux)"));
  auto r = runAwaitable([&] { return dockerContainers(background, docker.sock(), listScope::counted); });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->containers.size(), 1u);
  EXPECT_FALSE(r->counts);
}

// Items of an array are counted without keeping them, whole or a byte at a time.
TEST(ItemCounterTest, CountsTopLevelItems) {
  // Nested arrays and records do not add to the count. The third text has nine items at the top
  // level: two records, null, a string, three numbers, true and an empty array. Text after the
  // closing bracket is ignored.
  struct { std::string text; Result<std::uint64_t> want; } cases[] = {
      {"[]", 0},
      {"null", 0},
      {R"([{"Id":"a","RepoTags":["x","y"],"History":[[1],{"n":[2,3]}]},{},null,"s",1,-2,3.5,true,[]])", 9},
      {"  [ {} , {} ] trailing", 2},
      {R"({"Id":"a"})", fail("json: cannot unmarshal object into array")},
      {R"("text")", fail("json: cannot unmarshal string into array")},
      {"[{},", fail("unexpected EOF")},
      {"", fail("EOF")},
      {"[}", fail("json: syntax error")},
  };
  for (const auto& c : cases) {
    // A piece longer than the text feeds it in one go. Pieces of one byte split keywords, numbers
    // and strings, so the counter has to keep its state between calls.
    for (std::size_t piece : {c.text.size() + 1, std::size_t(1)}) {
      itemCounter counter(1u << 20);
      Result<bool> fed = false;
      // feed gives true once the value is complete and false while it needs more, so the loop
      // stops at the end of the value or at an error. finish is asked only when no feed failed,
      // and it is finish that reports a text which ended too early.
      for (std::size_t i = 0; i < c.text.size() && fed && !*fed; i += piece) fed = counter.feed(std::string_view(c.text).substr(i, piece));
      Result<std::uint64_t> got = fed ? counter.finish() : std::unexpected(fed.error());
      ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text << " in pieces of " << piece;
      if (got) {
        EXPECT_EQ(*got, *c.want) << c.text;
      } else {
        EXPECT_EQ(got.error().message, c.want.error().message) << c.text;
      }
    }
  }
  // The text has 13 characters and the limit is 8, which cuts it after "[{},{},{", inside the
  // third item. The error is the same as for a text that really ends there.
  itemCounter small(8);
  auto fed = small.feed("[{},{},{},{}]");
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().message, "unexpected EOF");
}

TEST(EngineClientTest, ContainerListErrors) {
  std::string item = R"({"Id":"0123456789abcdef","Names":["/n"],"Ports":[],"Labels":{"a":"b"}},)";
  std::string huge = "[";
  while (huge.size() <= (4u << 20)) huge += item;
  // The last item is added without its trailing comma and the array is closed, so the text is
  // valid JSON and size is the only reason for it to fail.
  huge += item.substr(0, item.size() - 1) + "]";
  std::string chunkedList = "[" + item + item.substr(0, item.size() - 1) + "]";

  // For a status other than 200 the body is quoted, trimmed and limited to 4096 bytes. A transfer
  // that breaks off does not hide what did arrive: five bytes of " half of it and more" are "
  // half", reported as "half". For status 200 a cut body is a decoding error, whichever way its
  // length is framed.
  struct {
    std::string name;
    fakeResponse response;
    std::string want;
  } cases[] = {
      {"500 with a padded word", fakeResponse::text(500, "  boom \n"), "docker API returned 500 Internal Server Error: boom"},
      {"error body cut at 4096", fakeResponse::text(503, std::string(5000, 'e')),
       "docker API returned 503 Service Unavailable: " + std::string(4096, 'e')},
      {"error body cut off", fakeResponse::text(502, " half of it and more").cut(5),
       "docker API returned 502 Bad Gateway: half"},
      {"truncated JSON", fakeResponse::json(R"x([{"Id":"abc","Names":["/we)x"), "decode Docker response: unexpected EOF"},
      {"not a list", fakeResponse::json(R"({"Id":"abc"})"), "decode Docker response: json: cannot unmarshal object into array"},
      {"over 4 MiB", fakeResponse::json(huge), "decode Docker response: unexpected EOF"},
      {"chunked cut halfway", fakeResponse::json(chunkedList).withFrame(fakeResponse::framing::chunked).cut(60),
       "decode Docker response: unexpected EOF"},
      {"close-delimited cut", fakeResponse::json(chunkedList).withFrame(fakeResponse::framing::closeDelimited).cut(30),
       "decode Docker response: unexpected EOF"},
  };
  for (auto& c : cases) {
    // A new engine per case keeps a connection broken by one cut from affecting the next.
    fakeEngine engine;
    engine.on(listTarget, c.response);
    auto r = list(engine.sock());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
  }

  // The counterpart to the cut cases: the same chunked text decodes when it is complete, so the
  // failures above come from the cut.
  fakeEngine engine;
  engine.on(listTarget, fakeResponse::json(chunkedList).withFrame(fakeResponse::framing::chunked));
  auto whole = list(engine.sock());
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->size(), 2u);
}

// The list decoded as it streams in reads what the record reader reads from a parsed tree,
// and fails with the same texts, whether the text comes whole or a byte at a time.
TEST(ContainerListParserTest, ReadsWhatTheRecordReaderReads) {
  // This byte occurs in no valid UTF-8 text. It is put into values and member names so that both
  // readers have to treat damaged text alike.
  const std::string bad = "\xFF";
  // No expected results are listed here: for each text decodeJson supplies the reference, value or
  // error. A new text therefore needs no more than a line, but see the use of texts[2] below
  // before inserting one near the top.
  const std::vector<std::string> texts = {
      "null",
      "[]",
      R"j([null,{"Id":"abc","Names":["/web",null],"Image":"nginx","State":"running","Status":"Up (healthy)",)j"
      R"j("Labels":{"tidewharf.a":"1","k":null,"tidewharf.a":"2"},"Extra":{"deep":[[{"Id":"no"}],"x",1.5,true,null]},)j"
      R"j("Ports":[null,{"IP":"0.0.0.0","PrivatePort":80,"PublicPort":8080,"Type":"tcp","More":[1]},)j"
      R"j({"ip":"::","privateport":443,"PUBLICPORT":65535,"type":"tcp","Type":"udp"}]}] trailing)j",
      // Exact names win over folded ones; later members replace earlier ones.
      R"j([{"id":"a","Id":"b","ID":"c","Names":["/x"],"names":["/y"]}])j",
      "[{\"Names\":[\"/caf\xC3\xA9" + bad + "\"],\"Labels\":{\"tidewharf." + bad + "\":\"v" + bad + "\"},\"Im\xFFge\":\"x\"}]",
      "[{\"Status\":\"a\\u00e9\\\"\\n\\ud83d\\udc33\"}]",
      // Wrong types, at every level.
      R"j({"Id":"abc"})j", "\"text\"", "17", "true", "[1]", "[[]]", R"j([{"Id":5}])j", R"j([{"Id":{}}])j",
      R"j([{"Names":"x"}])j", R"j([{"Names":[{}]}])j", R"j([{"Labels":[]}])j", R"j([{"Labels":{"a":1}}])j",
      R"j([{"Ports":{}}])j", R"j([{"Ports":["x"]}])j", R"j([{"Ports":[{"PrivatePort":-1}]}])j",
      R"j([{"Ports":[{"PrivatePort":70000}]}])j", R"j([{"Ports":[{"PublicPort":1.5}]}])j",
      R"j([{"Ports":[{"PublicPort":18446744073709551615}]}])j", R"j([{"Ports":[{"PublicPort":"80"}]}])j",
      R"j([{"Ports":[{"Type":false}]}])j", R"j([{"Id":1},{"Id":[]}])j",
      // Syntax errors and truncation come before a wrong type.
      R"j([{"Id":1},)j", R"j([{"Id":1} x])j", "[\"a\x01\"]", "", "  ", "nul", R"j([{"Names":["/we)j",
  };
  // Turns a list or an error into one string, so a single comparison covers both outcomes. Range,
  // IsInfra and Created are left out here; the test for Podman's list prints them.
  auto describe = [](const Result<std::vector<dockerContainer>>& r) {
    if (!r) return "error: " + r.error().message;
    std::string out;
    for (const auto& c : *r) {
      out += "{" + c.ID + "|" + c.Image + "|" + c.State + "|" + c.Status + "|names";
      for (const auto& n : c.Names) out += ":" + n;
      out += "|labels";
      for (const auto& [k, v] : c.Labels) out += ":" + k + "=" + v;
      out += "|ports";
      for (const auto& p : c.Ports)
        out += ":" + p.IP + "," + std::to_string(p.PrivatePort) + "," + std::to_string(p.PublicPort) + "," + p.Type;
      out += "}";
    }
    return out;
  };
  for (const auto& text : texts) {
    std::vector<dockerContainer> tree;
    auto decoded = decodeJson(text, tree);
    auto want = describe(decoded ? Result<std::vector<dockerContainer>>(tree) : std::unexpected(decoded.error()));
    // Feeding single bytes splits multi-byte characters, escapes and surrogate pairs across calls,
    // which the parser must put together again.
    for (std::size_t piece : {text.size() + 1, std::size_t(1)}) {
      containerListParser p(1u << 20);
      Result<bool> fed = false;
      for (std::size_t i = 0; i < text.size() && fed && !*fed; i += piece) fed = p.feed(std::string_view(text).substr(i, piece));
      // An error from feed is final. If feed merely wanted more, finish is still called and
      // reports the truncation, as for "nul" or the empty text.
      auto got = fed ? describe(p.finish()) : "error: " + fed.error().message;
      EXPECT_EQ(got, want) << text << " in pieces of " << piece;
    }
  }
  // Sanity of the reference itself: one decoded list and one type error.
  std::vector<dockerContainer> tree;
  // Adjacent literals join into one string, so index 2 is the long container text. Its leading
  // null still takes a slot in the list, hence at(1), and so does the null port, hence at(2).
  // There the later "Type":"udp" has replaced "type":"tcp".
  ASSERT_TRUE(decodeJson(texts[2], tree));
  EXPECT_EQ(tree.at(1).Ports.at(2).Type, "udp");
  EXPECT_EQ(decodeJson(R"j([{"Ports":[{"PrivatePort":70000}]}])j", tree).error().message,
            "json: cannot unmarshal number 70000 into uint16");

  // A member given twice is read twice, in order, as Go's decoder reads it (a parsed tree
  // keeps only the last): null after a value leaves that value.
  containerListParser twice(1u << 20);
  ASSERT_TRUE(twice.feed(R"j([{"Image":"i","Image":null,"Ports":[{"PublicPort":1}],"Ports":null}])j"));
  auto read = twice.finish();
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(describe(read), "{|i|||names|labels|ports:,0,1,}");

  // A value that does not end within the limit is cut off; one that does is read.
  containerListParser small(10);
  // The limit of 10 falls inside the Id's string, so the list is unfinished when the input is cut.
  auto fed = small.feed(R"j([{"Id":"0123456789"}])j");
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().message, "unexpected EOF");
  // Five characters go in against a limit of 4, but the list is complete after two, so neither the
  // limit nor the broken text behind it matters.
  containerListParser exact(4);
  ASSERT_TRUE(exact.feed("[] [{"));
  EXPECT_TRUE(exact.finish());
}

// Podman's own list, read as the record reader reads it into records with its names.
struct libpodPortRef {
  // Wrapped in a type of its own so that the readFields overload below applies Podman's member
  // names; a plain dockerPort is read with the compatible names.
  dockerPort p;
};
struct libpodContainerRef {
  dockerContainer c;
  // Decoding fills this list and leaves c.Ports empty. The test moves the entries over before it
  // compares.
  std::vector<libpodPortRef> ports;
};
// decodeJson reaches this overload through the type of its argument. The names must match those
// the libpod dialect of containerListParser knows, as this is the reference it is measured
// against.
void readFields(jsonFields& f, libpodPortRef& v) {
  f.field("host_ip", v.p.IP);
  f.field("container_port", v.p.PrivatePort);
  f.field("host_port", v.p.PublicPort);
  f.field("range", v.p.Range);
  f.field("protocol", v.p.Type);
}
void readFields(jsonFields& f, libpodContainerRef& v) {
  f.field("Id", v.c.ID);
  f.field("Names", v.c.Names);
  f.field("Image", v.c.Image);
  f.field("Labels", v.c.Labels);
  // Goes into v.ports and not v.c.Ports, so that the overload above reads the elements.
  f.field("Ports", v.ports);
  f.field("State", v.c.State);
  f.field("Status", v.c.Status);
  f.field("IsInfra", v.c.IsInfra);
  f.field("Created", v.c.Created);
}

TEST(ContainerListParserTest, ReadsPodmansOwnListAsTheRecordReaderDoes) {
  // Names match without regard to letter case, as in "HOST_IP", while "hostPort" without the
  // underscore is an unknown member. The later texts put wrong types and values outside 16 bits
  // into the fields that Podman's list adds.
  const std::vector<std::string> texts = {
      R"j([{"Id":"a","Names":["web"],"IsInfra":true,"Created":"2026-12-17T20:41:42Z","Pod":"p","Networks":["podman"],)j"
      R"j("Namespaces":{"Net":"1"},"Ports":[{"host_ip":"","container_port":80,"host_port":8080,"range":3,"protocol":"tcp"},)j"
      R"j({"HOST_IP":"::","Container_Port":1,"host_port":2,"RANGE":0,"protocol":"udp","hostPort":9},null]},null])j",
      // The compatible list's names are other members here.
      R"j([{"Ports":[{"IP":"1.2.3.4","PrivatePort":80,"PublicPort":8080,"Type":"tcp"}],"isinfra":false}])j",
      R"j([{"IsInfra":"yes"}])j", R"j([{"IsInfra":1}])j", R"j([{"Created":5}])j", R"j([{"Ports":[{"range":-1}]}])j",
      R"j([{"Ports":[{"range":65536}]}])j", R"j([{"Ports":[{"range":1.5}]}])j", R"j([{"Ports":[{"host_port":"80"}]}])j",
  };
  // Covers what the compatible list's describe leaves out: the infra flag, the creation time and
  // the port range.
  auto describe = [](const std::vector<dockerContainer>& list) {
    std::string out;
    for (const auto& c : list) {
      out += "{" + c.ID + "|" + (c.IsInfra ? "infra" : "member") + "|" + c.Created + "|ports";
      for (const auto& p : c.Ports)
        out += ":" + p.IP + "," + std::to_string(p.PrivatePort) + "," + std::to_string(p.PublicPort) + "," +
               std::to_string(p.Range) + "," + p.Type;
      out += "}";
    }
    return out;
  };
  for (const auto& text : texts) {
    std::vector<libpodContainerRef> tree;
    std::string want;
    if (auto decoded = decodeJson(text, tree); !decoded) {
      want = "error: " + decoded.error().message;
    } else {
      std::vector<dockerContainer> list;
      for (auto& ref : tree) {
        // Brings the reference into the shape the parser returns, so that one describe serves
        // both.
        for (auto& p : ref.ports) ref.c.Ports.push_back(p.p);
        list.push_back(ref.c);
      }
      want = describe(list);
    }
    for (std::size_t piece : {text.size() + 1, std::size_t(1)}) {
      containerListParser p(1u << 20, listDialect::libpod);
      Result<bool> fed = false;
      for (std::size_t i = 0; i < text.size() && fed && !*fed; i += piece) fed = p.feed(std::string_view(text).substr(i, piece));
      auto read = fed ? p.finish() : std::unexpected(fed.error());
      auto got = read ? describe(*read) : "error: " + read.error().message;
      EXPECT_EQ(got, want) << text << " in pieces of " << piece;
    }
  }
  // Sanity of the reference itself.
  std::vector<libpodContainerRef> tree;
  // Comparing two readers would also pass if both misread a text in the same way, so a few values
  // of the reference are checked directly.
  ASSERT_TRUE(decodeJson(texts[0], tree));
  EXPECT_EQ(tree.at(0).ports.at(1).p.IP, "::");
  EXPECT_EQ(tree.at(0).ports.at(0).p.Range, 3);
}

TEST(EngineClientTest, TransportErrors) {
  tidewharf::testing::tempDir scratch("tw-nosock");
  std::string dir = scratch.path();
  std::string missing = dir + "/gone.sock";
  auto r = list(missing);
  ASSERT_FALSE(r);
  // The list call puts "docker API: " before the same transport text that getInfo returns bare
  // below.
  EXPECT_EQ(r.error().message, "docker API: Get \"http://docker/containers/json?all=0\": dial unix " + missing +
                                   ": connect: no such file or directory");
  auto g = getInfo(missing);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message, "Get \"http://docker/info\": dial unix " + missing + ": connect: no such file or directory");

  // A socket file nobody listens on refuses the connection.
  std::string dead = dir + "/dead.sock";
  // Binding without listen and then closing leaves a file that connect finds but nobody serves.
  // That gives "connection refused", a different error from a path that does not exist.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", dead.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  auto refused = getInfo(dead);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Get \"http://docker/info\": dial unix " + dead + ": connect: connection refused");
  ::unlink(dead.c_str());
  ::rmdir(dir.c_str());

  fakeEngine engine;
  // The line break would end the request line early and turn the rest into a header. The path is
  // refused before anything is sent, which the request count of 0 confirms.
  auto bad = getInfo(engine.sock(), "/info\r\nX-Injected: 1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("invalid control character"), std::string::npos);
  EXPECT_EQ(engine.totalRequests(), 0u);
}

TEST(EngineClientTest, SocketThatDisappears) {
  auto engine = std::make_unique<fakeEngine>();
  engine->on("/info", fakeResponse::json(R"({"NCPU":1})"));
  std::string sock = engine->sock();
  ASSERT_TRUE(getInfo(sock));
  EXPECT_EQ(countsOf(*unixTransport(sock)).idle, 1u);
  engine->stop();  // closes the kept connection and removes the socket file
  // The pool still holds the connection that the engine closed. The call must not fail with that
  // dead connection's error but dial again, and it is the dial that finds no socket file.
  auto r = getInfo(sock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Get \"http://docker/info\": dial unix " + sock + ": connect: no such file or directory");
  // The kind lets a caller recognise an absent socket without comparing the message.
  EXPECT_EQ(r.error().kind, errorKind::notFound);
  EXPECT_EQ(countsOf(*unixTransport(sock)).idle, 0u);

  // A new engine on the same path is used again.
  std::string dir = sock.substr(0, sock.rfind('/'));
  engine.reset();
  ::mkdir(dir.c_str(), 0700);
  // The directory has to be the old one, so that the socket path stays the same and getInfo goes
  // through the transport that has just seen the failure.
  fakeEngine again(dir);
  again.on("/info", fakeResponse::json(R"({"NCPU":9})"));
  auto back = getInfo(sock);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->NCPU, 9u);
  again.stop();
  ::rmdir(dir.c_str());
}

TEST(EngineClientTest, HangsEndAtTheTimeLimit) {
  fakeEngine engine;
  engine.on(listTarget, fakeResponse::hanging());
  engine.on("/info", fakeResponse::hanging());
  // Five bytes of the body arrive and then nothing more while the connection stays open, so the
  // time limit strikes after the headers instead of before them.
  engine.on("/slowbody", fakeResponse::json(R"({"NCPU":1,"Name":"x"})").cut(5, true));

  auto t0 = steadyClock::now();
  auto r = list(engine.sock());
  double listSeconds = secondsSince(t0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "docker API: Get \"http://docker/containers/json?all=0\": context deadline exceeded "
            "(Client.Timeout exceeded while awaiting headers)");
  EXPECT_EQ(r.error().kind, errorKind::timedOut);
  // The lower bound catches a limit that became shorter; the upper one leaves room for a slow
  // machine. The same holds for the record call below, with 2.9 and 7 seconds.
  EXPECT_GE(listSeconds, 3.9);
  EXPECT_LT(listSeconds, 8.0);

  t0 = steadyClock::now();
  auto g = getInfo(engine.sock(), "/slowbody");
  double getSeconds = secondsSince(t0);
  ASSERT_FALSE(g);
  // Once the headers are in, the message changes: it speaks of reading the body and no longer
  // starts with the request.
  EXPECT_EQ(g.error().message, "context deadline exceeded (Client.Timeout or context cancellation while reading body)");
  EXPECT_GE(getSeconds, 2.9);
  EXPECT_LT(getSeconds, 7.0);

  // The caller's own, shorter deadline ends the call first.
  t0 = steadyClock::now();
  auto shorter = getInfo(engine.sock(), "/info", context::background().withTimeout(300ms));
  ASSERT_FALSE(shorter);
  // Without the "(Client.Timeout ...)" ending the text shows that the caller's deadline ended the
  // call. The bound of 2.5 seconds lies below the time the client's own limit takes for such a
  // call.
  EXPECT_EQ(shorter.error().message, "Get \"http://docker/info\": context deadline exceeded");
  EXPECT_LT(secondsSince(t0), 2.5);

  // Nothing is kept from calls that ended early.
  auto counts = countsOf(*unixTransport(engine.sock()));
  EXPECT_EQ(counts.active, 0u);
  EXPECT_EQ(counts.idle, 0u);
}

TEST(EngineClientTest, CancellationEndsACallEarly) {
  fakeEngine engine;
  engine.on("/info", fakeResponse::hanging());
  engine.on(listTarget, fakeResponse::hanging());
  for (bool isList : {false, true}) {
    // A new io_context for each round, because one whose run() has returned for lack of work must
    // be restarted before it runs again.
    asio::io_context io;
    // Both coroutines refer to this one context, so the cancel in the second reaches the call
    // waiting in the first.
    auto ctx = context::background().withCancel();
    std::optional<Error> err;
    auto t0 = steadyClock::now();
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> awaitable<void> {
          if (isList) {
            auto r = co_await dockerContainers(ctx, engine.sock());
            if (!r) err = r.error();
          } else {
            engineInfo info;
            auto r = co_await engineGet(ctx, engine.sock(), "/info", info);
            if (!r) err = r.error();
          }
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          // The 200 ms give the request time to reach the engine, so the cancellation hits a call
          // that is already waiting for its answer.
          asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
          co_await t.async_wait(asio::use_awaitable);
          ctx.cancel();
        },
        asio::detached);
    // Returns when both coroutines have ended, so err can be read afterwards without a lock.
    io.run();
    ASSERT_TRUE(err) << isList;
    EXPECT_EQ(err->kind, errorKind::cancelled);
    EXPECT_EQ(err->message, isList ? "docker API: Get \"http://docker/containers/json?all=0\": context canceled"
                                   : "Get \"http://docker/info\": context canceled");
    // The call would end by itself at its time limit; finishing within 2 seconds shows that the
    // cancellation did it.
    EXPECT_LT(secondsSince(t0), 2.0) << isList;
  }
  // The hanging connections were closed, not pooled: the engine sees them go.
  for (int i = 0; i < 100 && engine.openConnections() > 0; ++i) std::this_thread::sleep_for(20ms);
  // The engine notices a closed connection a little later than the client closes it, so the loop
  // above polls for up to 100 times 20 ms, or 2 seconds, before this check.
  EXPECT_EQ(engine.openConnections(), 0u);
  EXPECT_EQ(countsOf(*unixTransport(engine.sock())).idle, 0u);

  // An already cancelled context makes no request at all.
  auto done = context::background().withCancel();
  done.cancel();
  auto r = getInfo(engine.sock(), "/info", done);
  ASSERT_FALSE(r);
  // The one request counted is from the first round of the loop; the cancelled call added none.
  EXPECT_EQ(engine.requests("/info"), 1u);
}
