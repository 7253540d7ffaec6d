// The HTTP model, its text rules (header names, paths, queries) and the router.
#include "server.hpp"

#include "text.hpp"

#include <algorithm>
#include <array>

namespace tidewharf {

namespace {

// RFC 7230 token characters.
bool tokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // OR with 0x20 folds 'A'-'Z' onto 'a'-'z', so one range test covers both cases; '@' becomes 0x60
  // and '[' becomes 0x7B, just outside the range, and bytes from 0x80 up stay above 'z'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Go's unescape: '%' must be followed by two hex digits; in query mode '+' is a blank.
std::optional<std::string> unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s before they are read: "%4" has size 2 and 0 + 2 >= 2 refuses
      // it, while "%41" passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, a '/'. The decoded byte is appended and not scanned again,
      // so "%2541" yields "%41" and not "A".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Go's path.Clean for a rooted path.
std::string cleanRooted(std::string_view p) {
  std::string out = "/";
  // dotdot is the length that ".." may not cut below, which keeps the root slash. Between steps
  // out ends in '/' only while it is the bare root; the pops and the separator rule below rely on
  // that.
  std::size_t dotdot = 1, r = 0, n = p.size();
  if (!p.empty() && p[0] == '/') r = 1;
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      // The branch before has ruled out a '.' at the very end, so p[r + 1] was readable in this
      // test. With out "/a/b", ".." pops "b" back to "/a/", then the slash, leaving "/a"; at "/"
      // nothing is popped.
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > 1 && out.back() == '/') out.pop_back();
      }
    } else {
      // The separator goes in front of a component, not behind it, so repeated slashes in the
      // input collapse and none is left at the end.
      if (out.size() != 1) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  return out;
}

}  // namespace

// ---- headerMap ----

std::optional<std::string_view> headerMap::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (equalFold(k, name)) return std::string_view(v);
  return std::nullopt;
}

void headerMap::set(std::string name, std::string value) {
  // Runs while name is still intact, as the next line moves from it. A replaced field therefore
  // ends up last, not in its old position.
  remove(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void headerMap::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void headerMap::remove(std::string_view name) {
  std::erase_if(fields_, [&](const field& f) { return equalFold(f.first, name); });
}

// ---- request ----

std::optional<std::string> request::queryValue(std::string_view key) const { return queryFirstValue(query, key); }

// ---- responses and authentication ----

void plainError(response& w, int status, std::string_view message) {
  // A handler may already have filled the response; a length set for its earlier body would not
  // fit the message. Fields not named here stay, which requireToken relies on for
  // WWW-Authenticate.
  w.header.remove("Content-Length");
  w.header.set("Content-Type", "text/plain; charset=utf-8");
  w.header.set("X-Content-Type-Options", "nosniff");
  w.status = status;
  w.body.assign(message);
  w.body.push_back('\n');
  // With a stream still set, the HTTP/1 writer would treat the message as a first part and go on
  // calling the stream.
  w.stream = nullptr;
}

bool tokenOK(std::string_view presented, std::string_view expected) {
  // The loop indexes both views by one length, so unequal sizes must leave here. Without the empty
  // test, two empty tokens would run no iteration and compare equal.
  if (expected.empty() || presented.size() != expected.size()) return false;
  // Collects the differing bits of all bytes with no early exit, so the time does not tell where
  // the first mismatch is; volatile keeps the compiler from cutting the loop short.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(expected[i])));
  return diff == 0;
}

bool requireToken(response& w, const request& r, std::string_view expected) {
  std::string_view value = trimSpace(r.header.get("Authorization").value_or(""));
  constexpr std::string_view scheme = "Bearer ";
  // A missing header has become "", and a bare "Bearer" has lost its trailing blank to the trim;
  // both fail the prefix test and end in the 401.
  if (value.starts_with(scheme) && tokenOK(trimSpace(value.substr(scheme.size())), expected)) return true;
  w.header.set("WWW-Authenticate", "Bearer");
  plainError(w, 401, "unauthorized");
  return false;
}

// ---- text rules ----

std::string canonicalHeaderKey(std::string_view name) {
  for (char c : name)
    if (!tokenChar(static_cast<unsigned char>(c))) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The first letter and each one after '-' are raised, the rest lowered: "x-API-key" becomes
    // "X-Api-Key".
    upper = c == '-';
  }
  return out;
}

std::string canonicalPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string np = cleanRooted(path);
  // cleanRooted drops a final slash, so "/a//b/" comes back as "/a/b" and gets it again here; the
  // root already is one and must not become "//".
  if (path.back() == '/' && np != "/") np.push_back('/');
  return np;
}

std::optional<std::string> unescapePath(std::string_view raw) { return unescape(raw, false); }

