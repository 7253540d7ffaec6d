// The running-container list decoded into records as the engine's answer arrives.
#include "docker.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>

#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include "text.hpp"

namespace tidewharf {

namespace {

namespace json = boost::json;
using json::error_code;

// What the next value of the answer is read into.
enum class slot : std::uint8_t {
  root,
  container,
  ignored,  // an unknown member
  id, names, image, labels, ports, state, status, isInfra, created,
  name,     // an item of Names
  label,    // a value of Labels
  port,     // an item of Ports
  ip, privatePort, publicPort, range, type,
};

// The members read, by the names each list gives them. Podman's own list names a port's
// members differently and adds its range count, the infra flag and the creation time.
struct member {
  std::string_view name;
  slot into;
};
struct listMembers {
  std::span<const member> container;
  std::span<const member> port;
};

constexpr member compatibleContainer[] = {{"Id", slot::id},         {"Names", slot::names}, {"Image", slot::image},
                                          {"Labels", slot::labels}, {"Ports", slot::ports}, {"State", slot::state},
                                          {"Status", slot::status}};
constexpr member compatiblePort[] = {
    {"IP", slot::ip}, {"PrivatePort", slot::privatePort}, {"PublicPort", slot::publicPort}, {"Type", slot::type}};
constexpr member libpodContainer[] = {{"Id", slot::id},         {"Names", slot::names},     {"Image", slot::image},
                                      {"Labels", slot::labels}, {"Ports", slot::ports},     {"State", slot::state},
                                      {"Status", slot::status}, {"IsInfra", slot::isInfra}, {"Created", slot::created}};
constexpr member libpodPort[] = {{"host_ip", slot::ip},
                                 {"container_port", slot::privatePort},
                                 {"host_port", slot::publicPort},
                                 {"range", slot::range},
                                 {"protocol", slot::type}};

listMembers membersOf(listDialect d) {
  if (d == listDialect::libpod) return {libpodContainer, libpodPort};
  return {compatibleContainer, compatiblePort};
}

// The slot of the first member whose name key matches exactly, else of the first it matches
// without regard to ASCII case.
slot slotOf(std::string_view key, std::span<const member> members) {
  for (const auto& m : members)
    if (key == m.name) return m.into;
  for (const auto& m : members)
    if (equalFold(key, m.name)) return m.into;
  return slot::ignored;
}

// The arrays and objects being read (those skipped are only counted).
enum class frame : std::uint8_t { list, container, names, labels, ports, port };

// The events of basic_parser decoded into the list as they come.
struct listHandler {
  listHandler(listDialect d, bool live) : members(membersOf(d)), liveOnly(live) {}

  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  const listMembers members;
  const bool liveOnly;
  std::vector<dockerContainer> list;
  containerCounts counts;
  std::optional<Error> error;  // the first value of a wrong type
  std::vector<frame> frames;
  slot next = slot::root;
  std::size_t skipped = 0;  // depth inside a value that is not read
  std::string text;         // the string or member name being read
  std::string labelKey;

  // True when events are only parsed, not read: after an error, or inside a skipped value.
  bool idle() const { return error.has_value() || skipped > 0; }

  dockerContainer& container() { return list.back(); }
  dockerPort& port() { return list.back().Ports.back(); }

  // The type the current slot reads, as the record reader names it.
  std::string_view into() const {
    switch (next) {
      case slot::root: case slot::names: case slot::ports: return "array";
      case slot::container: case slot::labels: case slot::port: return "object";
      case slot::privatePort: case slot::publicPort: case slot::range: return "uint16";
      case slot::isInfra: return "bool";
      default: return "string";
    }
  }
  void mismatch(std::string_view kind) {
    error = fail("json: cannot unmarshal " + std::string(kind) + " into " + std::string(into())).error();
  }
  void numberMismatch(const json::value& v) {
    error = fail("json: cannot unmarshal number " + json::serialize(v) + " into uint16").error();
  }

  // A value is complete: the next one is an item of the enclosing array, or a member whose
  // name is still to come.
  void completed() {
    if (frames.empty()) return;
    switch (frames.back()) {
      case frame::list: next = slot::container; break;
      case frame::names: next = slot::name; break;
      case frame::ports: next = slot::port; break;
      default: next = slot::ignored;
    }
  }

