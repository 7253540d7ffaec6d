// The request step both protocols share once a request has been read: its target, the
// server's own refusals, the router under the write deadline, and the rules every answer
// follows (no body for some statuses, the fields a connection writes itself, the Date).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <ctime>

#include "log.hpp"
#include "server_impl.hpp"
#include "text.hpp"

namespace tidewharf {

using namespace asio::experimental::awaitable_operators;

bool parseTarget(std::string_view target, std::string_view method, targetForms forms, request& r) {
  std::string_view raw = target;
  bool anyForm = forms == targetForms::any;
  auto startsWithFold = [&](std::string_view prefix) {
    return raw.size() >= prefix.size() && equalFold(raw.substr(0, prefix.size()), prefix);
  };
  if (anyForm && raw.size() > 7 && (startsWithFold("http://") || startsWithFold("https://"))) {
    raw.remove_prefix(raw.find("//") + 2);
    auto slash = raw.find_first_of("/?");
    raw = slash == std::string_view::npos ? std::string_view{} : raw.substr(slash);
  } else if (anyForm && raw == "*" && method == "OPTIONS") {
    r.path = "*";
    return true;
  } else if (raw.empty() || raw[0] != '/') {
    return false;
  }
  std::string_view path = raw;
  // Split before unescaping, so an escaped question mark stays part of the path. The query is
  // stored as received, still escaped.
  if (auto q = raw.find('?'); q != std::string_view::npos) {
    path = raw.substr(0, q);
    r.query = std::string(raw.substr(q + 1));
  }
  auto decoded = unescapePath(path);
  if (!decoded) return false;
  r.path = std::move(*decoded);
  return true;
}

// An empty body is replaced by the status number and its text, so the client gets something
// readable.
response refusal(int status, std::string_view body) {
  response w;
  w.status = status;
  w.header.set("Content-Type", "text/plain; charset=utf-8");
  w.body = body.empty() ? std::to_string(status) + " " + std::string(statusText(status)) : std::string(body);
  return w;
}

bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// Matches in any letter case, which works only while the entries of the table are lower case. The
// length test spares most names the lower-casing.
bool connectionField(std::string_view name) {
  static constexpr std::string_view fields[] = {"connection", "keep-alive", "proxy-connection",
                                                "transfer-encoding", "upgrade", "content-length"};
  for (auto f : fields)
    if (name.size() == f.size() && asciiLower(name) == f) return true;
  return false;
}

void appendFieldValue(std::string& out, std::string_view value) {
  auto start = out.size();
  out += value;
  // Only the part just appended is scanned, because out may already hold line ends that belong
  // there. Each CR, LF or NUL becomes one space, so a value can't start a new header line:
  // "a\r\nb" turns into "a", two spaces, "b".
  for (auto i = start; i < out.size(); ++i)
    if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
}

std::string httpDate() {
  // Formatted once a second per thread: every answer carries it.
  thread_local std::time_t formattedAt = -1;
  thread_local std::string formatted;
  std::time_t now = std::time(nullptr);
  if (now == formattedAt) return formatted;
  std::tm utc{};
  gmtime_r(&now, &utc);
  // Fixed English names, so the process locale can't change the header.
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday], utc.tm_mday,
                months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  formatted = buf;
  formattedAt = now;
  return formatted;
}

// Exceptions from the router end here: the failure is logged and the answer becomes a plain 500.
awaitable<void> runHandler(const router& routes, request& r, response& w, steadyClock::time_point deadline) {
  std::string failure;
  try {
    co_await routes.serve(r, w);
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // Cancelled by the write deadline: the connection is dropped, nothing to report.
  if (steadyClock::now() >= deadline) co_return;
  logLine("http: panic serving " + r.remoteAddress + ": " + failure);
  // Drops whatever the handler had already put in the answer, so no stale field or stream goes out
  // with the 500.
  w = response{};
  plainError(w, 500, "500 Internal Server Error");
}

awaitable<void> untilCancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  // A cancellation that came before the timer exists would not wake it, so it is checked first.
  if (cs.cancelled() != asio::cancellation_type::none) co_return;
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  // The tuple form turns the cancellation into an ordinary return instead of an exception.
  co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

awaitable<requestEnd> serveRequest(const router& routes, request& r, response& w, targetForms forms,
                                   steadyClock::time_point deadline, const peerWatch& watch) {
  if (r.method.empty() || !parseTarget(r.target, r.method, forms, r)) {
    w = refusal(400);
    co_return requestEnd::refused;
  }
  if (routes.answersAtOnce(r)) {
    // Nothing to wait for: neither the client nor the deadline need watching.
    co_await runHandler(routes, r, w, deadline);
  } else {
    if (watch) r.ctx = r.ctx.withCancel();
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    bool timedOut;
    if (watch) {
      // The first to finish cancels the others, and the wait lasts until all have ended, so none
      // still uses r or w afterwards. Index 1 is the timer.
      auto raced = co_await (runHandler(routes, r, w, deadline) || timer.async_wait(tuple) || watch(r.ctx));
      timedOut = raced.index() == 1;
    } else {
      auto raced = co_await (runHandler(routes, r, w, deadline) || timer.async_wait(tuple));
      timedOut = raced.index() == 1;
    }
    // Must be read before the cancel below, which would make every watched request look abandoned.
    // A passed deadline takes precedence over a client that left.
    bool clientGone = r.ctx.done();
    if (watch) r.ctx.cancel();  // the child context is done with
    if (timedOut) co_return requestEnd::deadlinePassed;
    if (clientGone) co_return requestEnd::clientGone;
  }
  if (!bodyAllowed(w.status)) {
    w.stream = nullptr;
    // Swapping with an empty string also releases the body's memory, which clear() would keep.
    std::string().swap(w.body);
  }
  co_return requestEnd::answered;
}

}  // namespace tidewharf
