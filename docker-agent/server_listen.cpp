// The listener: accept loop, one strand per connection, TLS handshake and protocol choice,
// the worker threads and the graceful stop.
#include <malloc.h>
#include <sched.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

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

}  // namespace

connectionScope::connectionScope(server::impl& s) : s_(s) {
  int open = s_.connections.fetch_add(1) + 1;
  int peak = s_.connectionPeak.load();
  while (open > peak && !s_.connectionPeak.compare_exchange_weak(peak, open)) {
  }
}

// A burst of connections (a slow-client attack holds hundreds, each with its TLS buffers)
// leaves the heap fragmented, and the allocator keeps those pages. Once most of them are
// gone, or the last one after a run of new connections, give the free pages back; a
// panel's polling trims only every 32 connections.
connectionScope::~connectionScope() {
  static std::atomic<int> closedSinceTrim{0};
  int open = s_.connections.fetch_sub(1) - 1;
  int closed = closedSinceTrim.fetch_add(1) + 1;
  int peak = s_.connectionPeak.load();
  bool fell = peak >= 64 && open <= peak / 4 && s_.connectionPeak.compare_exchange_strong(peak, open);
  if (fell || (open == 0 && closed >= 32)) {
    closedSinceTrim.store(0);
    ::malloc_trim(0);
  }
}

namespace {

awaitable<void> session(server::impl& s, tcp::socket socket) {
  connectionScope scope(s);
  boost::system::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  std::string remote = ec ? std::string("unknown") : endpointText(peer);
  socket.set_option(tcp::no_delay(true), ec);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  try {
    if (!s.tls) {
      co_await serveHttp1(s, stream, buffer, remote);
      co_return;
    }
    tlsStream tls(std::move(stream), *s.tls);
    tls.next_layer().expires_after(s.limits.readHeaderTimeout);
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, tuple);
    if (hec) {
      logLine("http: TLS handshake error from " + remote + ": " + hec.message());
      co_return;
    }
    tls.next_layer().expires_never();
    if (negotiatedProtocol(tls) == "h2")
      co_await serveHttp2(s, tls, remote);
    else
      co_await serveHttp1(s, tls, buffer, remote);
  } catch (const std::exception& e) {
    logLine("http: connection from " + remote + " failed: " + e.what());
  }
}

awaitable<void> acceptLoop(server::impl& s) {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto [ec, socket] = co_await s.acceptor->async_accept(asio::make_strand(s.io), tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !s.acceptor->is_open()) co_return;
      // Out of descriptors and the like: wait a little and go on, like a busy server should.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
      logLine("http: Accept error: " + ec.message() + "; retrying in " + std::to_string(backoff.count()) + "ms");
      asio::steady_timer t(s.io, backoff);
      co_await t.async_wait(tuple);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, session(s, std::move(socket)), asio::detached);
  }
}

awaitable<void> drain(server::impl& s) {
  boost::system::error_code ec;
  if (s.acceptor) s.acceptor->close(ec);
  s.stopping.fire();
  closeIdleHttp1(s);
  auto deadline = steadyClock::now() + s.limits.shutdownGrace;
  asio::steady_timer t(s.io);
  while (s.connections.load() > 0) {
    if (steadyClock::now() >= deadline) {
      s.cutAtDeadline = true;
      break;
    }
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(tuple);
  }
  s.io.stop();
}

}  // namespace

server::server(router routes, serverLimits limits) : impl_(std::make_shared<impl>(std::move(routes), limits)) {}

server::~server() {
  // Connections cut at the deadline may still have work on the blocking pool that will
  // complete into this io_context; the process is about to exit, so keep it alive.
  static auto* kept = new std::vector<std::shared_ptr<impl>>();
  if (impl_ && impl_->cutAtDeadline) kept->push_back(impl_);
}

asio::any_io_executor server::executor() { return impl_->io.get_executor(); }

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
  tcp::resolver resolver(s.io);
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

  tcp::acceptor acceptor(s.io);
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
  s.boundPort = acceptor.local_endpoint(ec).port();
  s.acceptor.emplace(std::move(acceptor));
  return {};
}

void server::run() {
  auto& s = *impl_;
  auto guard = asio::make_work_guard(s.io);
  if (s.acceptor) asio::co_spawn(s.io, acceptLoop(s), asio::detached);
  std::vector<std::thread> threads;
  unsigned n = workerCount();
  for (unsigned i = 1; i < n; ++i)
    threads.emplace_back([&s] {
      taskScope thread;
      s.io.run();
    });
  s.io.run();
  for (auto& t : threads) t.join();
}

void server::shutdown() {
  auto& s = *impl_;
  if (s.shutdownStarted.exchange(true)) return;
  asio::post(s.io, [&s] { asio::co_spawn(s.io, drain(s), asio::detached); });
}

}  // namespace tidewharf
