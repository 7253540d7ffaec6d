/*
 * These tests drive enrollment codes from creation to redemption, first through the store
 * functions and then through the HTTP handler. createEnrollment appends a hashed, expiring entry
 * to a JSON file beside the key file, and redeem on an enroller removes the matching entry, so a
 * secret works once. The store tests share a fixture with a scratch directory and a fixed time,
 * and compare the file's exact bytes before and after a call to show that refusals write nothing.
 * Creation and redemption also meet at a lock file, which is exercised with links, FIFOs, a held
 * lock and a second process. The last tests send coroutine requests to enrollHandler, which adds
 * method, HTTPS and rate checks in front of redemption.
 */
#include "enroll.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/parse.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "files.hpp"
#include "temp_dir.hpp"

namespace tidewharf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A failed read becomes a marker text instead of an error, so a file that vanished fails an
// equality check with a readable message.
std::string slurp(const std::string& path) {
  auto r = readFile(path);
  return r ? *r : std::string("<missing>");
}

// Truncates first, so nothing of longer earlier content remains when one test writes several cases
// to the same path.
void put(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Each test gets its own instance and so its own directory. The members are initialised in the
// order they are declared, and path is filled in later by SetUp because it derives from
// cfg.KeyFile.
class store : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.KeyFile = dir + "/agent.key";
    cfg.CertFile = dir + "/agent.crt";
    path = enrollmentPath(cfg);
  }
  // Gives the owner write permission back. A failed assertion can leave a test while the directory
  // is still read-only, and this runs before the members, scratch among them, are destroyed.
  void TearDown() override { ::chmod(dir.c_str(), 0700); }
  // A read error is reported as a non-fatal failure and yields an empty list, so callers should
  // check the size before indexing.
  std::vector<enrollment> entries() {
    auto r = readEnrollments(path);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : std::vector<enrollment>{};
  }

  // Must stay declared above dir, whose initialiser calls scratch.path().
  tidewharf::testing::tempDir scratch{"tw-enroll"};
  std::string dir = scratch.path();
  std::string path;
  config cfg;
  // A fixed, whole-second "now" well inside the valid range.
  systemTime now = systemTime(std::chrono::seconds(1'800'000'000)) + 250ms;
  // The whole-second part of now. The extra 250 ms in now means that expectations based on nowSec
  // also check that expiry times are rounded down.
  std::int64_t nowSec = 1'800'000'000;
};

// The key file's last component is replaced and the result normalised: "/a/b/../c//agent.key"
// loses "b/.." and the doubled slash, giving "/a/c/enrollment.json". A key without a directory
// gives a bare relative name.
TEST(enrollPaths, beside_the_key_file_and_cleaned) {
  struct {
    std::string key, want;
  } cases[] = {
      {"/var/lib/tidewharf-docker-agent/agent.key", "/var/lib/tidewharf-docker-agent/enrollment.json"},
      {"/a/b/../c//agent.key", "/a/c/enrollment.json"},
      {"agent.key", "enrollment.json"},
      {"keys/agent.key", "keys/enrollment.json"},
      {"", "enrollment.json"},
      {"/agent.key", "/enrollment.json"},
  };
  for (const auto& c : cases) {
    config cfg;
    cfg.KeyFile = c.key;
    EXPECT_EQ(enrollmentPath(cfg), c.want) << c.key;
  }
  config cfg;
  cfg.KeyFile = "/srv/x/agent.key";
  EXPECT_EQ(enrollmentLockPath(cfg), "/srv/x/.enrollment.lock");
}

// The file stores this digest, not the secret, so a change of algorithm or of hex case would leave
// codes already on disk unredeemable.
TEST(enrollHash, sha256_hex) {
  EXPECT_EQ(hashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hashToken(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Rounding goes toward minus infinity, not toward zero: 1 ms before -5 s is -5.001 s and gives -6,
// where plain truncation would give -5.
TEST(enrollTime, unix_seconds_round_down) {
  EXPECT_EQ(unixSeconds(systemTime(std::chrono::seconds(5)) + 999ms), 5);
  EXPECT_EQ(unixSeconds(systemTime(std::chrono::seconds(-5)) + 1ms), -5);
  EXPECT_EQ(unixSeconds(systemTime(std::chrono::seconds(-5)) - 1ms), -6);
}

TEST_F(store, lifetime_bounds_are_inclusive_and_checked_before_anything) {
  struct {
    // Nanoseconds, so that cases such as 60s - 1ns and 168h + 1ns can show that the limits are
    // compared without rounding to seconds first.
    std::chrono::nanoseconds ttl;
    bool ok;
  } cases[] = {
      {60s, true},       {168h, true},  {59s, false},        {60s - 1ns, false}, {168h + 1s, false},
      {168h + 1ns, false}, {0s, false}, {-15min, false},    {169h, false},      {30s, false},
  };
  for (const auto& c : cases) {
    config missing = cfg;
    // Points into a directory that does not exist yet. A successful call creates it, so its
    // absence after a refusal shows that the lifetime was checked before the file system was
    // touched.
    missing.KeyFile = dir + "/not-yet/agent.key";
    auto r = createEnrollment(missing, c.ttl, now);
    EXPECT_EQ(r.has_value(), c.ok) << c.ttl.count();
    if (!c.ok) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "enrollment code lifetime must be between 1m and 168h");
      EXPECT_FALSE(fs::exists(dir + "/not-yet")) << "refused lifetime must touch nothing";
    } else {
      // Without this, the directory left by an accepted lifetime would fail the "touch nothing"
      // check of the next refused one.
      fs::remove_all(dir + "/not-yet");
    }
  }
}

TEST_F(store, first_code_writes_a_compact_one_element_array_without_the_secret) {
  auto r = createEnrollment(cfg, 15min, now);
  ASSERT_TRUE(r) << r.error().message;
  // The length matters beyond this test: the two-process test below sends secrets through a pipe
  // as 64-byte records without a separator.
  EXPECT_TRUE(std::regex_match(r->secret, std::regex("[0-9a-f]{64}")));
  // now is 250 ms past the second, so 15 minutes later is nowSec + 900.25, stored as nowSec + 900.
  EXPECT_EQ(unixSeconds(r->expires), nowSec + 900);
  std::string text = slurp(path);
  EXPECT_EQ(text, "[{\"token_sha256\":\"" + hashToken(r->secret) + "\",\"expires\":" + std::to_string(nowSec + 900) + "}]");
  EXPECT_EQ(text.find(r->secret), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // lstat, because stat would follow a symbolic link and report on its target as if it were the
  // lock file itself.
  ASSERT_EQ(::lstat((dir + "/.enrollment.lock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(store, missing_key_directory_is_created) {
  cfg.KeyFile = dir + "/a/b/agent.key";
  auto r = createEnrollment(cfg, 1min, now);
  ASSERT_TRUE(r) << r.error().message;
  // Reads the new location directly: path, which entries() uses, was computed in SetUp from the
  // earlier KeyFile.
  EXPECT_EQ(readEnrollments(dir + "/a/b/enrollment.json")->size(), 1u);
}

TEST_F(store, ninth_code_displaces_the_oldest_and_expired_ones_go) {
  std::vector<std::string> secrets;
  for (int i = 0; i < 8; ++i) {
    // Start times one second apart give each code its own expiry, and with a lifetime of one hour
    // none has expired when the ninth is made at now + 10s.
    auto r = createEnrollment(cfg, 1h, now + std::chrono::seconds(i));
    ASSERT_TRUE(r);
    secrets.push_back(r->secret);
  }
  ASSERT_EQ(entries().size(), 8u);
  auto ninth = createEnrollment(cfg, 1h, now + 10s);
  ASSERT_TRUE(ninth);
  auto list = entries();
  ASSERT_EQ(list.size(), 8u);
  // The first code was dropped to make room, so the second now leads. The list stays in creation
  // order with the newest at the back.
  EXPECT_EQ(list.front().TokenSHA256, hashToken(secrets[1]));
  EXPECT_EQ(list.back().TokenSHA256, hashToken(ninth->secret));

  // Two hours on, all are expired: a new code leaves exactly one entry.
  auto later = createEnrollment(cfg, 1min, now + 2h);
  ASSERT_TRUE(later);
  list = entries();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].TokenSHA256, hashToken(later->secret));
}

TEST(enrollPure, with_enrollment_keeps_order_and_bound) {
  std::vector<enrollment> list;
  // Entries "0" to "9" expire at 100 to 109.
  for (int i = 0; i < 10; ++i) list.push_back({std::to_string(i), 100 + i});
  auto out = withEnrollment(list, {"new", 500}, 102);  // 0..2 expired (Expires <= now)
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[0].TokenSHA256, "3");
  EXPECT_EQ(out[6].TokenSHA256, "9");
  EXPECT_EQ(out[7].TokenSHA256, "new");
  // At time 0 nothing has expired, so ten entries plus the new one make eleven and the bound of
  // eight drops the three oldest. The front is "3" again, this time by displacement; in the call
  // above, expiry removed three and left exactly eight.
  out = withEnrollment(list, {"new", 500}, 0);
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[0].TokenSHA256, "3");
}

TEST_F(store, redeem_once_then_never_and_last_one_leaves_empty_array) {
  auto a = createEnrollment(cfg, 15min, now);
  auto b = createEnrollment(cfg, 15min, now);
  ASSERT_TRUE(a && b);
  enroller e;
  EXPECT_TRUE(e.redeem(cfg, a->secret, now));
  EXPECT_FALSE(e.redeem(cfg, a->secret, now));
  // Redeeming the first code removed only its own entry; the second is still pending.
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_TRUE(e.redeem(cfg, b->secret, now + 1s));
  // The last redemption rewrites the file as an empty array and does not delete it.
  EXPECT_EQ(slurp(path), "[]");
  EXPECT_FALSE(e.redeem(cfg, b->secret, now + 1s));
}

TEST_F(store, entry_is_invalid_at_its_expiry_second) {
  auto r = createEnrollment(cfg, 1min, now);
  ASSERT_TRUE(r);
  enroller e;
  // The stored expiry is the floor of nowSec + 60.25, that is nowSec + 60. A code is valid only
  // while the current whole second is below that value.
  systemTime expirySecond = systemTime(std::chrono::seconds(nowSec + 60));
  std::string before = slurp(path);
  EXPECT_FALSE(e.redeem(cfg, r->secret, expirySecond));
  EXPECT_EQ(slurp(path), before) << "a failed redemption writes nothing, expired entries included";
  // One nanosecond earlier the time still rounds down to nowSec + 59, so the code is accepted.
  // This also shows that the refusal above did not use it up.
  EXPECT_TRUE(e.redeem(cfg, r->secret, expirySecond - 1ns));
}

TEST_F(store, wrong_or_empty_secret_leaves_the_file_byte_for_byte) {
  // One entry expired long ago; the other is live, with an upper-case key and an unknown field.
  // The later success with "live" shows that key case does not matter and that extra fields are
  // tolerated.
  put(path, "[{\"token_sha256\":\"" + hashToken("old") + "\",\"expires\":5},{\"TOKEN_SHA256\":\"" + hashToken("live") +
                "\",\"expires\":" + std::to_string(nowSec + 100) + ",\"extra\":true}]");
  std::string before = slurp(path);
  enroller e;
  // "old" matches an entry that has expired. The last value is five bytes with a trailing NUL, so
  // it fails only if the full length is hashed and not a C string that stops at the NUL.
  for (std::string_view wrong : std::vector<std::string_view>{"", "old", "nope", "LIVE", " live", std::string_view("live\0", 5)}) {
    EXPECT_FALSE(e.redeem(cfg, wrong, now)) << wrong;
    EXPECT_EQ(slurp(path), before);
  }
  EXPECT_TRUE(e.redeem(cfg, "live", now));
  EXPECT_EQ(slurp(path), "[]") << "the expired entry goes with the successful write";
}

TEST_F(store, no_file_means_nothing_pending_and_nothing_created) {
  enroller e;
  EXPECT_FALSE(e.redeem(cfg, "0123456789abcdef0123456789abcdef", now));
  // The directory is still empty, so redeeming without an enrollment file does not leave a lock
  // file behind either.
  EXPECT_TRUE(fs::is_empty(dir));
  auto r = readEnrollments(path);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST_F(store, bad_files_are_errors_and_lose_nothing) {
  struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"not json", "not json"},
      {"object", "{\"token_sha256\":\"x\",\"expires\":1}"},
      {"string hash number", "[{\"token_sha256\":5,\"expires\":99999999999}]"},
      {"string expiry", "[{\"token_sha256\":\"x\",\"expires\":\"99999999999\"}]"},
      {"fractional expiry", "[{\"token_sha256\":\"x\",\"expires\":1.5}]"},
      {"array of numbers", "[1,2]"},
      {"truncated", "[{\"token_sha256\":\"x\""},
      {"trailing bytes", "[]x"},
  };
  for (const auto& c : cases) {
    put(path, c.content);
    EXPECT_FALSE(readEnrollments(path)) << c.name;
    // Creation has to fail here and not start from an empty list, because its rewrite would
    // replace content that might still hold pending codes.
    auto r = createEnrollment(cfg, 15min, now);
    EXPECT_FALSE(r) << c.name;
    enroller e;
    EXPECT_FALSE(e.redeem(cfg, "x", now)) << c.name;
    EXPECT_EQ(slurp(path), c.content) << c.name;
  }
  // JSON null is an empty list.
  put(path, "null");
  // Unlike the empty file above, which is an error, null is accepted both for reading and for
  // adding a code.
  ASSERT_TRUE(readEnrollments(path));
  EXPECT_TRUE(readEnrollments(path)->empty());
  ASSERT_TRUE(createEnrollment(cfg, 15min, now));
  EXPECT_EQ(entries().size(), 1u);
}

// Only an absent file counts as "nothing pending"; any other failure to read must surface as an
// error.
TEST_F(store, unreadable_path_is_an_error) {
  fs::create_directory(path);  // a directory where the file should be
  EXPECT_FALSE(readEnrollments(path));
  EXPECT_FALSE(createEnrollment(cfg, 15min, now));
  enroller e;
  EXPECT_FALSE(e.redeem(cfg, "x", now));
  EXPECT_TRUE(fs::is_directory(path));
}

// The directory belongs to the service account: a link at the file's name is never followed
// (root would read whatever it points at), neither read nor written through.
TEST_F(store, symlinked_enrollment_file_is_refused_and_never_written_through) {
  std::string outside = dir + "/outside.json";
  // The target holds a live entry for "s", so redemption would succeed if the link were followed.
  std::string original = "[{\"token_sha256\":\"" + hashToken("s") + "\",\"expires\":" + std::to_string(nowSec + 100) + "}]";
  put(outside, original);
  fs::create_symlink(outside, path);
  enroller e;
  EXPECT_FALSE(e.redeem(cfg, "s", now));
  auto r = createEnrollment(cfg, 15min, now);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "open " + path + ": symbolic link not followed");
  EXPECT_EQ(slurp(outside), original) << "the link's target is never rewritten";
  EXPECT_TRUE(fs::is_symlink(path));
}

