// provision-code: a one-time code (stored as a hash in the enrollment file) or, with --static,
// a reusable code that carries the token.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "main.hpp"
#include "provisioning.hpp"

namespace tidewharf {

namespace {

// RFC 3339 in the local zone, whole seconds: "2026-12-14T18:11:19+01:00", or "...Z" in UTC.
std::string localRFC3339(std::chrono::system_clock::time_point t) {
  time_t secs = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  struct tm local {};
  if (::localtime_r(&secs, &local) == nullptr) return {};
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(text, n);
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  offset = std::labs(offset) / 60;
  std::snprintf(text, sizeof text, "%c%02ld:%02ld", sign, offset / 60, offset % 60);
  return out + text;
}

}  // namespace

Result<void> commandProvisionCode(const config& cfg, const invocation& inv, std::ostream& out, std::ostream& err) {
  if (inv.staticCode) {
    auto code = provisionCode(cfg, inv.endpointHost);
    if (!code) return std::unexpected(code.error());
    out << *code << "\n";
    return {};
  }
  auto code = enrollmentCode(cfg, inv.endpointHost, inv.ttl, std::chrono::system_clock::now());
  if (!code) return std::unexpected(code.error());
  out << code->code << "\n";
  out.flush();
  err << "One-time code, valid until " << localRFC3339(code->expires)
      << ". The agent service must be running to redeem it.\n";
  return {};
}

}  // namespace tidewharf
