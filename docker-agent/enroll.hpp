#pragma once
// One-time enrollments: the store of pending secrets (only their hashes, next to the key
// file), the rate limiter of the enrollment endpoint and the endpoint itself.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context.hpp"
#include "error.hpp"
#include "model.hpp"
#include "server.hpp"

namespace tidewharf {

using systemTime = std::chrono::system_clock::time_point;

// Where pending enrollments live: "enrollment.json" in the key file's directory.
std::string enrollmentPath(const config& cfg);

// The advisory lock file that serialises every read-modify-write of the enrollment file
// across processes (the administration tool and the server).
std::string enrollmentLockPath(const config& cfg);

// A missing file is an empty list; a link, a non-regular file, unreadable or undecodable
// content is an error that names the fault, not the content.
Result<std::vector<enrollment>> readEnrollments(const std::string& path);

// Replaces the file (compact JSON array, mode 0600); as root the new file belongs to the
// service account (when it exists) before it takes the name.
Result<void> writeEnrollments(const std::string& path, const std::vector<enrollment>& list);

// SHA-256 of the secret as 64 lower-case hex digits.
std::string hashToken(std::string_view secret);

// Whole Unix seconds of t, rounded down.
std::int64_t unixSeconds(systemTime t);

inline constexpr std::size_t maxEnrollments = 8;
// Eight entries take about a kilobyte; anything far beyond is not ours.
inline constexpr std::size_t maxEnrollmentFileSize = 64u << 10;
// How long the enrollment lock is waited for before "lock PATH: timed out".
inline constexpr std::chrono::seconds enrollmentLockWait{3};
inline constexpr std::chrono::nanoseconds minEnrollmentLifetime = std::chrono::minutes(1);
inline constexpr std::chrono::nanoseconds maxEnrollmentLifetime = std::chrono::hours(168);

struct createdEnrollment {
  std::string secret;
  systemTime expires;
};

// Stores the hash of a fresh secret valid for ttl from now, dropping expired entries and
// displacing the oldest so that at most 8 remain.
Result<createdEnrollment> createEnrollment(const config& cfg, std::chrono::nanoseconds ttl, systemTime now);

// The pure part of createEnrollment: live entries of list at now, at most 7 of the newest,
// then added.
std::vector<enrollment> withEnrollment(std::vector<enrollment> list, enrollment added, std::int64_t nowSeconds);

// The pure part of redeem: the list to keep when hash matches a live entry, else nothing.
std::optional<std::vector<enrollment>> withoutRedeemed(const std::vector<enrollment>& list, std::string_view hash,
                                                      std::int64_t nowSeconds);

// Serialises redemptions inside the server.
class enroller {
 public:
  // True when presented matched a live entry and its removal was stored; false on every
  // other outcome, failures included (the secret then stays valid).
  bool redeem(const config& cfg, std::string_view presented, systemTime now);

 private:
  std::mutex mu;
};

// Token bucket shared by all clients: a burst of 6 attempts, then one per second.
class enrollLimiter {
 public:
  static constexpr double capacity = 6;
  bool allow(steadyClock::time_point now);

 private:
  std::mutex mu;
  double tokens = 0;
  steadyClock::time_point last{};  // the zero time: never used
};

// The "/v1/enroll" handler: POST with "Authorization: Bearer SECRET" exchanges a one-time
// secret for the token and the certificate fingerprint, over TLS only. One limiter and one
// enroller are shared by every request of the returned handler.
handlerFn enrollHandler(const config& cfg);

}  // namespace tidewharf
