#include "enroll.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <thread>

#include "certificates.hpp"
#include "text.hpp"
#include "credentials.hpp"
#include "files.hpp"
#include "json.hpp"

namespace tidewharf {

namespace {

// An exclusive flock on the lock file, released when the descriptor closes.
class enrollmentLock {
 public:
  explicit enrollmentLock(uniqueFd fd) : fd_(std::move(fd)) {}

 private:
  uniqueFd fd_;
};

// Opens (creating 0600) and locks the lock file, waiting at most enrollmentLockWait. The
// directory belongs to the service account, so the lock file must be its own regular file: a
// symbolic link, a FIFO or device, or a hard link to a file elsewhere is refused before its
// owner is changed. O_NONBLOCK keeps a FIFO planted there from hanging the open.
Result<enrollmentLock> lockEnrollments(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) return fail("refusing non-regular lock file " + path);
    return std::unexpected(systemError("open " + path, errno));
  }
  enrollmentLock held{uniqueFd(fd)};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(systemError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return fail("refusing non-regular lock file " + path);
  if (st.st_nlink != 1) return fail("refusing lock file " + path + " with " + std::to_string(st.st_nlink) + " links");
  // The server (service account) must be able to open a lock file that root created.
  if (auto ids = serviceAccountIds(); ids && *ids && (st.st_uid != (*ids)->uid || st.st_gid != (*ids)->gid)) {
    while (::fchown(fd, (*ids)->uid, (*ids)->gid) != 0 && errno == EINTR) {
    }
  }
  // Whoever holds the lock (the account may, for ever) cannot stall the caller: the wait is
  // bounded, in short polls.
  auto deadline = std::chrono::steady_clock::now() + enrollmentLockWait;
  std::chrono::milliseconds pause{5};
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(systemError("lock " + path, errno));
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(Error{"lock " + path + ": timed out", errorKind::timedOut, ETIMEDOUT});
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return held;
}

}  // namespace

std::string enrollmentPath(const config& cfg) { return cleanPath(directoryOf(cfg.KeyFile) + "/enrollment.json"); }

std::string enrollmentLockPath(const config& cfg) { return cleanPath(directoryOf(cfg.KeyFile) + "/.enrollment.lock"); }

Result<std::vector<enrollment>> readEnrollments(const std::string& path) {
  // Never through a link: the directory is the service account's, and root reads here too.
  auto text = readFile(path, maxEnrollmentFileSize, linkPolicy::refuse);
  if (!text) {
    if (text.error().kind == errorKind::notFound) return std::vector<enrollment>{};
    return std::unexpected(text.error());
  }
  // The faults are named, never the content: the file may be someone else's bytes.
  boost::json::parse_options opts;
  opts.max_depth = 64;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*text, ec, {}, opts);
  if (ec) return fail("decode " + path + ": not valid JSON");
  std::vector<enrollment> list;
  if (auto r = readJson(v, list); !r) return fail("decode " + path + ": not a list of enrollments");
  return list;
}

Result<void> writeEnrollments(const std::string& path, const std::vector<enrollment>& list) {
  // As root the new file is the account's before it takes the name, so the server can
  // rewrite it; nothing is changed by name afterwards.
  std::optional<fileOwner> owner;
  if (auto ids = serviceAccountIds(); ids && *ids) owner = **ids;
  return atomicWrite(path, toJson(list), 0600, owner);
}

std::string hashToken(std::string_view secret) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(secret.data(), secret.size(), digest, &n, EVP_sha256(), nullptr);
  return hexEncode(std::span(digest, n));
}

