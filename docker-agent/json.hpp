#pragma once
// The agent's one JSON writer and one JSON reading layer.
//
// Writing: records describe themselves with a writeJson(jsonWriter&, const T&) overload that
// lists their members in order; whether a member is left out when empty is part of that
// description (member(..., omit::empty)), never decided at call sites.
//
// Reading: records describe themselves with readFields(jsonFields&, T&), naming each member once;
// names match exactly first, else without regard to ASCII case; unknown members are ignored,
// null leaves a field as it is, and the last of several matching members wins. Bytes that are
// not UTF-8 are accepted and read as U+FFFD.
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "text.hpp"

namespace tidewharf {

enum class omit { never, empty, nullWhenEmpty };

class jsonWriter {
 public:
  explicit jsonWriter(bool indent = false) : indent_(indent) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);

  void string(std::string_view s);
  void number(std::uint64_t v);
  void number(std::int64_t v);
  void number(double v);
  void boolean(bool v);
  void null();

  // Writes one member. omit::empty leaves it out when the value is empty (string, list, map)
  // or absent (optional); omit::nullWhenEmpty writes null for an empty list.
  template <class T>
  void member(std::string_view name, const T& value, omit rule = omit::never);

  const std::string& text() const { return out_; }
  std::string take() {
    std::string s = std::move(out_);
    out_.clear();
    return s;
  }
  // Moves what was written so far to the end of out; the writer goes on where it stopped (a
  // document written and sent in pieces).
  void takeInto(std::string& out);

 private:
  void beforeValue();
  void newline();
  bool indent_;
  std::string out_;
  std::vector<bool> hasItems_;  // one per open container
  bool afterKey_ = false;
};

// Appends s as a JSON string literal: short escapes, \u00XX for other controls, <, >, & and
// U+2028/U+2029 escaped, every invalid UTF-8 byte written as \ufffd.
void appendJsonString(std::string& out, std::string_view s);

// Go's float formatting for JSON: shortest round-trip form, plain for 1e-6 <= |x| < 1e21,
// else exponent form without a leading zero in the exponent (1e+21, 1e-7).
std::string formatJsonFloat(double v);

// Encoders for the value types the records use; records add their own overloads.
inline void writeJson(jsonWriter& w, const std::string& v) { w.string(v); }
inline void writeJson(jsonWriter& w, std::string_view v) { w.string(v); }
inline void writeJson(jsonWriter& w, const char* v) { w.string(v); }
inline void writeJson(jsonWriter& w, bool v) { w.boolean(v); }
inline void writeJson(jsonWriter& w, std::uint64_t v) { w.number(v); }
inline void writeJson(jsonWriter& w, std::uint32_t v) { w.number(static_cast<std::uint64_t>(v)); }
inline void writeJson(jsonWriter& w, std::uint16_t v) { w.number(static_cast<std::uint64_t>(v)); }
inline void writeJson(jsonWriter& w, std::int64_t v) { w.number(v); }
inline void writeJson(jsonWriter& w, int v) { w.number(static_cast<std::int64_t>(v)); }
inline void writeJson(jsonWriter& w, double v) { w.number(v); }

template <class T>
void writeJson(jsonWriter& w, const std::optional<T>& v) {
  if (v) writeJson(w, *v); else w.null();
}
template <class T>
void writeJson(jsonWriter& w, const std::vector<T>& v) {
  w.beginArray();
  for (const auto& item : v) writeJson(w, item);
  w.endArray();
}
template <class V>
void writeJson(jsonWriter& w, const std::map<std::string, V>& m) {
  w.beginObject();  // std::map iterates in key order, as Go writes maps
  for (const auto& [k, v] : m) {
    w.key(k);
    writeJson(w, v);
  }
  w.endObject();
}

namespace detail {
template <class T> bool isEmpty(const T&) { return false; }
// Strings, lists, maps and label sets: anything with empty().
template <class T>
  requires requires(const T& v) { { v.empty() } -> std::convertible_to<bool>; }
bool isEmpty(const T& v) { return v.empty(); }
template <class T> bool isEmpty(const std::optional<T>& v) { return !v.has_value(); }
}  // namespace detail

template <class T>
void jsonWriter::member(std::string_view name, const T& value, omit rule) {
  if (rule == omit::empty && detail::isEmpty(value)) return;
  key(name);
  if (rule == omit::nullWhenEmpty && detail::isEmpty(value)) {
    null();
    return;
  }
  writeJson(*this, value);
}

// Compact (indent false) or two-space indented JSON of a record, without a final line feed.
template <class T>
std::string toJson(const T& value, bool indent = false) {
  jsonWriter w(indent);
  writeJson(w, value);
  return w.take();
}

// ---- reading ----

class jsonFields;

Result<void> readJson(const boost::json::value& v, std::string& out);
Result<void> readJson(const boost::json::value& v, bool& out);
Result<void> readJson(const boost::json::value& v, std::uint64_t& out);
Result<void> readJson(const boost::json::value& v, std::uint32_t& out);
Result<void> readJson(const boost::json::value& v, std::uint16_t& out);
Result<void> readJson(const boost::json::value& v, std::int64_t& out);
Result<void> readJson(const boost::json::value& v, double& out);

template <class T>
Result<void> readJson(const boost::json::value& v, std::optional<T>& out);
template <class T>
Result<void> readJson(const boost::json::value& v, std::vector<T>& out);
template <class V>
Result<void> readJson(const boost::json::value& v, std::map<std::string, V>& out);
template <class T>
  requires requires(jsonFields& f, T& t) { readFields(f, t); }
