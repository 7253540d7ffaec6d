/*
 * Builds the Error values handed back through Result. An errno goes through systemError and a
 * Boost code through ioError; both pair a text with a kind, so callers can branch on the cause
 * without reading the message. wrap adds context in front and leaves kind and code alone.
 */
#include "error.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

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
  // GNU strerror_r may return a static string and leave buf untouched, so the returned pointer is
  // what gets copied.
  std::string text = strerror_r(err, buf, sizeof buf);
  // A text that opens with two capitals keeps its case; "No such file" becomes "no such file".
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

std::string ioErrorText(const boost::system::error_code& ec) {
  namespace http = boost::beast::http;
  if (ec == boost::asio::error::eof || ec == http::error::end_of_stream) return "EOF";
  if (ec == http::error::partial_message) return "unexpected EOF";
  // Only system-category values are errno numbers; resolver and TLS codes have their own numbering
  // and need their category's message.
  if (ec.category() == boost::system::system_category()) return errnoText(ec.value());
  return ec.message();
}

errorKind ioErrorKind(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) return errorKind::cancelled;
  if (ec == boost::asio::error::timed_out) return errorKind::timedOut;
  if (ec == boost::system::errc::no_such_file_or_directory) return errorKind::notFound;
  if (ec == boost::system::errc::permission_denied) return errorKind::permission;
  return errorKind::other;
}

Error ioError(std::string_view prefix, const boost::system::error_code& ec) {
  return Error{std::string(prefix) + ": " + ioErrorText(ec), ioErrorKind(ec), 0};
}

}  // namespace tidewharf
