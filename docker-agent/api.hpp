#pragma once
// The route table of the HTTP API and the small endpoints that live beside it.
#include "model.hpp"
#include "server.hpp"

namespace tidewharf {

// The route table: "/healthz", "/v1/diagnostics", "/v1/inventory" and "/v1/enroll", with the
// objects they share for the life of the server. cfg has Fingerprint filled in.
router handler(const config& cfg);

// "/healthz": liveness, no authentication, repeats the certificate fingerprint.
handlerFn healthHandler(const config& cfg);

// "/v1/diagnostics": the agent's own resource use, Bearer token.
handlerFn diagnosticsHandler(const config& cfg);

// "/v1/inventory": the inventory document, Bearer token, at most two at a time.
handlerFn inventoryHandler(const config& cfg);

// The agent process's own resource use; never fails, unmeasured values stay absent.
agentHealthMetrics agentDiagnostics();

// The pure parts of agentDiagnostics: "rss_bytes" from the text of /proc/self/statm.
std::optional<std::uint64_t> rssFromStatm(std::string_view statm, std::uint64_t pageSize);

}  // namespace tidewharf
