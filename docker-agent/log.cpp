/*
 * Builds the whole line in memory first, then sends it to standard error with write(2), so no
 * buffered text waits for a flush at exit.
 */
#include "log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace tidewharf {

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(message);
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t w = ::write(STDERR_FILENO, rest.data(), rest.size());
    // An interrupted write is retried; another failure drops the rest silently.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(w));
  }
}

}  // namespace tidewharf
