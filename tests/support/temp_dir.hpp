#pragma once
// A fresh directory under the system's temporary directory, removed with everything in it
// when the object goes.
#include <filesystem>
#include <string>
#include <string_view>

namespace tidewharf::testing {

class tempDir {
 public:
  // prefix names the directory ("<prefix>-XXXXXX") so that a leftover shows whose it was.
  explicit tempDir(std::string_view prefix = "tw-test");
  ~tempDir();
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of name inside the directory.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  // Writes content to name inside the directory; returns its path.
  std::string write(const std::string& name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace tidewharf::testing
