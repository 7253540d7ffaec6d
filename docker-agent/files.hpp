#pragma once
#include <sys/types.h>

#include <string>
#include <string_view>

#include "error.hpp"

namespace tidewharf {

// Replaces path so that readers see the old content or the complete new one: a temporary
// ".tidewharf-agent-*" file in the same directory, written, flushed and renamed over path.
// Missing directories are created 0750. The temporary file never outlives a failure.
Result<void> atomicWrite(const std::string& path, std::string_view bytes, mode_t mode);

// Creates dir and its missing parents with mode 0750 (subject to the umask); existing
// directories are left as they are.
Result<void> makeDirectories(const std::string& dir);

// The directory part of a path, "." for a bare name (Go's filepath.Dir, cleaned).
std::string directoryOf(std::string_view path);

// Lexically cleaned path (Go's filepath.Clean).
std::string cleanPath(std::string_view path);

// Reads an open descriptor to its end and closes it. More than limit bytes is an error
// "NAME: file too large" with code EFBIG.
Result<std::string> readAll(int fd, const std::string& name, std::size_t limit);

// Reads a whole file; a missing file is an error of kind notFound. limit caps the bytes read
// (more than limit bytes is an error "PATH: file too large").
Result<std::string> readFile(const std::string& path, std::size_t limit = 16u << 20);

}  // namespace tidewharf