std::string escapePath(std::string_view path) {
  // The path passed in is decoded, so '?' and '%' are left out of the kept set: a literal '?'
  // would otherwise start a query in the Location, and a '%' would read as an escape.
  return percentEscape(path, [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

std::optional<std::string> queryFirstValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    std::string_view pair = rawQuery;
    auto amp = rawQuery.find('&');
    if (amp == std::string_view::npos) {
      rawQuery = {};
    } else {
      pair = rawQuery.substr(0, amp);
      rawQuery.remove_prefix(amp + 1);
    }
    // A ';' drops the whole pair, not the whole query, and "a&&b" has an empty pair between its
    // ampersands.
    if (pair.find(';') != std::string_view::npos || pair.empty()) continue;
    std::string_view k = pair, v;
    // Only the first '=' splits: "k=a=b" has the value "a=b". Without one, v stays empty, so a
    // bare "k" is found with the value "".
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      k = pair.substr(0, eq);
      v = pair.substr(eq + 1);
    }
    auto uk = unescape(k, true);
    if (!uk) continue;
    auto uv = unescape(v, true);
    // A bad escape in the value skips the pair even when its key matches, so a later pair with the
    // same key can still answer.
    if (!uv) continue;
    if (*uk == key) return uv;
  }
  return std::nullopt;
}

std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // serialize tests for this empty text and writes "status code N" in its place.
    default: return "";
  }
}

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport) {
  auto addrErr = [&](std::string_view why) {
    return fail("address " + std::string(hostport) + ": " + std::string(why));
  };
  constexpr std::string_view missingPort = "missing port in address", tooManyColons = "too many colons in address";
  auto i = hostport.rfind(':');
  if (i == std::string_view::npos) return addrErr(missingPort);
  std::string_view host;
  std::size_t j = 0, k = 0;
  // Index 0 exists, because a ':' was found above. For "[::1]:80" the last colon is at 5 and ']'
  // at 4, so end + 1 == i and the host is "::1" without its brackets.
  if (hostport[0] == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hostport.size()) return addrErr(missingPort);
    if (end + 1 != i) {
      // The last colon does not follow the bracket directly: "[::1]:80:1" has a colon there and
      // one too many, while "[::1]x:80" has no port where one is expected.
      if (hostport[end + 1] == ':') return addrErr(tooManyColons);
      return addrErr(missingPort);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    // An IPv6 address needs its brackets: "::1" splits at its last colon, leaving ":" as host, and
    // is refused here.
    if (host.find(':') != std::string_view::npos) return addrErr(tooManyColons);
  }
  // j and k start the search behind the brackets already accepted, so only stray ones are
  // reported; without brackets both are 0 and the whole text is searched.
  if (hostport.substr(j).find('[') != std::string_view::npos) return addrErr("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos) return addrErr("unexpected ']' in address");
  return std::pair{std::string(host), std::string(hostport.substr(i + 1))};
}

Result<std::pair<std::string, std::string>> listenAddress(std::string_view address) {
  auto split = splitHostPort(address);
  if (!split) return split;
  const std::string& port = split->second;
  // splitHostPort accepts "host:" with an empty port, and the digit loop below would let it
  // through as well.
  if (port.empty()) return fail("address " + std::string(address) + ": missing port in address");
  unsigned value = 0;
  for (char c : port) {
    // Checking after each digit keeps value at 65535 or less before the next multiplication, so a
    // long run of digits cannot overflow: "65536" fails at 6553 * 10 + 6.
    if (c < '0' || c > '9' || (value = value * 10 + static_cast<unsigned>(c - '0')) > 65535)
      return fail("address " + port + ": invalid port");
  }
  return split;
}

// ---- router ----

void router::handle(std::string path, handlerFn h, bool answersAtOnce) {
  // Registering a path again replaces its route. Nothing here locks routes_, so no route may be
  // added while another thread is in serve or answersAtOnce.
  routes_[std::move(path)] = route{std::move(h), answersAtOnce};
}

bool router::answersAtOnce(const request& r) const {
  // Must make the same decisions in the same order as serve; a change to the redirect or lookup
  // there belongs here too.
  if (r.method != "CONNECT" && canonicalPath(r.path) != r.path) return true;
  auto it = routes_.find(r.path);
  return it == routes_.end() || it->second.atOnce;
}

awaitable<void> router::serve(request& r, response& w) const {
  if (r.method != "CONNECT") {
    std::string clean = canonicalPath(r.path);
    if (clean != r.path) {
      // clean is decoded text and is escaped anew, while the query is still raw and is appended as
      // received; escaping it again would double its '%' signs.
      std::string location = escapePath(clean);
      if (!r.query.empty()) location += "?" + r.query;
      w.status = 301;
      w.header.set("Location", location);
      if (r.method == "GET" || r.method == "HEAD") w.header.set("Content-Type", "text/html; charset=utf-8");
      if (r.method == "GET") {
        // The location carries the client's query and is placed in a quoted attribute:
        // "/a?x=1&y=2" is written as "/a?x=1&amp;y=2", and a raw quote would end the attribute
        // early.
        std::string escaped;
        for (char c : location) {
          switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&#34;"; break;
            case '\'': escaped += "&#39;"; break;
            default: escaped.push_back(c);
          }
        }
        w.body = "<a href=\"" + escaped + "\">Moved Permanently</a>.\n\n";
      }
      co_return;
    }
  }
  auto it = routes_.find(r.path);
  if (it == routes_.end()) {
    plainError(w, 404, "404 page not found");
    co_return;
  }
  // The handler is called where it lies in the map, not from a copy: a lambda coroutine reaches
  // its captures through that object, so the route must outlive the await, as must r and w, which
  // are held by reference.
  co_await it->second.handler(r, w);
}

}  // namespace tidewharf