std::int64_t unixSeconds(systemTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::vector<enrollment> withEnrollment(std::vector<enrollment> list, enrollment added, std::int64_t nowSeconds) {
  std::erase_if(list, [&](const enrollment& e) { return e.Expires <= nowSeconds; });
  if (list.size() >= maxEnrollments) list.erase(list.begin(), list.end() - (maxEnrollments - 1));
  list.push_back(std::move(added));
  return list;
}

std::optional<std::vector<enrollment>> withoutRedeemed(const std::vector<enrollment>& list, std::string_view hash,
                                                      std::int64_t nowSeconds) {
  std::vector<enrollment> keep;
  bool matched = false;
  for (const auto& e : list) {
    if (e.Expires <= nowSeconds) continue;
    // Constant-time: the time taken does not tell where the hashes differ.
    if (!matched && e.TokenSHA256.size() == hash.size() &&
        CRYPTO_memcmp(e.TokenSHA256.data(), hash.data(), hash.size()) == 0) {
      matched = true;
      continue;
    }
    keep.push_back(e);
  }
  if (!matched) return std::nullopt;
  return keep;
}

Result<createdEnrollment> createEnrollment(const config& cfg, std::chrono::nanoseconds ttl, systemTime now) {
  if (ttl < minEnrollmentLifetime || ttl > maxEnrollmentLifetime)
    return fail("enrollment code lifetime must be between 1m and 168h");
  auto secret = makeToken();
  if (!secret) return std::unexpected(secret.error());

  std::string path = enrollmentPath(cfg);
  if (auto r = makeDirectories(directoryOf(path)); !r) return std::unexpected(r.error());
  auto lock = lockEnrollments(enrollmentLockPath(cfg));
  if (!lock) return std::unexpected(lock.error());

  auto list = readEnrollments(path);
  if (!list) return std::unexpected(list.error());
  systemTime expires = now + std::chrono::duration_cast<systemTime::duration>(ttl);
  auto next = withEnrollment(std::move(*list), enrollment{hashToken(*secret), unixSeconds(expires)}, unixSeconds(now));
  if (auto r = writeEnrollments(path, next); !r) return std::unexpected(r.error());
  return createdEnrollment{std::move(*secret), expires};
}

bool enroller::redeem(const config& cfg, std::string_view presented, systemTime now) {
  std::lock_guard held(mu);
  if (presented.empty()) return false;
  std::string path = enrollmentPath(cfg);
  std::string hash = hashToken(presented);
  std::int64_t nowSeconds = unixSeconds(now);

  // A look without the file lock first: a wrong secret (the common case, and anyone may send
  // one) neither waits for nor holds up the administration tool, and creates no file.
  auto seen = readEnrollments(path);
  if (!seen || !withoutRedeemed(*seen, hash, nowSeconds)) return false;

  auto lock = lockEnrollments(enrollmentLockPath(cfg));
  if (!lock) return false;
  auto list = readEnrollments(path);
  if (!list) return false;
  auto keep = withoutRedeemed(*list, hash, nowSeconds);
  if (!keep) return false;
  return writeEnrollments(path, *keep).has_value();
}

bool enrollLimiter::allow(steadyClock::time_point now) {
  std::lock_guard held(mu);
  if (last == steadyClock::time_point{}) {
    tokens = capacity;
    last = now;
  }
  double elapsed = std::chrono::duration<double>(now - last).count();
  if (elapsed > 0) {
    tokens = std::min(capacity, tokens + elapsed);
    last = now;
  }
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

namespace {

struct enrollState {
  config cfg;
  enrollLimiter limiter;
  enroller store;
};

constexpr std::chrono::milliseconds failurePause{300};

// The secret after an exact "Bearer " prefix, or nothing.
std::optional<std::string> bearerSecret(const request& r) {
  auto value = r.header.get("Authorization");
  if (!value) return std::nullopt;
  std::string_view v = trimSpace(*value);
  constexpr std::string_view prefix = "Bearer ";
  if (!v.starts_with(prefix)) return std::nullopt;
  return std::string(trimSpace(v.substr(prefix.size())));
}

}  // namespace

handlerFn enrollHandler(const config& cfg) {
  auto state = std::make_shared<enrollState>();
  state->cfg = cfg;
  return [state](request& r, response& w) -> awaitable<void> {
    if (r.method != "POST") {
      plainError(w, 405, "method not allowed");
      co_return;
    }
    const config& cfg = state->cfg;
    if (!cfg.TLS || cfg.Fingerprint.empty()) {
      plainError(w, 403, "enrollment requires HTTPS");
      co_return;
    }
    w.header.set("Cache-Control", "no-store");
    if (!state->limiter.allow(steadyClock::now())) {
      w.header.set("Retry-After", "1");
      plainError(w, 429, "too many enrollment attempts");
      co_return;
    }
    // Named locals only around the co_await: GCC 12 mishandles temporaries with destructors
    // in a co_await operand (they are destroyed twice).
    std::optional<std::string> secret = bearerSecret(r);
    bool redeemed = false;
    if (secret) {
      // The enroller's lock and the file I/O stay on the blocking pool, never across a co_await here.
      auto attempt = [state, presented = *secret] {
        return state->store.redeem(state->cfg, presented, std::chrono::system_clock::now());
      };
      redeemed = co_await offload(std::move(attempt));
    }
    if (redeemed) {
      jsonWriter j;
      j.beginObject();
      j.member("certificate_sha256", cfg.Fingerprint);
      j.member("token", cfg.Token);
      j.endObject();
      w.status = 200;
      w.header.set("Content-Type", "application/json");
      w.header.set("Cache-Control", "no-store");
      w.body = j.take() + "\n";
      co_return;
    }
    // One answer for every cause, after the same pause, so none can be told apart.
    // Not bound to the request's context: a client that half-closes still waits.
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer pause(ex, failurePause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    plainError(w, 401, "unknown, expired or used enrollment code");
  };
}

}  // namespace tidewharf
