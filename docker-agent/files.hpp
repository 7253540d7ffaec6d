#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"

namespace tidewharf {

// An open file descriptor with one owner, closed once: when the owner goes, by reset(), or by
// close() where the caller wants close's error.
class uniqueFd {
 public:
  uniqueFd() = default;
  explicit uniqueFd(int fd) : fd_(fd) {}
  uniqueFd(uniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  uniqueFd& operator=(uniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  uniqueFd(const uniqueFd&) = delete;
  uniqueFd& operator=(const uniqueFd&) = delete;
  ~uniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds fd.
  void reset(int fd = -1);
  // Closes the descriptor: 0, or the errno of a failed close (-1 when none was held).
  int close();

 private:
  int fd_ = -1;
};

// The user and group a file is handed to.
struct fileOwner {
  uid_t uid;
  gid_t gid;
};

// Replaces path so that readers see the old content or the complete new one: a temporary
// ".tidewharf-agent-*" file in the same directory, written, flushed and renamed over path.
// Missing directories are created 0750. The temporary file never outlives a failure.
// With an owner, the temporary file is given to it through its descriptor before the rename,
// so no name that someone else may replace is ever followed for the change of owner.
Result<void> atomicWrite(const std::string& path, std::string_view bytes, mode_t mode,
                         std::optional<fileOwner> owner = std::nullopt);

// Creates dir and its missing parents with mode 0750 (subject to the umask); existing
// directories are left as they are.
Result<void> makeDirectories(const std::string& dir);

// The directory part of a path, "." for a bare name (Go's filepath.Dir, cleaned).
std::string directoryOf(std::string_view path);

// Lexically cleaned path (Go's filepath.Clean).
std::string cleanPath(std::string_view path);

// Reads an open descriptor to its end and closes it. More than limit bytes is an error
// "NAME: file too large" with code EFBIG.
Result<std::string> readAll(uniqueFd fd, const std::string& name, std::size_t limit);

// Whether the last component of a path may be a symbolic link.
enum class linkPolicy { follow, refuse };

// Opens a regular file for reading without ever blocking in the open (a FIFO or a device at
// the path cannot stall the caller): anything else is refused with "open PATH: not a regular
// file" (code EISDIR for a directory, else EINVAL), a symbolic link under linkPolicy::refuse
// with "open PATH: symbolic link not followed" (code ELOOP). A missing file is an error of
// kind notFound.
Result<uniqueFd> openRegular(const std::string& path, linkPolicy links = linkPolicy::follow);

// Reads a whole regular file opened with openRegular. limit caps the bytes read (more than
// limit bytes is an error "PATH: file too large").
Result<std::string> readFile(const std::string& path, std::size_t limit = 16u << 20,
                             linkPolicy links = linkPolicy::follow);

}  // namespace tidewharf
