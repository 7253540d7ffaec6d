// "/v1/inventory": what the panel polls.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <malloc.h>

#include <atomic>
#include <ctime>

#include "api.hpp"
#include "containers.hpp"
#include "docker.hpp"
#include "network.hpp"
#include "discovery.hpp"
#include "system.hpp"

namespace tidewharf {

namespace {

// Two inventory requests may work at once; a third is refused instead of queued.
class inventorySlots {
 public:
  bool tryAcquire() {
    int used = used_.load();
    while (used < capacity) {
      if (used_.compare_exchange_weak(used, used + 1)) return true;
    }
    return false;
  }
  void release() { used_.fetch_sub(1); }

 private:
  static constexpr int capacity = 2;
  std::atomic<int> used_{0};
};

struct slotGuard {
  inventorySlots& slots;
  ~slotGuard() { slots.release(); }
};

// Answers up to this size are written whole and sent with Content-Length; a larger document
// (an engine listing thousands of ports with long labels makes hundreds of megabytes) is sent
// as it is written, so that it is never held whole.
constexpr std::size_t wholeAnswerBytes = 256 * 1024;
constexpr std::size_t streamPartBytes = 16 * 1024;
// Below this a document is written once, straight into the answer (no larger than the pieces
// a streamed answer is sent in, so gathering it adds nothing to the peak).
constexpr std::size_t gatheredAnswerBytes = 32 * 1024;

// The document written part by part: the head, each service in its steps (a label at a time),
// the tail and its line feed, so that no part is larger than one label or one plain service.
class documentWriter {
 public:
  documentWriter(inventory doc, std::shared_ptr<slotGuard> slot) : doc_(std::move(doc)), slot_(std::move(slot)) {
    writeInventoryHead(w_, doc_);
  }
  documentWriter(const documentWriter&) = delete;
  documentWriter& operator=(const documentWriter&) = delete;
  ~documentWriter() {
    // A document this large left the allocator's free lists swollen, in whichever thread's
    // arena built it: hand the pages back rather than keep them for the life of the process.
    if (streamed_) ::malloc_trim(0);
  }

  // The whole document in body when it takes at most limit bytes; false (body empty) when it
  // must be sent as it is written. While it stays within gatherBytes it is written straight
  // into body, so that most answers are written once; past that it is only measured, written
  // to no end, so that a large one is never gathered, and one that fits is written again.
  bool writeWhole(std::string& body, std::size_t limit, std::size_t gatherBytes) {
    jsonWriter w;
    std::string scratch;
    writeInventoryHead(w, doc_);
    std::size_t size = 0;
    bool gathering = true;
    auto take = [&] {
      size += w.text().size();
      if (gathering && size <= gatherBytes) {
        w.takeInto(body);
        return true;
      }
      if (gathering) {
        gathering = false;
        std::string().swap(body);
      }
      w.takeInto(scratch);
      scratch.clear();
      return size <= limit;
    };
    for (const auto& svc : doc_.Services) {
      for (std::size_t step = 0;; ++step) {
        bool more = writeServiceStep(w, svc, step);
        if (!take()) return false;
        if (!more) break;
      }
    }
    writeInventoryTail(w, doc_);
    if (!take() || size + 1 > limit) {
      std::string().swap(body);
      return false;
    }
    if (!gathering) return !write(body, limit);
    body.push_back('\n');
    done_ = true;
    slot_.reset();
    return true;
  }

  // Appends the next parts of the document to out: at least one, then more while out stays
  // within want bytes; false once the document is complete. A part that would take out past
  // want waits for the next call, so out grows by at most one part beyond want, and every call
  // makes progress (a caller that gathers several calls into one piece relies on that).
  bool write(std::string& out, std::size_t want) {
    bool added = false;
    while (!done_) {
      if (!pending_) {
        if (next_ < doc_.Services.size()) {
          bool more = writeServiceStep(w_, doc_.Services[next_], step_++);
          if (!more) {
            doc_.Services[next_++] = service{};  // written: its memory can go
            step_ = 0;
          }
        } else {
          writeInventoryTail(w_, doc_);
          tailWritten_ = true;
        }
        pending_ = true;
      }
      if (added && out.size() + w_.text().size() > want) break;
      w_.takeInto(out);
      pending_ = false;
      added = true;
      if (tailWritten_) {
        out.push_back('\n');
        done_ = true;
      }
    }
    if (done_) slot_.reset();
    else streamed_ = true;
    return !done_;
  }