  bool wantsText() const {
    switch (next) {
      case slot::id: case slot::image: case slot::state: case slot::status: case slot::created: case slot::name:
      case slot::label: case slot::ip: case slot::type: return true;
      default: return false;
    }
  }

  bool begin(bool object) {
    if (error) return true;
    if (skipped > 0 || next == slot::ignored) {
      ++skipped;
      return true;
    }
    if (object) {
      switch (next) {
        case slot::container: list.emplace_back(); frames.push_back(frame::container); break;
        case slot::labels: container().Labels.clear(); frames.push_back(frame::labels); break;
        case slot::port: container().Ports.emplace_back(); frames.push_back(frame::port); break;
        default: mismatch("object"); return true;
      }
      next = slot::ignored;
      return true;
    }
    switch (next) {
      case slot::root: frames.push_back(frame::list); next = slot::container; break;
      case slot::names: container().Names.clear(); frames.push_back(frame::names); next = slot::name; break;
      case slot::ports: container().Ports.clear(); frames.push_back(frame::ports); next = slot::port; break;
      default: mismatch("array");
    }
    return true;
  }
  bool end() {
    if (error) return true;
    if (skipped > 0) {
      if (--skipped == 0) completed();
      return true;
    }
    if (frames.back() == frame::container) containerRead();
    frames.pop_back();
    completed();
    return true;
  }

  // Counted as "/info" counts (running excludes paused); a list of every container keeps
  // only the running and paused ones.
  void containerRead() {
    const auto& state = container().State;
    ++counts.total;
    if (state == "running") ++counts.running;
    else if (liveOnly && state != "paused") list.pop_back();
  }

  bool scalar(std::string_view kind) {
    if (idle()) return true;
    if (next != slot::ignored) {
      mismatch(kind);
      return true;
    }
    completed();
    return true;
  }
  bool number(const json::value& v, std::string_view kind, std::optional<std::uint64_t> value) {
    if (idle()) return true;
    if (next != slot::privatePort && next != slot::publicPort && next != slot::range) return scalar(kind);
    if (!value || *value > std::numeric_limits<std::uint16_t>::max()) {
      numberMismatch(v);
      return true;
    }
    auto n = static_cast<std::uint16_t>(*value);
    switch (next) {
      case slot::privatePort: port().PrivatePort = n; break;
      case slot::publicPort: port().PublicPort = n; break;
      default: port().Range = n;
    }
    completed();
    return true;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return begin(true); }
  bool on_object_end(std::size_t, error_code&) { return end(); }
  bool on_array_begin(error_code&) { return begin(false); }
  bool on_array_end(std::size_t, error_code&) { return end(); }

  bool on_key_part(json::string_view s, std::size_t, error_code&) {
    if (!idle()) text.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, error_code&) {
    if (idle()) return true;
    text.append(s.data(), s.size());
    switch (frames.back()) {
      case frame::container: next = slotOf(text, members.container); break;
      case frame::port: next = slotOf(text, members.port); break;
      default:  // Labels
        labelKey = replaceInvalidUtf8(text);
        next = slot::label;
    }
    text.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, error_code&) {
    if (!idle() && wantsText()) text.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, error_code&) {
    if (idle()) return true;
    if (!wantsText()) return scalar("string");
    text.append(s.data(), s.size());
    std::string value = replaceInvalidUtf8(text);
    text.clear();
    switch (next) {
      case slot::id: container().ID = std::move(value); break;
      case slot::image: container().Image = std::move(value); break;
      case slot::state: container().State = std::move(value); break;
      case slot::status: container().Status = std::move(value); break;
      case slot::created: container().Created = std::move(value); break;
      case slot::name: container().Names.push_back(std::move(value)); break;
      case slot::label: container().Labels[labelKey] = std::move(value); break;
      case slot::ip: port().IP = std::move(value); break;
      default: port().Type = std::move(value);
    }
    completed();
    return true;
  }

  bool on_number_part(json::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t v, json::string_view, error_code&) {
    return number(json::value(v), "int64", v >= 0 ? std::optional<std::uint64_t>(v) : std::nullopt);
  }
  bool on_uint64(std::uint64_t v, json::string_view, error_code&) { return number(json::value(v), "uint64", v); }
  bool on_double(double v, json::string_view, error_code&) { return number(json::value(v), "double", std::nullopt); }
  bool on_bool(bool b, error_code&) {
    if (idle() || next != slot::isInfra) return scalar("bool");
    container().IsInfra = b;
    completed();
    return true;
  }

