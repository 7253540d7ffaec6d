#pragma once
// The one error type: a message already in "prefix: cause" form, plus a kind for the
// few places where a caller must decide on the cause.
#include <boost/system/error_code.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace tidewharf {

enum class errorKind { other, notFound, permission, cancelled, timedOut };

struct Error {
  std::string message;
  errorKind kind = errorKind::other;
  int code = 0;  // errno when the error came from a system call, else 0
};

template <class T = void>
using Result = std::expected<T, Error>;

// An error with the given text.
std::unexpected<Error> fail(std::string message, errorKind kind = errorKind::other);

// "prefix: cause", keeping the cause's kind and code (Go's %w).
Error wrap(std::string_view prefix, const Error& cause);

// An error from errno: "prefix: reason" where the reason is the lower-case system text
// ("no such file or directory"); the kind follows the errno.
Error systemError(std::string_view prefix, int err);

// The lower-case system text for errno, as Go prints it ("permission denied").
std::string errnoText(int err);

// An I/O completion's error as Go words it: "EOF", "unexpected EOF", the system text.
std::string ioErrorText(const boost::system::error_code& ec);
// Its kind: cancelled for an aborted operation, timedOut, notFound, permission, else other.
errorKind ioErrorKind(const boost::system::error_code& ec);
// "prefix: " and its text, with its kind.
Error ioError(std::string_view prefix, const boost::system::error_code& ec);

}  // namespace tidewharf
