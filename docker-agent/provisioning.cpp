/*
 * Builds the reusable and the one-time provisioning code from the agent's config. Both paths check
 * the token, work out the endpoint URL, fill a payload and pass its JSON to encodeCode; the
 * certificate fingerprint goes in when TLS is on, which the one-time code requires. The first step
 * that fails ends the path with an error, so no partial code comes out. The reusable code carries
 * cfg.Token itself, the one-time code the secret of an enrollment created for it.
 */
#include "provisioning.hpp"

#include "certificates.hpp"
#include "credentials.hpp"
#include "enroll.hpp"
#include "json.hpp"
#include "network.hpp"
#include "server.hpp"
#include "text.hpp"

namespace tidewharf {

namespace {

constexpr std::string_view noToken = "no valid token configured; run 'sudo tidewharf-docker-agent init'";

Result<std::string> fingerprintOf(const config& cfg) {
  auto fp = certificateFingerprint(cfg.CertFile);
  // The error's kind is passed on unchanged; the message alone gains the advice.
  if (!fp)
    return fail("TLS certificate: " + fp.error().message + " (run 'sudo tidewharf-docker-agent init')", fp.error().kind);
  return fp;
}

}  // namespace

std::string endpointHost(const config& cfg, std::string_view hostOverride, const routeFn& route) {
  // Taken as given apart from trimming, so an override must be a bare host: provisionEndpoint adds
  // the port itself, and would bracket "host:8443" like an IPv6 address.
  if (auto host = trimSpace(hostOverride); !host.empty()) return std::string(host);
  if (auto advertised = validIP(cfg.AdvertiseIP); !advertised.empty()) return advertised;
  if (auto split = splitHostPort(cfg.Listen)) {
    const std::string& host = split->first;
    if (auto ip = parseIP(host)) {
      if (!ip->isUnspecified() && !ip->isLoopback()) return ip->canonical();
    } else if (!host.empty() && host != "localhost") {
      return host;
    }
  }
  if (auto routed = route ? route() : routeIP(); !routed.empty()) return routed;
  return "127.0.0.1";
}

Result<std::string> provisionEndpoint(const config& cfg, std::string_view hostOverride, const routeFn& route) {
  // Needed even with an override, since the port comes from cfg.Listen.
  auto split = listenAddress(cfg.Listen);
  if (!split) return std::unexpected(wrap("invalid listen address", split.error()));
  std::string host = endpointHost(cfg, hostOverride, route);
  std::string hostPort = host.find(':') != std::string::npos ? "[" + host + "]:" + split->second
                                                             : host + ":" + split->second;
  return std::string(cfg.TLS ? "https" : "http") + "://" + hostPort;
}

Result<std::string> provisionCode(const config& cfg, std::string_view hostOverride, const routeFn& route) {
  if (!validToken(cfg.Token)) return fail(std::string(noToken));
  auto endpoint = provisionEndpoint(cfg, hostOverride, route);
  if (!endpoint) return std::unexpected(endpoint.error());
  provisionPayload payload;
  payload.Version = 1;
  payload.Name = cfg.Hostname;
  payload.Endpoint = std::move(*endpoint);
  payload.Token = cfg.Token;
  payload.Agent = version;
  if (cfg.TLS) {
    auto fp = fingerprintOf(cfg);
    if (!fp) return std::unexpected(fp.error());
    payload.Fingerprint = std::move(*fp);
  }
  return encodeCode(toJson(payload));
}

Result<oneTimeCode> enrollmentCode(const config& cfg, std::string_view hostOverride, std::chrono::nanoseconds ttl,
                                   std::chrono::system_clock::time_point now, const routeFn& route) {
  if (!cfg.TLS) return fail("one-time codes require HTTPS; use --static with plain HTTP");
  if (!validToken(cfg.Token)) return fail(std::string(noToken));
  auto endpoint = provisionEndpoint(cfg, hostOverride, route);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto fp = fingerprintOf(cfg);
  if (!fp) return std::unexpected(fp.error());
  // Last of the steps that can fail: placed earlier, an unreadable certificate would leave a
  // stored enrollment whose code was never handed out.
  auto created = createEnrollment(cfg, ttl, now);
  if (!created) return std::unexpected(created.error());

  enrollmentPayload payload;
  payload.Version = 2;
  payload.Name = cfg.Hostname;
  payload.Endpoint = std::move(*endpoint);
  payload.Enroll = std::move(created->secret);
  payload.Fingerprint = std::move(*fp);
  payload.Expires = unixSeconds(created->expires);
  payload.Agent = version;
  return oneTimeCode{encodeCode(toJson(payload)), created->expires};
}

std::string base64URL(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds 4n/3 up, the exact unpadded length: 1 byte gives 2 characters, 2 give 3, 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  // Without the unsigned char step, a byte from 0x80 up could sign-extend and overwrite its
  // neighbours in n with ones.
  auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    out += alphabet[n & 63];
  }
  // Leftover bytes sit at the top of the 24-bit group, so the unused low bits are zero: "M" gives
  // "TQ" and "Ma" gives "TWE".
  if (std::size_t rest = bytes.size() - i; rest == 1) {
    unsigned n = at(i) << 16;
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
  } else if (rest == 2) {
    unsigned n = at(i) << 16 | at(i + 1) << 8;
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
  }
  return out;
}

std::string encodeCode(std::string_view json) { return "TWAG1-" + base64URL(json); }

}  // namespace tidewharf
