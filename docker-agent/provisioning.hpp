#pragma once
// Provisioning codes: one line ("TWAG1-" + unpadded URL-safe Base64 of compact JSON) that
// gives the panel the agent's name, endpoint, certificate fingerprint and a credential.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "model.hpp"

namespace tidewharf {

// The host's outbound address, or "" (routeIP in production; tests pass their own).
using routeFn = std::function<std::string()>;

// The host placed in a code: the override, the advertise address, a usable listen host,
// the route address, then "127.0.0.1". route is only asked when it is reached; empty
// means routeIP.
std::string endpointHost(const config& cfg, std::string_view hostOverride, const routeFn& route = {});

// "https://HOST:PORT" (or "http://…" without TLS); an IPv6 host is bracketed.
Result<std::string> provisionEndpoint(const config& cfg, std::string_view hostOverride, const routeFn& route = {});

// The reusable code carrying the permanent token (version 1).
Result<std::string> provisionCode(const config& cfg, std::string_view hostOverride, const routeFn& route = {});

struct oneTimeCode {
  std::string code;
  std::chrono::system_clock::time_point expires;
};

// The one-time code (version 2); stores its enrollment once every check has passed.
Result<oneTimeCode> enrollmentCode(const config& cfg, std::string_view hostOverride, std::chrono::nanoseconds ttl,
                                   std::chrono::system_clock::time_point now, const routeFn& route = {});

// RFC 4648 section 5 alphabet, no padding.
std::string base64URL(std::string_view bytes);

// "TWAG1-" + base64URL(json).
std::string encodeCode(std::string_view json);

}  // namespace tidewharf