  bool on_null(error_code&) {
    if (idle()) return true;
    // An item that is null is an empty one; a member that is null leaves its field alone.
    switch (next) {
      case slot::container:
        if (!liveOnly) list.emplace_back();  // not a container of any state
        break;
      case slot::port: container().Ports.emplace_back(); break;
      case slot::name: container().Names.emplace_back(); break;
      case slot::label: container().Labels[labelKey].clear(); break;
      default: break;
    }
    completed();
    return true;
  }

  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }
};

// A handler's parser fed within a byte budget: what both streamed readers share. The handler
// keeps its own error (a value of a wrong type), reported after the text's own.
template <class Handler>
struct budgetedParser {
  template <class... Args>
  explicit budgetedParser(std::size_t limit, Args&&... args)
      : parser(engineParseOptions(), std::forward<Args>(args)...), budget{limit} {}

  Result<bool> feed(std::string_view bytes) {
    return budget.feed(
        bytes, [&](const char* data, std::size_t size, error_code& ec) { return parser.write_some(true, data, size, ec); },
        [&] { return parser.done(); });
  }
  // The stream ended: the handler, or the error.
  Result<Handler*> finish() {
    auto ended = budget.finish([&](error_code& ec) { parser.write_some(false, nullptr, 0, ec); }, [&] { return parser.done(); });
    if (!ended) return std::unexpected(ended.error());
    if (parser.handler().error) return std::unexpected(*parser.handler().error);
    return &parser.handler();
  }

  json::basic_parser<Handler> parser;
  jsonBudget budget;
};

}  // namespace

struct containerListParser::impl : budgetedParser<listHandler> {
  using budgetedParser::budgetedParser;
};

containerListParser::containerListParser(std::size_t limit, listDialect dialect, bool liveOnly)
    : impl_(std::make_unique<impl>(limit, dialect, liveOnly)) {}
containerListParser::~containerListParser() = default;

Result<bool> containerListParser::feed(std::string_view bytes) { return impl_->feed(bytes); }

Result<std::vector<dockerContainer>> containerListParser::finish() {
  auto h = impl_->finish();
  if (!h) return std::unexpected(h.error());
  return std::move((*h)->list);
}

containerCounts containerListParser::counts() const { return impl_->parser.handler().counts; }

namespace {

// The items of the top-level array, counted; everything below them is only parsed.
struct countHandler {
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  std::uint64_t items = 0;
  std::size_t depth = 0;
  std::optional<Error> error;  // the top-level value is not an array (null reads as none)

  // A value begins: at the top it must be the array, one level down it is an item.
  bool begin(std::string_view kind) {
    if (depth == 0 && kind != "array" && kind != "null" && !error)
      error = fail("json: cannot unmarshal " + std::string(kind) + " into array").error();
    if (depth == 1) ++items;
    return true;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { begin("object"); ++depth; return true; }
  bool on_object_end(std::size_t, error_code&) { --depth; return true; }
  bool on_array_begin(error_code&) { begin("array"); ++depth; return true; }
  bool on_array_end(std::size_t, error_code&) { --depth; return true; }
  bool on_key_part(json::string_view, std::size_t, error_code&) { return true; }
  bool on_key(json::string_view, std::size_t, error_code&) { return true; }
  bool on_string_part(json::string_view, std::size_t, error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, error_code&) { return begin("string"); }
  bool on_number_part(json::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, error_code&) { return begin("int64"); }
  bool on_uint64(std::uint64_t, json::string_view, error_code&) { return begin("uint64"); }
  bool on_double(double, json::string_view, error_code&) { return begin("double"); }
  bool on_bool(bool, error_code&) { return begin("bool"); }
  bool on_null(error_code&) { return begin("null"); }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }
};

}  // namespace

struct itemCounter::impl : budgetedParser<countHandler> {
  using budgetedParser::budgetedParser;
};

itemCounter::itemCounter(std::size_t limit) : impl_(std::make_unique<impl>(limit)) {}
itemCounter::~itemCounter() = default;

Result<bool> itemCounter::feed(std::string_view bytes) { return impl_->feed(bytes); }

Result<std::uint64_t> itemCounter::finish() {
  auto h = impl_->finish();
  if (!h) return std::unexpected(h.error());
  return (*h)->items;
}

}  // namespace tidewharf
