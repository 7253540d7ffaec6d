#pragma once
// A command-line flag parser with Go's flag package syntax and messages, and the text forms
// it needs: %q quoting and durations.
#include <chrono>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"

namespace tidewharf {

// Go's %q: double quotes, backslash escapes for quotes, controls, non-printables and
// invalid UTF-8 bytes; printable Unicode stays as it is.
std::string quoteGo(std::string_view text);

// "15m0s", "1m30s", "1.5s", "2ms", "0s".
std::string formatDuration(std::chrono::nanoseconds d);
// "1h30m", "1.5s", "-2ms", "0"; nullopt for a bad text or an overflow.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);

// The boolean forms: 1 t T TRUE true True / 0 f F FALSE false False. Inline so that the
// settings code can share it without linking the parser.
inline std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == f) return false;
  return std::nullopt;
}

class flagSet {
 public:
  enum class parseResult { done, help };

  void stringFlag(std::string name, std::string* target, std::string help);
  void boolFlag(std::string name, bool* target, std::string help);
  void durationFlag(std::string name, std::chrono::nanoseconds* target, std::string help);

  // Parses args; on success the arguments after the flags are in remaining(). help means
  // -h/-help was given. The targets' values before parsing are the defaults.
  Result<parseResult> parse(const std::vector<std::string>& args);
  const std::vector<std::string>& remaining() const { return rest_; }

  // One entry per flag sorted by name, with the defaults that differ from the zero value.
  void printDefaults(std::ostream& w) const;

 private:
  using target = std::variant<std::string*, bool*, std::chrono::nanoseconds*>;
  using value = std::variant<std::string, bool, std::chrono::nanoseconds>;
  struct flag {
    std::string name;
    target where;
    std::string help;
    value defaultValue;
  };
  flag* find(std::string_view name);
  void add(std::string name, target where, std::string help);

  std::vector<flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace tidewharf