// A FIFO or device at either name fails at once instead of hanging the command (and, in the
// server, the redemption that holds the enroller's lock).
TEST_F(store, non_regular_files_fail_without_waiting) {
  ::alarm(30);  // a hang ends the program instead of waiting for the suite's time limit
  std::string lock = enrollmentLockPath(cfg);
  struct {
    const char* name;
    std::string fifo, want;
  } cases[] = {
      {"enrollment file", path, "open " + path + ": not a regular file"},
      {"lock file", lock, "refusing non-regular lock file " + lock},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the name first, since mkfifo fails on an existing one and the previous case may have
    // left a real lock file.
    fs::remove(c.fifo);
    // Nothing opens the other end, so an ordinary blocking open of this FIFO for reading would
    // wait forever.
    ASSERT_EQ(::mkfifo(c.fifo.c_str(), 0600), 0);
    auto r = createEnrollment(cfg, 15min, now);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
    fs::remove(c.fifo);
  }
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  enroller e;
  // The loop covers creation only; this checks that redemption also returns promptly when the
  // enrollment file is a FIFO.
  EXPECT_FALSE(e.redeem(cfg, "s", now));
  ::alarm(0);
}

// A second name for the lock file (a hard link to a file elsewhere) is refused before its
// owner could be changed.
TEST_F(store, hard_linked_lock_file_is_refused) {
  std::string lock = enrollmentLockPath(cfg);
  put(dir + "/elsewhere", "");
  // The inode now has two names, which is the link count quoted in the expected message.
  ASSERT_EQ(::link((dir + "/elsewhere").c_str(), lock.c_str()), 0);
  auto r = createEnrollment(cfg, 15min, now);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "refusing lock file " + lock + " with 2 links");
  EXPECT_FALSE(fs::exists(path));
}