 private:
  inventory doc_;
  std::shared_ptr<slotGuard> slot_;  // a document still being sent counts as a request at work
  jsonWriter w_;
  std::size_t next_ = 0;
  std::size_t step_ = 0;      // of the service next_
  bool pending_ = false;      // a part is written in w_ and not yet handed out
  bool tailWritten_ = false;
  bool done_ = false;
  bool streamed_ = false;  // too large to be written whole
};

std::string utcNow() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, n);
}

struct inventoryState {
  explicit inventoryState(config c) : cfg(std::move(c)) {}
  const config cfg;
  inventorySlots slots;
  ipDetector addresses;
  systemCollector system;
  containerCollector containers;
};

// The host metrics, then the container blocks. Collecting reads what it needs of the engine
// and the kernel files side by side; the containers' inspect and stats (on a snapshot miss)
// come after it, so that they do not slow a loaded engine's answers within their time limit,
// and take what "/info" said from it.
awaitable<void> extend(inventoryState& s, const context& ctx, inventory& doc, std::string server,
                       std::optional<containerCounts> counts) {
  auto report = co_await s.system.collect(ctx, s.cfg.DockerSock, std::move(server), counts);
  doc.System = std::move(report.info);
  co_await s.containers.enrich(ctx, s.cfg.DockerSock, doc.Services, std::move(report.confinement));
}

// g++ 12 takes the start of this coroutine, inlined into the handler, for a frame freed by
// another allocator than the one that made it; Asio's frame allocator pairs them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<void> serveInventory(inventoryState& s, request& r, response& w) {
  using namespace asio::experimental::awaitable_operators;
  if (r.method != "GET") {
    plainError(w, 405, "method not allowed");
    co_return;
  }
  if (!requireToken(w, r, s.cfg.Token)) co_return;
  if (!s.slots.tryAcquire()) {
    w.header.set("Retry-After", "1");
    plainError(w, 503, "inventory busy");
    co_return;
  }
  auto slot = std::shared_ptr<slotGuard>(new slotGuard{s.slots});

  const bool extended = r.queryValue("system") == "1";
  const bool withSystem = extended && !s.cfg.DisableSystemInfo;
  inventory doc;
  // The list's answer names the engine, and its counters come with the list where the engine
  // can count them.
  std::string server;
  std::optional<containerCounts> counts;
  {
    auto listed = co_await dockerContainers(r.ctx, s.cfg.DockerSock, withSystem ? listScope::counted : listScope::live);
    if (!listed) {
      plainError(w, 502, listed.error().message);
      co_return;
    }
    doc.Services = servicesFrom(listed->containers);
    server = std::move(listed->server);
    counts = listed->counts;
  }  // the list is not needed any more: a long one goes back now
  doc.AgentVersion = version;
  doc.Hostname = s.cfg.Hostname;
  doc.CertificateSHA256 = s.cfg.Fingerprint;

  auto detect = [&]() -> awaitable<void> {
    auto found = co_await detectedAddresses(r.ctx, s.addresses, s.cfg);
    doc.Addresses = std::move(found.addresses);
    doc.PublicIP = std::move(found.publicIP);
    doc.PublicIPSource = std::move(found.publicIPSource);
    doc.ObservedAt = utcNow();
  };
  // The extended request is bound by the engine's answers, and the address detection needs
  // none of them: the two run side by side, the engine reads first, so that their requests go
  // out before the detection's synchronous work. Each fills its own part of the document,
  // which is therefore the same as if they ran in turn.
  if (withSystem) {
    co_await (extend(s, r.ctx, doc, std::move(server), counts) && detect());
  } else {
    co_await detect();
  }

  w.header.set("Content-Type", "application/json");
  w.header.set("Cache-Control", "no-store");
  if (!s.cfg.Fingerprint.empty()) w.header.set("X-TideWharf-Agent-Certificate-SHA256", s.cfg.Fingerprint);

  for (auto& svc : doc.Services) {
    if (!extended) svc.Labels.clear();
    if (!withSystem) svc.Container.reset();
  }
  w.status = 200;
  auto writer = std::make_shared<documentWriter>(std::move(doc), std::move(slot));
  if (writer->writeWhole(w.body, wholeAnswerBytes, gatheredAnswerBytes)) co_return;
  w.stream = [writer](std::string& out) { return writer->write(out, streamPartBytes); };
}

}  // namespace

handlerFn inventoryHandler(const config& cfg) {
  auto state = std::make_shared<inventoryState>(cfg);
  return [state](request& r, response& w) -> awaitable<void> { return serveInventory(*state, r, w); };
}
#pragma GCC diagnostic pop

}  // namespace tidewharf
