#pragma once
// Helpers shared by the fuzz targets.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tidewharf::fuzzing {

inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A private directory for targets whose code under test reads files; removed at exit.
inline const std::string& scratchDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/tw-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    std::string d = tmpl;
    static std::string removeCommand = "rm -rf '" + d + "'";
    std::atexit([] { (void)std::system(removeCommand.c_str()); });
    return d;
  }();
  return dir;
}

inline std::string writeScratch(const std::string& name, std::string_view content) {
  std::string path = scratchDir() + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (!content.empty() && std::fwrite(content.data(), 1, content.size(), f) != content.size()) std::abort();
  std::fclose(f);
  return path;
}

// Splits at the record separator byte (0x1e) into exactly n parts; missing parts repeat the
// whole input so that a plain fixture file feeds every parser.
inline std::vector<std::string_view> split(std::string_view in, std::size_t n) {
  std::vector<std::string_view> parts;
  std::string_view rest = in;
  while (parts.size() + 1 < n) {
    auto at = rest.find('\x1e');
    if (at == std::string_view::npos) break;
    parts.push_back(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  if (parts.empty()) return std::vector<std::string_view>(n, in);
  parts.push_back(rest);
  while (parts.size() < n) parts.push_back(in);
  return parts;
}

// Fails loudly: a broken property is a finding just like a crash.
#define TW_FUZZ_CHECK(cond)                                                             \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "fuzz: property failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

// How deep the inputs of a target got: the answers by status, printed at exit as
// "fuzz: TARGET: A of N inputs WHAT; statuses S:n ...".
struct reach {
  std::uint64_t inputs = 0, answered = 0;
  std::map<int, std::uint64_t> statuses;
  static reach& get(const char* target, const char* what) {
    static reach r;
    static const char* name = target;
    static const char* answeredText = what;
    static bool once = (std::atexit([] {
                          std::string text = std::string("fuzz: ") + name + ": " + std::to_string(r.answered) + " of " +
                                             std::to_string(r.inputs) + " inputs " + answeredText + "; statuses";
                          for (const auto& [status, n] : r.statuses)
                            text += " " + std::to_string(status) + ":" + std::to_string(n);
                          std::printf("%s\n", text.c_str());
                        }),
                        true);
    (void)once;
    return r;
  }
};

}  // namespace tidewharf::fuzzing