// Whoever holds the lock for good (another process; here another open file description) makes
// the command fail after a bounded wait, not hang.
TEST_F(store, lock_held_elsewhere_times_out) {
  std::string lock = enrollmentLockPath(cfg);
  // flock belongs to the open file description, so this descriptor conflicts with the one
  // createEnrollment opens even though both are in one process.
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto start = std::chrono::steady_clock::now();
  auto r = createEnrollment(cfg, 15min, now);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "lock " + lock + ": timed out");
  // The lower bound shows that the call really waited for the lock; the extra 5 s in the upper
  // bound leaves room for a slow machine.
  EXPECT_GE(waited, enrollmentLockWait);
  EXPECT_LT(waited, enrollmentLockWait + 5s);
  EXPECT_FALSE(fs::exists(path));
  // Released, the same call goes through.
  ::close(fd);
  EXPECT_TRUE(createEnrollment(cfg, 15min, now));
}

// Error texts name the file and the fault; the bytes may be a root-only file's, so none of
// them is echoed.
TEST_F(store, decode_errors_do_not_echo_the_content) {
  // The three faults are a non-integer expiry in otherwise valid JSON, text that is not JSON, and
  // an object where an array is expected. Each carries a recognisable piece that is searched for
  // in the message below.
  for (std::string content : {"[{\"token_sha256\":\"x\",\"expires\":1.2345E3}]", "secret-line-1\n",
                              "{\"token_sha256\":\"hidden\"}"}) {
    put(path, content);
    auto r = createEnrollment(cfg, 15min, now);
    ASSERT_FALSE(r) << content;
    EXPECT_TRUE(r.error().message == "decode " + path + ": not valid JSON" ||
                r.error().message == "decode " + path + ": not a list of enrollments")
        << r.error().message;
    EXPECT_EQ(r.error().message.find("1.2345"), std::string::npos);
    EXPECT_EQ(r.error().message.find("secret"), std::string::npos);
    EXPECT_EQ(r.error().message.find("hidden"), std::string::npos);
  }
}

