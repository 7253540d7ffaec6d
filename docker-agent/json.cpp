/*
 * Writes JSON piece by piece into a string and reads parsed JSON values into typed variables with
 * checks on kind and range. The writer keeps a stack with one entry per open container and a flag
 * for a key awaiting its value; every key and value passes through beforeValue, which places
 * commas and line breaks from that state. On the reading side, input goes through a streaming
 * parser under a byte budget, and the readJson overloads then convert the result, leaving the
 * target unchanged on an error.
 */
#include "json.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>

#include <charconv>
#include <cmath>
#include <limits>

#include "text.hpp"

namespace tidewharf {

namespace json = boost::json;

// ---- writer ----

void jsonWriter::newline() {
  // Indents by two spaces per open container, so callers must update the stack before calling it.
  out_.push_back('\n');
  out_.append(hasItems_.size() * 2, ' ');
}

void jsonWriter::beforeValue() {
  // A value after its key needs no separator, as the key has already placed it. In {"a":1,"b":2}
  // key a marks the object as having items, 1 only clears the flag, and key b adds the comma.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (hasItems_.empty()) return;
  if (hasItems_.back()) out_.push_back(',');
  hasItems_.back() = true;
  if (indent_) newline();
}

// Swapping avoids a copy when the destination is empty. The container stack is left alone, so a
// document can be taken in pieces while it is still being written.
void jsonWriter::takeInto(std::string& out) {
  if (out.empty()) {
    out.swap(out_);
  } else {
    out += out_;
  }
  out_.clear();
}

void jsonWriter::key(std::string_view k) {
  beforeValue();
  appendJsonString(out_, k);
  out_.push_back(':');
  if (indent_) out_.push_back(' ');
  afterKey_ = true;
}

void jsonWriter::beginObject() {
  beforeValue();
  out_.push_back('{');
  hasItems_.push_back(false);
}

void jsonWriter::endObject() {
  // The entry is popped before the line break so that the closing brace lines up with the parent's
  // level; an empty object stays "{}". It needs a matching beginObject, since the stack must not
  // be empty here.
  bool items = hasItems_.back();
  hasItems_.pop_back();
  if (indent_ && items) newline();
  out_.push_back('}');
}

void jsonWriter::beginArray() {
  beforeValue();
  out_.push_back('[');
  hasItems_.push_back(false);
}

void jsonWriter::endArray() {
  bool items = hasItems_.back();
  hasItems_.pop_back();
  if (indent_ && items) newline();
  out_.push_back(']');
}

void jsonWriter::string(std::string_view s) {
  beforeValue();
  appendJsonString(out_, s);
}

void jsonWriter::number(std::uint64_t v) {
  beforeValue();
  // Room for the longest 64-bit value, 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void jsonWriter::number(std::int64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void jsonWriter::number(double v) {
  beforeValue();
  out_ += formatJsonFloat(v);
}

void jsonWriter::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void jsonWriter::null() {
  beforeValue();
  out_ += "null";
}

std::string formatJsonFloat(double v) {
  if (!std::isfinite(v)) return "null";  // not representable in JSON; never produced by the agent
  char buf[64];
  double a = std::fabs(v);
  // Plain decimals are used from 1e-6 up to but not including 1e21, and for zero; other magnitudes
  // take the exponent form.
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  // to_chars writes at least two exponent digits (1e-07); JSON readers expect 1e-7.
  std::size_t e = s.find('e');
  // Drops one leading zero of the exponent, and only when another digit follows: "1e-07" becomes
  // "1e-7", while "1e+21" is unchanged.
  if (e != std::string::npos && e + 3 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
  return s;
}

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Most text needs no escape: copy such a run in one piece.
    std::size_t plain = i;
    while (plain < s.size()) {
      unsigned char b = static_cast<unsigned char>(s[plain]);
      // Bytes from 0x80 up also end the run, as they have to be decoded to find bad UTF-8 and the
      // two separators escaped below.
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') break;
      ++plain;
    }
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    auto [cp, n] = decodeRune(s.substr(i));
    // Each undecodable byte is replaced on its own, so the output stays valid UTF-8.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // JSON allows these two separators unescaped, but older JavaScript treats them as line ends
    // inside string literals.
    if (cp == 0x2028) {
      out += "\\u2028";
    } else if (cp == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

// ---- reading ----

namespace {

std::unexpected<Error> typeError(const json::value& v, std::string_view into) {
  return fail("json: cannot unmarshal " + std::string(json::to_string(v.kind())) + " into " + std::string(into));
}

// Accepts both integer kinds because Boost.JSON parses an integer as int64 when it fits and as
// uint64 only above that. Negative numbers and doubles are refused, even a whole one such as 1.0.
template <class U>
Result<void> readUnsigned(const json::value& v, U& out, std::string_view name) {
  std::uint64_t value;
  if (v.is_uint64()) {
    value = v.get_uint64();
  } else if (v.is_int64() && v.get_int64() >= 0) {
    value = static_cast<std::uint64_t>(v.get_int64());
  } else {
    if (v.is_number()) return fail("json: cannot unmarshal number " + json::serialize(v) + " into " + std::string(name));
    return typeError(v, name);
  }
  // Checked before the narrowing cast: 70000 into a uint16 is an error instead of 4464.
  if (value > std::numeric_limits<U>::max())
    return fail("json: cannot unmarshal number " + json::serialize(v) + " into " + std::string(name));
  out = static_cast<U>(value);
  return {};
}

}  // namespace

Result<void> readJson(const json::value& v, std::string& out) {
  if (!v.is_string()) return typeError(v, "string");
  out = replaceInvalidUtf8(v.get_string());
  return {};
}

Result<void> readJson(const json::value& v, bool& out) {
  if (!v.is_bool()) return typeError(v, "bool");
  out = v.get_bool();
  return {};
}

Result<void> readJson(const json::value& v, std::uint64_t& out) { return readUnsigned(v, out, "uint64"); }
Result<void> readJson(const json::value& v, std::uint32_t& out) { return readUnsigned(v, out, "uint32"); }
Result<void> readJson(const json::value& v, std::uint16_t& out) { return readUnsigned(v, out, "uint16"); }

Result<void> readJson(const json::value& v, std::int64_t& out) {
  // A parsed integer above the int64 range has the uint64 kind and falls through to the number
  // error.
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  if (v.is_number()) return fail("json: cannot unmarshal number " + json::serialize(v) + " into int64");
  return typeError(v, "int64");
}

Result<void> readJson(const json::value& v, double& out) {
  if (!v.is_number()) return typeError(v, "float64");
  out = v.to_number<double>();
  return {};
}

bool jsonFields::matches(std::string_view name) const {
  return exact_ ? key_ == name : equalFold(key_, name);
}

json::parse_options engineParseOptions() {
  json::parse_options opts;
  // Bounds the nesting, so deeply nested input fails to parse.
  opts.max_depth = 64;
  // Engines may send strings that are not UTF-8; they are kept and each bad byte is read as
  // U+FFFD (replaceInvalidUtf8).
  opts.allow_invalid_utf8 = true;
  return opts;
}

struct firstValueParser::impl {
  impl(std::size_t l, json::storage_ptr sp) : parser(json::storage_ptr(), engineParseOptions()), budget{l} {
    // The storage is handed over by reset, so it serves the parsed value while the parser's own
    // temporary memory uses the default one.
    parser.reset(std::move(sp));
  }
  json::stream_parser parser;
  jsonBudget budget;
};

firstValueParser::firstValueParser(std::size_t limit) : impl_(new impl(limit, {})) {}
firstValueParser::firstValueParser(std::size_t limit, json::storage_ptr sp) : impl_(new impl(limit, std::move(sp))) {}
firstValueParser::~firstValueParser() { delete impl_; }

Result<bool> firstValueParser::feed(std::string_view bytes) {
  auto& p = impl_->parser;
  // The budget drives the parser through these callbacks. write_some stops at the end of the first
  // complete value, where write would report the bytes after it as an error.
  return impl_->budget.feed(
      bytes, [&](const char* data, std::size_t size, boost::system::error_code& ec) { return p.write_some(data, size, ec); },
      [&] { return p.done(); });
}

Result<json::value> firstValueParser::finish() {
  auto& p = impl_->parser;
  auto ended = impl_->budget.finish([&](boost::system::error_code& ec) { p.finish(ec); }, [&] { return p.done(); });
  if (!ended) return std::unexpected(ended.error());
  // Reached only after a successful finish, because release needs a complete value.
  return p.release();
}

Result<json::value> parseFirstValue(std::string_view text, std::size_t limit) {
  firstValueParser p(limit);
  auto fed = p.feed(text);
  if (!fed) return std::unexpected(fed.error());
  return p.finish();
}

}  // namespace tidewharf
