// The route table, "/healthz" and "/v1/diagnostics".
#include "api.hpp"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>



#include "enroll.hpp"
#include "system.hpp"
#include "text.hpp"

#if defined(__SANITIZE_ADDRESS__)
// From the AddressSanitizer runtime (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tidewharf {

namespace {

std::optional<std::int64_t> openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  std::int64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace

std::optional<std::uint64_t> rssFromStatm(std::string_view statm, std::uint64_t pageSize) {
  auto fields = splitFields(statm);
  if (fields.size() < 2) return std::nullopt;
  auto pages = parseUnsigned(fields[1]);
  if (!pages) return std::nullopt;
  return *pages * pageSize;
}

agentHealthMetrics agentDiagnostics() {
  agentHealthMetrics m;
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer replaces malloc, and glibc's statistics then stay at zero.
  m.HeapAllocBytes = __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 heap = ::mallinfo2();
  m.HeapAllocBytes = static_cast<std::uint64_t>(heap.uordblks) + static_cast<std::uint64_t>(heap.hblkhd);
#endif
  m.Tasks = std::max<std::int64_t>(1, liveTasks());
  long page = ::sysconf(_SC_PAGESIZE);
  if (page > 0) m.RSSBytes = rssFromStatm(readTrimmed("/proc/self/statm"), static_cast<std::uint64_t>(page));
  m.OpenFDs = openDescriptors();
  return m;
}

handlerFn healthHandler(const config& cfg) {
  return [fingerprint = cfg.Fingerprint](request& r, response& w) -> awaitable<void> {
    if (r.method != "GET") {
      plainError(w, 405, "method not allowed");
      co_return;
    }
    w.header.set("Content-Type", "application/json");
    w.header.set("Cache-Control", "no-store");
    if (!fingerprint.empty()) w.header.set("X-TideWharf-Agent-Certificate-SHA256", fingerprint);
    w.status = 200;
    w.body = R"({"status":"ok"})";
    co_return;
  };
}

handlerFn diagnosticsHandler(const config& cfg) {
  return [token = cfg.Token](request& r, response& w) -> awaitable<void> {
    if (r.method != "GET") {
      plainError(w, 405, "method not allowed");
      co_return;
    }
    if (!requireToken(w, r, token)) co_return;
    w.header.set("Content-Type", "application/json");
    w.header.set("Cache-Control", "no-store");
    jsonWriter json;
    writeJson(json, agentDiagnostics());
    w.status = 200;
    w.body = json.take();
    w.body.push_back('\n');
    co_return;
  };
}

router handler(const config& cfg) {
  router routes;
  routes.handle("/healthz", healthHandler(cfg), true);
  routes.handle("/v1/diagnostics", diagnosticsHandler(cfg), true);
  routes.handle("/v1/inventory", inventoryHandler(cfg));
  routes.handle("/v1/enroll", enrollHandler(cfg));
  return routes;
}

}  // namespace tidewharf
