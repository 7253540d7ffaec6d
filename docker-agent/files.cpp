/*
 * Provides path handling and whole-file reads and writes over POSIX calls. atomicWrite creates the
 * parent directories, fills a temporary file next to the target and renames it over the path, so a
 * reader opening the path finds the old content or the new, not a part. readFile opens through
 * openRegular, which checks the file type, and passes the descriptor to readAll, which enforces
 * the size limit.
 */
#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tidewharf {

// Works on the text alone, so symbolic links are not considered. "/a/./b//../c" gives "/a/c".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the part before it. With none left it is dropped under "/", so "/../a" gives
      // "/a", but kept in a relative path, so "../../a" stays.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string directoryOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes "/file" yield "/"; an empty prefix would come out as ".".
  return cleanPath(path.substr(0, slash + 1));
}

// mkdir -p with mode 0750 for the directories it creates.
Result<void> makeDirectories(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(systemError("mkdir " + dir, ENOTDIR));
  }
  std::string parent = directoryOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto r = makeDirectories(parent); !r) return r;
  }
  // Another process may create the directory after the stat above, so EEXIST counts as success.
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
    return std::unexpected(systemError("mkdir " + dir, errno));
  }
  return {};
}

namespace {

Result<void> writeAll(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("write " + name, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

void uniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int uniqueFd::close() {
  if (fd_ < 0) return -1;
  // fd_ is cleared before the result is known, so a failed close is not repeated on a number the
  // system may have reused.
  int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

Result<void> atomicWrite(const std::string& path, std::string_view bytes, mode_t mode,
                         std::optional<fileOwner> owner) {
  std::string dir = directoryOf(path);
  if (auto r = makeDirectories(dir); !r) return r;

  // The temporary file shares the target's directory because rename cannot cross file systems.
  // mkostemp replaces the X's in place, so temp then holds the real name.
  std::string temp = (dir == "/" ? std::string("/") : dir + "/") + ".tidewharf-agent-XXXXXX";
  uniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));  // exclusive, read-write, 0600
  if (!fd) return std::unexpected(systemError("open " + temp, errno));

  auto fail = [&](Error e) -> Result<void> {
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(std::move(e));
  };
  if (owner) {
    while (::fchown(fd.get(), owner->uid, owner->gid) != 0) {
      if (errno != EINTR) return fail(systemError("chown " + temp, errno));
    }
  }
  // After the change of owner, which may clear set-id bits.
  if (::fchmod(fd.get(), mode) != 0) return fail(systemError("chmod " + temp, errno));
  if (auto r = writeAll(fd.get(), bytes, temp); !r) return fail(r.error());
  // Flushed before the rename, so that a crash does not leave the path naming a file whose data
  // never reached the disk.
  if (::fsync(fd.get()) != 0) return fail(systemError("sync " + temp, errno));
  if (int err = fd.close(); err != 0) return fail(systemError("close " + temp, err));
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(systemError("rename " + temp + " " + path, errno));
  return {};
}

Result<std::string> readAll(uniqueFd fd, const std::string& name, std::size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("read " + name, errno));
    }
    if (n == 0) break;
    // A file of exactly limit bytes passes; one more is an error, not a cut. Counting what is read
    // also covers a file that grows meanwhile.
    if (out.size() + static_cast<std::size_t>(n) > limit)
      return std::unexpected(Error{name + ": file too large", errorKind::other, EFBIG});
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<uniqueFd> openRegular(const std::string& path, linkPolicy links) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the type
  // check then rejects.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (links == linkPolicy::refuse) flags |= O_NOFOLLOW;
  uniqueFd fd;
  do {
    fd.reset(::open(path.c_str(), flags));
  } while (!fd && errno == EINTR);
  if (!fd) {
    if (errno == ELOOP && links == linkPolicy::refuse)
      return std::unexpected(Error{"open " + path + ": symbolic link not followed", errorKind::other, ELOOP});
    return std::unexpected(systemError("open " + path, errno));
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the file checked is the one that will be read.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(systemError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) {  // the code tells a directory (EISDIR) from the rest (EINVAL)
    return std::unexpected(
        Error{"open " + path + ": not a regular file", errorKind::other, S_ISDIR(st.st_mode) ? EISDIR : EINVAL});
  }
  // Reads of a regular file never block anyway; the flag is cleared so that it does not
  // surprise a later user of the descriptor.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Result<std::string> readFile(const std::string& path, std::size_t limit, linkPolicy links) {
  auto fd = openRegular(path, links);
  if (!fd) return std::unexpected(fd.error());
  return readAll(std::move(*fd), path, limit);
}

}  // namespace tidewharf
