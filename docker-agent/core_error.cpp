/*
 * Builds the Error values, giving errno codes a kind that callers can branch on and a readable
 * text that starts in lower case to follow a prefix.
 */
#include "error.hpp"

#include <cerrno>
#include <cstring>

namespace tidewharf {

std::unexpected<Error> fail(std::string message, errorKind kind) {
  return std::unexpected(Error{std::move(message), kind, 0});
}

Error wrap(std::string_view prefix, const Error& cause) {
  Error e = cause;
  e.message = std::string(prefix) + ": " + cause.message;
  return e;
}

std::string errnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns a pointer that need not be buf, so the returned text is what gets
  // copied.
  std::string text = strerror_r(err, buf, sizeof buf);
  // "Permission denied" becomes "permission denied", while a word starting with two capitals, such
  // as an acronym, stays.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z')))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error systemError(std::string_view prefix, int err) {
  errorKind kind = errorKind::other;
  switch (err) {
    case ENOENT: kind = errorKind::notFound; break;
    case EACCES:
    case EPERM: kind = errorKind::permission; break;
    case ETIMEDOUT: kind = errorKind::timedOut; break;
    case ECANCELED: kind = errorKind::cancelled; break;
    default: break;
  }
  std::string msg(prefix);
  if (!msg.empty()) msg += ": ";
  msg += errnoText(err);
  return Error{std::move(msg), kind, err};
}

}  // namespace tidewharf
