/*
 * Registers command-line flags bound to variables of the caller, parses an argument list into
 * them, and prints their defaults; quoting and duration text support its messages. Registration
 * stores a pointer to the variable together with a copy of its current value, so defaults must be
 * set before registering and the variables must outlive parsing. Parsing writes through the
 * pointers while the help listing reads only the copies, and therefore still shows the defaults
 * after a parse.
 */
#include "flags.hpp"

#include "text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tidewharf {

namespace {

constexpr char lowerHex[] = "0123456789abcdef";

// Code points that are not printable: every assigned character of the categories Cc, Cf, Cs,
// Co, Zs (except the ASCII space), Zl and Zp as of Unicode 15, the noncharacters, and the
// large wholly unassigned areas (planes 4-13, most of plane 14). Unassigned code points
// scattered inside the other blocks count as printable: an approximation that keeps this a
// short table instead of the full category database.
constexpr std::array<std::pair<char32_t, char32_t>, 31> nonPrintable{{
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0x40000, 0xDFFFF}, {0xE0000, 0xE00FF}, {0xE01F0, 0xEFFFF},
    {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD}, {0x10FFFE, 0x10FFFF},
}};

// A binary search over nonPrintable, which must stay sorted by start and free of overlaps. The
// upper bound is the first range starting after r, so the range before it is the one candidate.
// U+00AD lands in {0x00AD, 0x00AD} and is not printable; U+00AE finds the same range, lies past
// its end and is printable.
bool printable(char32_t r) {
  if (r >= 0x20 && r < 0x7F) return true;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  auto it = std::upper_bound(nonPrintable.begin(), nonPrintable.end(), r,
                             [](char32_t v, const auto& range) { return v < range.first; });
  // Guards the decrement below; it cannot fire while the table's first range starts at 0.
  if (it == nonPrintable.begin()) return true;
  --it;
  return r > it->second;
}

// Writes exactly the given number of digits, highest first, padded with zeros; bits above them are
// dropped. The value 0xA0 with 4 digits gives "00a0".
void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += lowerHex[(v >> (4 * i)) & 0xF];
}

}  // namespace

std::string quoteGo(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    auto [r, width] = decodeRune(text);
    // A width of zero marks a byte that does not decode. One byte is escaped and decoding resumes
    // at the next, so the loop advances on bad input too.
    if (width == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    text.remove_prefix(width);
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (printable(r)) {
      appendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          appendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, r, 4);
        } else {
          out += "\\U";
          appendHex(out, r, 8);
        }
    }
  }
  out += '"';
  return out;
}

// ---- durations ----

namespace {

constexpr std::uint64_t nsPerSecond = 1'000'000'000;
constexpr std::uint64_t limit63 = std::uint64_t{1} << 63;

// The fraction of v / 10^prec as ".ddd" without trailing zeros (nothing when it is zero),
// prepended to buf; returns v / 10^prec.
std::uint64_t prependFraction(std::string& buf, std::uint64_t v, int prec) {
  // Digits come out lowest first, so each is inserted at the front, and zeros are skipped until
  // the first nonzero digit. With v = 1500000000 and prec 9, eight zeros are dropped, ".5" is
  // prepended and 1 is returned.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char d = static_cast<char>('0' + v % 10);
    print = print || d != '0';
    if (print) digits.insert(digits.begin(), d);
    v /= 10;
  }
  if (print) buf.insert(0, "." + digits);
  return v;
}

void prependInt(std::string& buf, std::uint64_t v) { buf.insert(0, std::to_string(v)); }

}  // namespace

// Builds the text from right to left, prepending each larger part. 90.5 s first yields ".5s" with
// 90 left, then "30.5s", then "1m30.5s". Once a larger unit appears the smaller ones are kept even
// at zero, so 3600 s gives "1h0m0s".
std::string formatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  bool negative = n < 0;
  // Two's complement negation keeps INT64_MIN right.
  std::uint64_t u = negative ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  std::string buf;
  if (u < nsPerSecond) {
    if (u == 0) return "0s";
    int prec;
    // Below one second the unit is chosen so that the whole part is at least 1: 1500 ns uses prec
    // 3 and prints as 1.5 microseconds.
    if (u < 1'000) {
      prec = 0, buf = "ns";
    } else if (u < 1'000'000) {
      prec = 3, buf = "\u00b5s";
    } else {
      prec = 6, buf = "ms";
    }
    u = prependFraction(buf, u, prec);
    prependInt(buf, u);
  } else {
    buf = "s";
    u = prependFraction(buf, u, 9);
    prependInt(buf, u % 60);
    u /= 60;
    if (u > 0) {
      buf.insert(0, "m");
      prependInt(buf, u % 60);
      u /= 60;
      if (u > 0) {
        buf.insert(0, "h");
        prependInt(buf, u);
      }
    }
  }
  if (negative) buf.insert(0, "-");
  return buf;
}