TEST_F(store, symlink_at_the_lock_path_is_refused) {
  auto r = createEnrollment(cfg, 15min, now);
  ASSERT_TRUE(r);
  std::string lock = enrollmentLockPath(cfg);
  std::string target = dir + "/target";
  put(target, "");
  // Nobody holds the lock at this point, so the file can be swapped for a link without affecting
  // another user of it.
  fs::remove(lock);
  fs::create_symlink(target, lock);
  std::string before = slurp(path);

  auto again = createEnrollment(cfg, 15min, now);
  ASSERT_FALSE(again);
  enroller e;
  // The secret is valid, but redemption needs the lock for its rewrite and so refuses when the
  // lock cannot be opened.
  EXPECT_FALSE(e.redeem(cfg, r->secret, now));
  EXPECT_EQ(slurp(path), before);
  EXPECT_TRUE(fs::is_symlink(lock));

  // Once the link is gone the same secret still works.
  fs::remove(lock);
  EXPECT_TRUE(e.redeem(cfg, r->secret, now));
}

// A redemption whose rewrite fails reports false and leaves the secret usable. The write is
// made to fail by a directory the redeeming user cannot write to (as root: in a child that
// runs as nobody).
TEST_F(store, failed_rewrite_keeps_the_secret) {
  auto r = createEnrollment(cfg, 15min, now);
  ASSERT_TRUE(r);
  std::string before = slurp(path);
  std::string lock = enrollmentLockPath(cfg);
  // Root is not stopped by directory permission bits, so for root the 0555 mode used in the other
  // branch would not make the write fail.
  bool root = ::geteuid() == 0;

  if (root) {
    struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    // The child can read the file and open the lock, but not replace anything in dir.
    ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(::chown(lock.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit on every path, so it never returns into the test framework or
    // runs the fixture's destructors on the parent's directory. Exit 0 means redeem refused as
    // expected, 1 that it succeeded, 2 that the file was not readable with one entry, 3 that
    // switching user failed.
    if (pid == 0) {
      // The group is changed first, because after setuid the process no longer has the privilege
      // to change it.
      if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(3);
      // The file is readable: only the rewrite can fail.
      if (!readEnrollments(path) || readEnrollments(path)->size() != 1) ::_exit(2);
      enroller e;
      ::_exit(e.redeem(cfg, r->secret, now) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "redeem must fail when the file cannot be replaced";
  } else {
    // The existing file can still be read and the lock opened, but no name in the directory can be
    // added or replaced.
    ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
    enroller e;
    EXPECT_FALSE(e.redeem(cfg, r->secret, now));
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  }
  EXPECT_EQ(slurp(path), before);
  enroller e;
  EXPECT_TRUE(e.redeem(cfg, r->secret, now)) << "the secret stays valid after a failed rewrite";
}

// provision-code (one process) and the server (another) both rewrite the file: with the
// shared file lock no freshly created code is lost to a concurrent redemption.
TEST_F(store, codes_created_while_another_process_redeems_are_never_lost) {
  constexpr int codes = 60;
  constexpr int inFlight = 4;  // stays under the 8-entry bound, so nothing is displaced
  // toChild carries the secrets as 64-byte records; toParent carries one byte back for each
  // redemption attempted.
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Each side closes the pipe ends it does not use. If the child kept its copy of the write end of
  // toChild, its read could never report end of file once the parent is gone.
  if (pid == 0) {
    ::close(toChild[1]);
    ::close(toParent[0]);
    enroller e;
    char secret[64];
    // Capped at 99 on exit, so a count cannot be mistaken for 100 (read failed or ended early) or
    // 101 (acknowledgement not sent).
    int failures = 0;
    for (int i = 0; i < codes; ++i) {
      std::size_t got = 0;
      // A pipe read may return fewer bytes than asked for, so the loop collects a full record
      // before redeeming.
      while (got < sizeof secret) {
        ssize_t n = ::read(toChild[0], secret + got, sizeof secret - got);
        if (n <= 0) ::_exit(100);
        got += static_cast<std::size_t>(n);
      }
      if (!e.redeem(cfg, std::string_view(secret, sizeof secret), std::chrono::system_clock::now())) ++failures;
      char ack = 1;
      if (::write(toParent[1], &ack, 1) != 1) ::_exit(101);
    }
    ::_exit(failures > 99 ? 99 : failures);
  }
  ::close(toChild[0]);
  ::close(toParent[1]);
  int acked = 0;
  for (int i = 0; i < codes; ++i) {
    // Before the fifth code, i is 4 and acked is 0, so one acknowledgement is awaited first. At
    // most four codes are therefore unacknowledged at a time, while creation and redemption still
    // overlap.
    while (i - acked >= inFlight) {
      char ack;
      ASSERT_EQ(::read(toParent[0], &ack, 1), 1);
      ++acked;
    }
    auto r = createEnrollment(cfg, 15min, std::chrono::system_clock::now());
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(::write(toChild[1], r->secret.data(), r->secret.size()), 64);
  }
  ::close(toChild[1]);
  int status = 0;
  // The few acknowledgements not yet read fit in the pipe's buffer, so the child can finish
  // without the parent draining them.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(toParent[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "codes lost to a concurrent rewrite";
  EXPECT_EQ(slurp(path), "[]");
}

// ---- limiter ----

TEST(enrollLimiterTest, burst_of_six_then_one_per_second) {
  // The caller passes the time in, so the refill is tested without sleeping.
  enrollLimiter l;
  auto t = steadyClock::time_point(1000s);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(l.allow(t)) << i;
  EXPECT_FALSE(l.allow(t));
  EXPECT_FALSE(l.allow(t + 999ms));
  // The refused calls before this cost nothing: the full second since the burst yields one permit,
  // which this call takes.
  EXPECT_TRUE(l.allow(t + 1s));
  EXPECT_FALSE(l.allow(t + 1s));
  // Fractions accumulate: three steps of 0.25 s are not enough, a fourth is.
  EXPECT_FALSE(l.allow(t + 1250ms));
  EXPECT_FALSE(l.allow(t + 1500ms));
  EXPECT_FALSE(l.allow(t + 1750ms));
  EXPECT_TRUE(l.allow(t + 2000ms));
  // A clock that goes back changes nothing.
  EXPECT_FALSE(l.allow(t));
  // A long pause refills to the capacity only.
  auto later = t + 1h;
  // An hour at one per second would be 3600 permits, yet only six are granted.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(l.allow(later)) << i;
  EXPECT_FALSE(l.allow(later));
}

// ---- the handler ----

struct reply {
  response w;
  // Stays zero if the handler never finishes normally.
  steadyClock::duration took{};
};

// Runs all requests on one thread, each as its own coroutine, so a handler that suspends lets the
// others proceed. The coroutines hold references to h, reqs and out; that works because out gets
// its full size up front and io.run() returns only after they have all ended. An exception from a
// handler is discarded by detached.
std::vector<reply> callAll(const handlerFn& h, std::vector<request> reqs) {
  asio::io_context io;
  std::vector<reply> out(reqs.size());
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    asio::co_spawn(
        asio::make_strand(io),
        [&, i]() -> awaitable<void> {
          auto start = steadyClock::now();
          co_await h(reqs[i], out[i].w);
          out[i].took = steadyClock::now() - start;
        },
        asio::detached);
  }
  io.run();
  return out;
}

// nullopt sends no Authorization header at all, which differs from sending one with an empty
// value.
request post(std::optional<std::string> authorization) {
  request r;
  r.method = "POST";
  r.target = r.path = "/v1/enroll";
  r.tls = true;
  if (authorization) r.header.add("Authorization", *authorization);
  return r;
}

class handlerTest : public store {
 protected:
  void SetUp() override {
    // Must run first, since it sets the file paths that the handler's configuration needs as well.
    store::SetUp();
    cfg.TLS = true;
    // Filled with a different letter from Token, so a reply that swapped the two would not match.
    cfg.Fingerprint = std::string(64, 'a');
    cfg.Token = std::string(64, 'b');
  }
};

TEST_F(handlerTest, method_first_then_https) {
  auto get = post("Bearer x");
  get.method = "GET";
  auto r = callAll(enrollHandler(cfg), {get});
  EXPECT_EQ(r[0].w.status, 405);
  EXPECT_EQ(r[0].w.body, "method not allowed\n");

  // TLS switched off or an empty fingerprint is each enough for a 403, even though the request
  // itself is marked as arriving over TLS.
  for (auto [tls, fingerprint] : {std::pair{false, std::string(64, 'a')}, std::pair{true, std::string()}}) {
    config plain = cfg;
    plain.TLS = tls;
    plain.Fingerprint = fingerprint;
    auto h = enrollHandler(plain);
    r = callAll(h, {get});
    EXPECT_EQ(r[0].w.status, 405);
    // Eight requests exceed the burst of six, yet none gets a 429, so this refusal comes before
    // the rate limiter.
    r = callAll(h, std::vector<request>(8, post("Bearer x")));
    for (const auto& x : r) {
      EXPECT_EQ(x.w.status, 403);
      EXPECT_EQ(x.w.body, "enrollment requires HTTPS\n");
      EXPECT_FALSE(x.w.header.has("Cache-Control"));
    }
  }
}

TEST_F(handlerTest, redeems_once_with_token_and_fingerprint) {
  // enrollHandler is given no time, so the code is created on the real clock and not at the
  // fixture's fixed now.
  auto code = createEnrollment(cfg, 15min, std::chrono::system_clock::now());
  ASSERT_TRUE(code);
  auto h = enrollHandler(cfg);
  // Spaces and tabs around the value and repeated spaces after the scheme are accepted.
  auto r = callAll(h, {post("  Bearer   " + code->secret + "  \t")});
  EXPECT_EQ(r[0].w.status, 200);
  EXPECT_EQ(r[0].w.body, "{\"certificate_sha256\":\"" + cfg.Fingerprint + "\",\"token\":\"" + cfg.Token + "\"}\n");
  EXPECT_EQ(r[0].w.header.get("Content-Type"), "application/json");
  EXPECT_EQ(r[0].w.header.get("Cache-Control"), "no-store");

  r = callAll(h, {post("Bearer " + code->secret)});
  EXPECT_EQ(r[0].w.status, 401);
  EXPECT_EQ(r[0].w.body, "unknown, expired or used enrollment code\n");
  EXPECT_EQ(r[0].w.header.get("Cache-Control"), "no-store");
  EXPECT_EQ(r[0].w.header.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r[0].w.header.get("X-Content-Type-Options"), "nosniff");
  // Failed attempts are answered only after a pause of at least 300 ms.
  EXPECT_GE(r[0].took, 300ms);
}

TEST_F(handlerTest, odd_credentials_get_the_same_paused_401) {
  auto code = createEnrollment(cfg, 15min, std::chrono::system_clock::now());
  ASSERT_TRUE(code);
  std::vector<std::optional<std::string>> cases = {
      std::nullopt,
      "bearer " + code->secret,
      "BEARER " + code->secret,
      "Bearer" + code->secret,
      "Bearer\t" + code->secret,
      "Basic " + code->secret,
      "Bearer",
      "Bearer ",
      "Bearer " + std::string(10 * 1024, 'f'),
      code->secret,
  };
  for (const auto& c : cases) {
    // A new handler for each case starts with a full burst, so the limiter does not turn the later
    // cases into 429 replies.
    auto r = callAll(enrollHandler(cfg), {post(c)});
    EXPECT_EQ(r[0].w.status, 401) << c.value_or("<none>");
    EXPECT_EQ(r[0].w.body, "unknown, expired or used enrollment code\n");
    EXPECT_GE(r[0].took, 300ms);
  }
  // None of them used the code up.
  auto r = callAll(enrollHandler(cfg), {post("Bearer " + code->secret)});
  EXPECT_EQ(r[0].w.status, 200);
}

TEST_F(handlerTest, seventh_parallel_attempt_is_limited) {
  auto h = enrollHandler(cfg);
  // All seven start together, well within the second it takes to earn another permit, so the burst
  // covers six. The replies are counted, not matched by index, so the test does not depend on
  // which one is refused.
  auto r = callAll(h, std::vector<request>(7, post("Bearer wrong")));
  int unauthorized = 0, limited = 0;
  for (const auto& x : r) {
    if (x.w.status == 401) ++unauthorized;
    if (x.w.status == 429) {
      ++limited;
      EXPECT_EQ(x.w.body, "too many enrollment attempts\n");
      EXPECT_EQ(x.w.header.get("Retry-After"), "1");
      EXPECT_EQ(x.w.header.get("Cache-Control"), "no-store");
    }
  }
  EXPECT_EQ(unauthorized, 6);
  EXPECT_EQ(limited, 1);
}

}  // namespace
}  // namespace tidewharf
