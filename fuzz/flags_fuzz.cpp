// The flag parser and the text forms it uses (durations, %q quoting).
#include <sstream>

#include "flags.hpp"
#include "fuzz_util.hpp"
#include "text.hpp"

using namespace tidewharf;

// Uses one input in two ways: cut at NUL bytes as a command line for the flag parser, and whole as
// text for durations, quoting and UTF-8. The text checks are mostly round trips, where a value
// printed or encoded again must match what was read.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzzing::bytes(data, size);

  std::vector<std::string> args;
  std::string_view rest = text;
  while (true) {
    // "a\0b" gives two arguments; an empty input gives one empty argument, because the last piece
    // is added before the loop ends.
    auto at = rest.find('\0');
    args.emplace_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  std::string env = "/etc/tidewharf/agent.env", host;
  bool json = false, staticCode = false;
  std::chrono::nanoseconds ttl = std::chrono::minutes(15);
  flagSet fs;
  fs.stringFlag("env-file", &env, "environment file");
  fs.stringFlag("host", &host, "endpoint host");
  fs.boolFlag("json", &json, "JSON output");
  fs.boolFlag("static", &staticCode, "reusable code");
  fs.durationFlag("ttl", &ttl, "lifetime");
  auto r = fs.parse(args);
  if (r) TW_FUZZ_CHECK(fs.remaining().size() <= args.size());
  std::ostringstream defaults;
  fs.printDefaults(defaults);

  // Durations: what formatDuration prints, parseDuration reads back to the same value.
  if (auto d = parseDuration(text)) {
    auto again = parseDuration(formatDuration(*d));
    TW_FUZZ_CHECK(again && *again == *d);
  }
  auto q = quoteGo(text);
  TW_FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  for (std::string_view s = text; !s.empty();) {
    auto [rune, n] = decodeRune(s);
    if (n == 0) {
      s.remove_prefix(1);
      continue;
    }
    std::string back;
    appendRune(back, rune);
    // Can demand the same bytes because decodeRune refuses overlong forms, leaving one encoding
    // per code point.
    TW_FUZZ_CHECK(back == s.substr(0, n));
    s.remove_prefix(n);
  }
  return 0;
}