// Sums a run of number and unit pairs, such as "1h30m", as an unsigned magnitude. That magnitude
// may reach 2^63, one more than the largest positive result, because the negative range extends
// that far; the sign is applied at the end.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, and since the sign is already gone, "-0" and
  // "+0" pass too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return std::nullopt;
    // Whole part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checked before multiplying: v is then at most 2^63 / 10, so v * 10 + 9 still fits in 64
      // bits and the check after it sees a true value.
      if (v > limit63 / 10) return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > limit63) return std::nullopt;
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what fits are ignored.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Digits beyond the precision are still consumed, or they would be taken for the start of
        // the unit.
        if (overflow) continue;
        if (f > (limit63 - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > limit63) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // At least one digit is needed on either side of the point: "1.s" and ".5s" pass, ".s" does
    // not.
    if (!pre && !post) return std::nullopt;
    // Unit: everything up to the next number.
    std::size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || isDigit(s[k]))) ++k;
    // A number without a unit is refused, also at the end, so "1h30" fails.
    if (k == 0) return std::nullopt;
    std::string_view unitText = s.substr(0, k);
    s.remove_prefix(k);
    std::uint64_t unit;
    if (unitText == "ns") {
      unit = 1;
    } else if (unitText == "us" || unitText == "\u00b5s" || unitText == "\u03bcs") {
      unit = 1'000;
    } else if (unitText == "ms") {
      unit = 1'000'000;
    } else if (unitText == "s") {
      unit = nsPerSecond;
    } else if (unitText == "m") {
      unit = 60 * nsPerSecond;
    } else if (unitText == "h") {
      unit = 3600 * nsPerSecond;
    } else {
      return std::nullopt;
    }
    // Dividing the limit avoids an overflow in the multiplication that follows.
    if (v > limit63 / unit) return std::nullopt;
    v *= unit;
    if (f > 0) {
      // f / scale is the fraction of one unit, and the cast drops anything below a nanosecond. For
      // "1.5s", f is 5 and scale is 10, which adds 500000000 to the 1000000000 of the whole part.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > limit63) return std::nullopt;
    }
    total += v;
    if (total > limit63) return std::nullopt;
  }
  // Negating in unsigned arithmetic lets a magnitude of 2^63 become INT64_MIN; the same magnitude
  // without a minus sign is refused below.
  if (negative) return std::chrono::nanoseconds(static_cast<std::int64_t>(~total + 1));
  if (total > limit63 - 1) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

// ---- flag set ----

void flagSet::add(std::string name, target where, std::string help) {
  // The copy has the type the pointer refers to, and printDefaults later tells the flag's kind
  // from it. The pointer is dereferenced here, so it must not be null.
  value current = std::visit([](auto* p) -> value { return *p; }, where);
  flags_.push_back(flag{std::move(name), where, std::move(help), std::move(current)});
}

void flagSet::stringFlag(std::string name, std::string* t, std::string help) { add(std::move(name), t, std::move(help)); }
void flagSet::boolFlag(std::string name, bool* t, std::string help) { add(std::move(name), t, std::move(help)); }
void flagSet::durationFlag(std::string name, std::chrono::nanoseconds* t, std::string help) {
  add(std::move(name), t, std::move(help));
}

// Names are not checked for duplicates on registration; the one registered first is found.
flagSet::flag* flagSet::find(std::string_view name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

// Values are stored as they are met, so an error or a help request leaves the flags before it
// already set. The remaining arguments are filled in only on success and are empty otherwise.
Result<flagSet::parseResult> flagSet::parse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  rest_.clear();
  while (i < args.size()) {
    const std::string& arg = args[i];
    // The first argument that is not a flag ends the parse and stays in the remaining ones; a lone
    // "-" counts as such.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;
    bool hasValue = false;
    std::string text;
    // Splits at the first "=", so "-a=b=c" gives the name a and the value "b=c". The value is
    // copied before the name is cut.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      text = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    flag* f = find(name);
    if (f == nullptr) {
      // Tested only after the lookup, so a registered flag called help or h takes precedence.
      if (name == "help" || name == "h") return parseResult::help;
      return fail("flag provided but not defined: -" + name);
    }
    if (auto* b = std::get_if<bool*>(&f->where)) {
      // A boolean never takes the next argument as its value: "-x false" sets x to true and
      // parsing then stops at "false". Turning one off needs "-x=false".
      if (!hasValue) {
        **b = true;
        continue;
      }
      auto parsed = parseBool(text);
      if (!parsed) return fail("invalid boolean value " + quoteGo(text) + " for -" + name + ": parse error");
      **b = *parsed;
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like, even one beginning with a dash.
      text = args[i++];
    }
    if (auto* s = std::get_if<std::string*>(&f->where)) {
      **s = text;
    } else if (auto* d = std::get_if<std::chrono::nanoseconds*>(&f->where)) {
      auto parsed = parseDuration(text);
      if (!parsed) return fail("invalid value " + quoteGo(text) + " for flag -" + name + ": parse error");
      **d = *parsed;
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return parseResult::done;
}

void flagSet::printDefaults(std::ostream& w) const {
  // Sorting pointers leaves the registration order, on which find depends, untouched.
  std::vector<const flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const flag* a, const flag* b) { return a->name < b->name; });
  for (const flag* f : sorted) {
    std::string line = "  -" + f->name;
    std::string tail;
    if (auto* s = std::get_if<std::string>(&f->defaultValue)) {
      line += " string";
      if (!s->empty()) tail = " (default " + quoteGo(*s) + ")";
    } else if (auto* d = std::get_if<std::chrono::nanoseconds>(&f->defaultValue)) {
      line += " duration";
      if (d->count() != 0) tail = " (default " + formatDuration(*d) + ")";
    } else if (std::get<bool>(f->defaultValue)) {
      tail = " (default true)";
    }
    w << line << "\n    \t" << f->help << tail << "\n";
  }
}

}  // namespace tidewharf