Result<void> readJson(const boost::json::value& v, T& out);

// Handed to a record's readFields(jsonFields&, T&); field() is called once per known member.
class jsonFields {
 public:
  jsonFields(std::string_view key, const boost::json::value& value, bool exact)
      : key_(key), value_(value), exact_(exact) {}

  template <class T>
  void field(std::string_view name, T& target) {
    if (matched_ || !matches(name)) return;
    matched_ = true;
    if (value_.is_null()) return;  // null leaves the field as it is
    if (auto r = readJson(value_, target); !r) error_ = r.error();
  }

  bool matched() const { return matched_; }
  const std::optional<Error>& error() const { return error_; }

 private:
  bool matches(std::string_view name) const;
  std::string_view key_;
  const boost::json::value& value_;
  bool exact_;
  bool matched_ = false;
  std::optional<Error> error_;
};

template <class T>
Result<void> readJson(const boost::json::value& v, std::optional<T>& out) {
  if (v.is_null()) return {};
  T value{};
  if (auto r = readJson(v, value); !r) return r;
  out = std::move(value);
  return {};
}

template <class T>
Result<void> readJson(const boost::json::value& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return fail("json: cannot unmarshal " + std::string(boost::json::to_string(v.kind())) + " into array");
  out.clear();
  out.reserve(v.get_array().size());
  for (const auto& item : v.get_array()) {
    T value{};
    if (!item.is_null()) {
      if (auto r = readJson(item, value); !r) return r;
    }
    out.push_back(std::move(value));
  }
  return {};
}

template <class V>
Result<void> readJson(const boost::json::value& v, std::map<std::string, V>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return fail("json: cannot unmarshal " + std::string(boost::json::to_string(v.kind())) + " into object");
  out.clear();
  for (const auto& kv : v.get_object()) {
    V value{};
    if (!kv.value().is_null()) {
      if (auto r = readJson(kv.value(), value); !r) return r;
    }
    out[replaceInvalidUtf8(kv.key())] = std::move(value);
  }
  return {};
}

template <class T>
  requires requires(jsonFields& f, T& t) { readFields(f, t); }
Result<void> readJson(const boost::json::value& v, T& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return fail("json: cannot unmarshal " + std::string(boost::json::to_string(v.kind())) + " into object");
  for (const auto& kv : v.get_object()) {
    jsonFields exact(kv.key(), kv.value(), true);
    readFields(exact, out);
    if (exact.error()) return std::unexpected(*exact.error());
    if (exact.matched()) continue;
    jsonFields folded(kv.key(), kv.value(), false);
    readFields(folded, out);
    if (folded.error()) return std::unexpected(*folded.error());
  }
  return {};
}

// How engine answers are parsed: at most 64 levels deep; strings that are not UTF-8 are kept
// (each bad byte read as U+FFFD), as Go's decoder does.
boost::json::parse_options engineParseOptions();

// The byte budget of the first JSON value of a stream, and the feeding both streaming readers
// (the value tree below and the engine's container list) share.
struct jsonBudget {
  std::size_t limit;
  std::size_t used = 0;
  bool done = false;

  // Feeds at most what the budget leaves through write(data, size, ec), which returns the
  // bytes it took; true once isDone() says the value is complete.
  template <class Write, class IsDone>
  Result<bool> feed(std::string_view bytes, Write write, IsDone isDone) {
    if (done) return true;
    std::size_t room = limit - used;
    bool overLimit = bytes.size() > room;
    if (overLimit) bytes = bytes.substr(0, room);
    boost::system::error_code ec;
    used += write(bytes.data(), bytes.size(), ec);
    if (ec) return fail("json: " + ec.message());
    if (isDone()) return done = true;
    if (overLimit) return fail("unexpected EOF");
    return false;
  }

  // The stream ended: end(ec) lets the parser complete a value that only the end completes
  // (a number); an error for an empty or truncated stream.
  template <class End, class IsDone>
  Result<void> finish(End end, IsDone isDone) {
    if (done) return {};
    boost::system::error_code ec;
    end(ec);
    if (ec || !isDone()) return fail(used == 0 ? "EOF" : "unexpected EOF");
    done = true;
    return {};
  }
};

// Incremental reader of the first JSON value of a byte stream, within a byte budget.
// feed() returns true once the first value is complete (the rest is ignored).
class firstValueParser {
 public:
  explicit firstValueParser(std::size_t limit);
  // The value is built in sp's memory (for example a monotonic resource for a value that is
  // read once and dropped); sp must outlive the value.
  firstValueParser(std::size_t limit, boost::json::storage_ptr sp);
  ~firstValueParser();
  firstValueParser(const firstValueParser&) = delete;
  firstValueParser& operator=(const firstValueParser&) = delete;

  // Feeds bytes; an error when the budget is exceeded before the value ends or the text is
  // not JSON. Returns true when the value is complete.
  Result<bool> feed(std::string_view bytes);
  // The stream ended: the value, or an error (truncated / empty input).
  Result<boost::json::value> finish();

 private:
  struct impl;
  impl* impl_;
};

// Parses the first JSON value of text (the rest ignored), reading at most limit bytes of it.
Result<boost::json::value> parseFirstValue(std::string_view text, std::size_t limit = SIZE_MAX);

// parseFirstValue + readJson.
template <class T>
Result<void> decodeJson(std::string_view text, T& out, std::size_t limit = SIZE_MAX) {
  auto v = parseFirstValue(text, limit);
  if (!v) return std::unexpected(v.error());
  return readJson(*v, out);
}

}  // namespace tidewharf
