// The listener: the workers (one io_context and thread each), the accept loop that deals
// connections to them round-robin under the connection limits, TLS handshake and protocol
// choice, and the graceful stop.
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "log.hpp"
#include "server_impl.hpp"

namespace tidewharf {

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

unsigned workerCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  return static_cast<unsigned>(std::max(2, cpus));
}

// Connections may use what the descriptor limit leaves after a reserve for everything else
// the server opens: the engine pool (32), proc and key files, public lookups, the listener and
// each worker's own descriptors.
std::size_t defaultMaxConnections(std::size_t workers) {
  constexpr std::size_t ceiling = 4096;
  std::size_t reserve = 128 + 4 * workers;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return ceiling;
  auto limit = static_cast<std::size_t>(rl.rlim_cur);
  if (limit <= reserve + 16) return 16;
  return std::min(ceiling, limit - reserve);
}

}  // namespace

std::string clientKey(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_string();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

// ---- connectionTable ----

std::pair<connectionTable::admission, std::shared_ptr<openConnection>> connectionTable::admit(
    std::string client, asio::any_io_executor ex, std::size_t perClientLimit) {
  std::shared_ptr<openConnection> victim, c;
  {
    std::lock_guard lock(mu_);
    auto count = perClient_.find(client);
    if (perClientLimit != 0 && count != perClient_.end() && count->second >= perClientLimit &&
        !evictLocked(&client, victim))
      return {admission::refused, nullptr};
    c = std::make_shared<openConnection>();
    c->seq = nextSeq_++;
    c->ex = std::move(ex);
    c->client = std::move(client);
    ++perClient_[c->client];
    open_.emplace(c->seq, c);
  }
  if (victim) evictIdle(victim);
  return {admission::admitted, std::move(c)};
}

std::size_t connectionTable::remove(const openConnection& c) {
  std::optional<broadcast> signal;
  std::size_t left = 0;
  {
    std::lock_guard lock(mu_);
    if (open_.erase(c.seq) != 0) {
      auto count = perClient_.find(c.client);
      if (count != perClient_.end() && --count->second == 0) perClient_.erase(count);
      signal.swap(removed_);
    }
    left = open_.size();
  }
  if (signal) signal->fire();
  return left;
}

std::size_t connectionTable::size() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

bool connectionTable::evictLocked(const std::string* client, std::shared_ptr<openConnection>& out) {
  std::int64_t oldest = 0;
  for (auto& [seq, c] : open_) {
    if (c->evicting || (client && c->client != *client)) continue;
    auto since = c->idleSince.load(std::memory_order_relaxed);
    if (since != 0 && (oldest == 0 || since < oldest)) {
      oldest = since;
      out = c;
    }
  }
  if (out) out->evicting = true;
  return out != nullptr;
}

bool connectionTable::evictIdle(const std::string* client) {
  std::shared_ptr<openConnection> victim;
  {
    std::lock_guard lock(mu_);
    if (!evictLocked(client, victim)) return false;
  }
  evictIdle(victim);
  return true;
}

// The connection's own thread decides: it may have taken a request meanwhile.
void connectionTable::evictIdle(const std::shared_ptr<openConnection>& victim) {
  asio::post(victim->ex, [this, victim] {
    if (victim->closeIdle && victim->idle()) {
      victim->closeIdle(true);
      return;
    }
    std::lock_guard lock(mu_);
    victim->evicting = false;
  });
}

void connectionTable::forEach(const std::function<void(const std::shared_ptr<openConnection>&)>& f) {
  std::vector<std::shared_ptr<openConnection>> all;
  {
    std::lock_guard lock(mu_);
    all.reserve(open_.size());
    for (auto& [seq, c] : open_) all.push_back(c);
  }
  for (auto& c : all) f(c);
}

broadcast connectionTable::nextRemoval() {
  std::lock_guard lock(mu_);
  if (!removed_) removed_.emplace();
  return *removed_;
}

// ---- connections ----

connectionScope::connectionScope(server::impl& s, std::shared_ptr<openConnection> c) : s_(s), c_(std::move(c)) {
  int open = static_cast<int>(s_.table.size());
  int peak = s_.connectionPeak.load();
  while (open > peak && !s_.connectionPeak.compare_exchange_weak(peak, open)) {
  }
}

// A burst of connections (a slow-client attack holds hundreds, each with its TLS buffers)
// leaves the heap fragmented, and the allocator keeps those pages. Once most of them are
// gone, or the last one after a run of new connections, give the free pages back (of every
// thread's arena); a panel's polling trims only every 32 connections.
connectionScope::~connectionScope() {
  int open = static_cast<int>(s_.table.remove(*c_));
  int closed = s_.closedSinceTrim.fetch_add(1) + 1;
  int peak = s_.connectionPeak.load();
  bool fell = peak >= 64 && open <= peak / 4 && s_.connectionPeak.compare_exchange_strong(peak, open);
  if (fell || (open == 0 && closed >= 32)) {
    s_.closedSinceTrim.store(0);
    ::malloc_trim(0);
  }
}

namespace {

awaitable<void> session(server::impl& s, tcp::socket socket, std::shared_ptr<openConnection> conn,
                        std::string remote) {
  connectionScope scope(s, conn);
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  try {
    if (!s.tls) {
      beast::tcp_stream stream(std::move(socket));
      beast::flat_buffer buffer;
      co_await serveHttp1(s, *conn, stream, buffer, remote);
      co_return;
    }
    tlsStream tls(std::move(socket), *s.tls);
    tls.expires_after(s.limits.readHeaderTimeout);
    auto [hec] = co_await tls.async_handshake(tuple);
    if (hec) {
      logLine("http: TLS handshake error from " + remote + ": " + hec.message());
      co_return;
    }
    tls.expires_never();
    if (negotiatedProtocol(tls) == "h2") {
      co_await serveHttp2(s, *conn, tls, remote);
    } else {
      beast::flat_buffer buffer;
      co_await serveHttp1(s, *conn, tls, buffer, remote);
    }
  } catch (const std::exception& e) {
    logLine("http: connection from " + remote + " failed: " + e.what());
  }
}

// At the server-wide limit: once a new client waits to be accepted, close the longest idle
// connection to make room, or, with none idle, wait for a connection to end; new clients
// wait in the listen backlog meanwhile.
awaitable<void> waitForRoom(server::impl& s, bool& reported) {
  while (s.table.size() >= s.maxConnections && s.acceptor->is_open()) {
    if (!reported) {
      logLine("http: " + std::to_string(s.maxConnections) +
              " connections open, the limit; closing idle ones, new ones wait");
      reported = true;
    }
    auto [wec] = co_await s.acceptor->async_wait(tcp::acceptor::wait_read, tuple);
    if (wec) co_return;
    auto freed = s.table.nextRemoval();
    if (s.table.size() < s.maxConnections) break;
    // An evicted connection may have taken a request before its thread saw the eviction: look
    // again soon. Otherwise the end of any connection (or a graceful stop) ends the wait.
    bool evicting = s.table.evictIdle();
    co_await freed.waitUntil(steadyClock::now() + (evicting ? std::chrono::milliseconds(50) : std::chrono::milliseconds(250)));
  }
  // Reported once per stay at the limit: again only after falling well below it.
  if (reported && s.table.size() < s.maxConnections * 3 / 4) reported = false;
}

awaitable<void> acceptLoop(server::impl& s) {
  std::chrono::milliseconds backoff{0};
  std::size_t next = 0;
  bool reported = false;
  for (;;) {
    co_await waitForRoom(s, reported);
    auto& w = *s.workers[next % s.workers.size()];
    tcp::endpoint peer;  // from accept itself, which saves a getpeername per connection
    auto [ec, socket] = co_await s.acceptor->async_accept(asio::any_io_executor(w.io.get_executor()), peer, tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !s.acceptor->is_open()) co_return;
      // Out of descriptors and the like: wait a little and go on, like a busy server should.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
      logLine("http: Accept error: " + ec.message() + "; retrying in " + std::to_string(backoff.count()) + "ms");
      asio::steady_timer t(s.io(), backoff);
      co_await t.async_wait(tuple);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    ++next;
    std::string remote = endpointText(peer);
    auto executor = socket.get_executor();
    auto [verdict, conn] = s.table.admit(clientKey(peer.address()), executor, s.maxPerClient);
    if (verdict == connectionTable::admission::refused) {
      boost::system::error_code cec;
      socket.close(cec);  // this client holds its share, all of it busy
      continue;
    }
    asio::co_spawn(executor, session(s, std::move(socket), std::move(conn), std::move(remote)), asio::detached);
  }
}

awaitable<void> drain(server::impl& s) {
  boost::system::error_code ec;
  if (s.acceptor) s.acceptor->close(ec);
  s.stopping.fire();
  // HTTP/1.1 connections waiting for a request close now; HTTP/2 ones send GOAWAY by
  // themselves once they see the stop.
  s.table.forEach([](const std::shared_ptr<openConnection>& c) {
    asio::post(c->ex, [c] {
      if (c->closeIdle && c->idle()) c->closeIdle(false);
    });
  });
  auto deadline = steadyClock::now() + s.limits.shutdownGrace;
  asio::steady_timer t(s.io());
  while (s.table.size() > 0) {
    if (steadyClock::now() >= deadline) {
      s.cutAtDeadline = true;
      break;
    }
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(tuple);
  }
  for (auto& w : s.workers) w->io.stop();
}

}  // namespace

server::impl::impl(router r, serverLimits l) : routes(std::move(r)), limits(l) {
  unsigned n = limits.workers != 0 ? limits.workers : workerCount();
  for (unsigned i = 0; i < n; ++i) workers.push_back(std::make_unique<worker>());
}

server::server(router routes, serverLimits limits) : impl_(std::make_shared<impl>(std::move(routes), limits)) {}

server::~server() {
  // Connections cut at the deadline may still have work on the blocking pool that will
  // complete into the workers' io_contexts; the process is about to exit, so keep them alive.
  static auto* kept = new std::vector<std::shared_ptr<impl>>();
  if (impl_ && impl_->cutAtDeadline) kept->push_back(impl_);
}

asio::any_io_executor server::executor() { return impl_->io().get_executor(); }

std::uint16_t server::port() const { return impl_->boundPort; }

Result<void> server::listen(const std::string& host, const std::string& port, std::optional<tlsFiles> tls) {
  auto& s = *impl_;
  std::string address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  auto failure = [&](std::string_view op, const boost::system::error_code& ec) {
    std::string text = ec.message();
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return fail("listen tcp " + address + ": " + std::string(op) + (op.empty() ? "" : ": ") + text);
  };
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  tcp::resolver resolver(s.io());
  if (host.empty()) {
    auto found = resolver.resolve(tcp::v6(), "::", port.empty() ? "0" : port, tcp::resolver::passive, ec);
    if (ec) return failure("", ec);
    for (const auto& e : found) endpoints.push_back(e.endpoint());
  } else {
    auto found = resolver.resolve(host, port.empty() ? "0" : port, tcp::resolver::passive, ec);
    if (ec) return failure("", ec);
    for (const auto& e : found) endpoints.push_back(e.endpoint());
  }
  if (endpoints.empty()) return fail("listen tcp " + address + ": no suitable address found");

  tcp::acceptor acceptor(s.io());
  auto ep = endpoints.front();
  acceptor.open(ep.protocol(), ec);
  if (ec && host.empty()) {  // no IPv6 on this host: all IPv4 addresses instead
    ep = tcp::endpoint(tcp::v4(), ep.port());
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) return failure("socket", ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (host.empty() && ep.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.bind(ep, ec);
  if (ec) return failure("bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failure("listen", ec);

  if (tls) {
    s.tls.emplace(asio::ssl::context::tls_server);
    if (auto r = configureTLS(*s.tls, *tls); !r) {
      s.tls.reset();
      return r;
    }
  }
  s.maxConnections = s.limits.maxConnections != 0 ? s.limits.maxConnections : defaultMaxConnections(s.workers.size());
  s.maxPerClient = s.limits.maxConnectionsPerClient != 0 ? s.limits.maxConnectionsPerClient
                                                         : std::max<std::size_t>(1, s.maxConnections / 2);
  s.boundPort = acceptor.local_endpoint(ec).port();
  s.acceptor.emplace(std::move(acceptor));
  return {};
}

void server::run() {
  auto& s = *impl_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& w : s.workers) guards.push_back(asio::make_work_guard(w->io));
  if (s.acceptor) asio::co_spawn(s.io(), acceptLoop(s), asio::detached);
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < s.workers.size(); ++i)
    threads.emplace_back([&io = s.workers[i]->io] {
      taskScope thread;
      io.run();
    });
  s.io().run();
  for (auto& t : threads) t.join();
}

void server::shutdown() {
  auto& s = *impl_;
  if (s.shutdownStarted.exchange(true)) return;
  asio::post(s.io(), [&s] { asio::co_spawn(s.io(), drain(s), asio::detached); });
}

}  // namespace tidewharf
