/*
 * Tests how an agent picks the address it advertises and packs it, with its credentials, into a
 * text code. The first tests cover the pieces: the base64 variant, the choice of host and the
 * endpoint URL. The fixture's tests then build whole codes from a real certificate and read them
 * back with a decoder written here, so a mistake in the encoder cannot cancel itself out. The
 * route lookup is passed in as a callback, which keeps results independent of the machine's
 * network. The openssl and sha256sum commands must be installed.
 */
#include "provisioning.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/json/parse.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "agent_process.hpp"
#include "enroll.hpp"
#include "files.hpp"
#include "temp_dir.hpp"

namespace tidewharf {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::shellOutput;

// Decodes a code independently of the encoder: strip the prefix, map the URL-safe alphabet
// back, pad, and let OpenSSL decode.
std::optional<std::string> decodeCode(std::string code) {
  if (!code.starts_with("TWAG1-")) return std::nullopt;
  std::string b = code.substr(6);
  // EVP_DecodeBlock skips surrounding whitespace and takes "=" as padding, so a code carrying
  // either has to be refused here, before decoding.
  if (b.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") != std::string::npos)
    return std::nullopt;
  // Four characters carry three bytes; a remainder of one character holds only 6 bits, less than a
  // byte, so no encoder produces it.
  if (b.size() % 4 == 1) return std::nullopt;
  for (char& c : b) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // The outer modulo turns 4 into 0 when the length is already a multiple of four. Lengths 2 and 3
  // modulo 4 give 2 and 1.
  std::size_t pad = (4 - b.size() % 4) % 4;
  b.append(pad, '=');
  std::string out(b.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(b.data()),
                          static_cast<int>(b.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so its result is a multiple of three. "Zg"
  // becomes "Zg==", decodes to 3 bytes, and dropping the 2 padding bytes leaves "f".
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Boost.JSON objects iterate in insertion order, so comparing this list checks the order of the
// fields in the code as well as their presence.
std::vector<std::string> keysOf(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

TEST(base64URLTest, rfc4648_vectors_without_padding) {
  // The last two rows reach the two characters that differ from standard base64: bytes fb ff split
  // into the 6-bit values 62, 63 and 60, giving "-", "_" and "8".
  struct {
    std::string in, out;
  } cases[] = {
      {"", ""},           {"f", "Zg"},         {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
      {"\xff\xff\xfe", "___-"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64URL(c.in), c.out) << c.in;
  // Every byte value makes the round trip, NUL included. 256 bytes leave one over after groups of
  // three, so the unpadded ending is exercised too: 342 characters, padded to 344, decode to 258
  // less 2.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(decodeCode(encodeCode(all)), all);
}

TEST(endpointHostTest, first_match_wins) {
  // The order is override, advertised address, listen host, route, then 127.0.0.1. A non-blank
  // override is trimmed and otherwise taken unchecked, while an advertised value must be an IP
  // address that is neither loopback nor link-local. A listen host is passed over when it is a
  // wildcard, loopback or lower-case "localhost", yet a link-local one is kept.
  struct {
    std::string listen, advertise, override_, route, want;
  } cases[] = {
      {"0.0.0.0:9876", "", "", "192.0.2.7", "192.0.2.7"},
      {"0.0.0.0:9876", "", "", "", "127.0.0.1"},
      {"[::]:9876", "", "", "", "127.0.0.1"},
      {":9876", "", "", "192.0.2.7", "192.0.2.7"},
      {"127.0.0.1:9876", "", "", "192.0.2.7", "192.0.2.7"},
      {"[::1]:9876", "", "", "192.0.2.7", "192.0.2.7"},
      {"localhost:9876", "", "", "192.0.2.7", "192.0.2.7"},
      {"LOCALHOST:9876", "", "", "192.0.2.7", "LOCALHOST"},
      {"agent-host:9876", "", "", "192.0.2.7", "agent-host"},
      {"10.1.2.3:9876", "", "", "192.0.2.7", "10.1.2.3"},
      {"[2001:db8:0::1]:9876", "", "", "192.0.2.7", "2001:db8::1"},
      {"169.254.1.1:9876", "", "", "192.0.2.7", "169.254.1.1"},
      {"[fe80::1]:9876", "", "", "192.0.2.7", "fe80::1"},
      {"224.0.0.1:9876", "", "", "192.0.2.7", "224.0.0.1"},
      {"no-port", "", "", "192.0.2.7", "192.0.2.7"},
      {"10.1.2.3:9876", "198.51.100.4", "", "192.0.2.7", "198.51.100.4"},
      {"10.1.2.3:9876", " 2001:db8::5 ", "", "", "2001:db8::5"},
      {"10.1.2.3:9876", "127.0.0.1", "", "", "10.1.2.3"},
      {"10.1.2.3:9876", "169.254.3.3", "", "", "10.1.2.3"},
      {"10.1.2.3:9876", "not-an-ip", "", "", "10.1.2.3"},
      {"10.1.2.3:9876", "198.51.100.4", "  fd00::5 ", "", "fd00::5"},
      {"10.1.2.3:9876", "198.51.100.4", "panel.example:bad", "", "panel.example:bad"},
      {"10.1.2.3:9876", "", " \t ", "", "10.1.2.3"},
  };
  for (const auto& c : cases) {
    config cfg;
    cfg.Listen = c.listen;
    cfg.AdvertiseIP = c.advertise;
    EXPECT_EQ(endpointHost(cfg, c.override_, [&] { return c.route; }), c.want)
        << c.listen << " | " << c.advertise << " | " << c.override_;
  }
}

TEST(endpointHostTest, route_is_asked_only_when_reached) {
  config cfg;
  cfg.Listen = "10.1.2.3:9876";
  // Counts the lookups, to show that the callback runs only after the earlier sources have yielded
  // nothing, and then just once.
  int asked = 0;
  auto route = [&] {
    ++asked;
    return std::string("192.0.2.7");
  };
  EXPECT_EQ(endpointHost(cfg, "", route), "10.1.2.3");
  EXPECT_EQ(asked, 0);
  cfg.Listen = "0.0.0.0:1";
  EXPECT_EQ(endpointHost(cfg, "", route), "192.0.2.7");
  EXPECT_EQ(asked, 1);
}

TEST(provisionEndpointTest, scheme_host_and_port_as_written) {
  // The port is copied as text, so "09876" keeps its zero, and an IPv6 host gets its brackets back
  // after the host choice has removed them.
  struct {
    std::string listen;
    bool tls;
    std::string override_, want;
  } cases[] = {
      {"0.0.0.0:9876", true, "", "https://192.0.2.7:9876"},
      {"0.0.0.0:9876", false, "", "http://192.0.2.7:9876"},
      {"0.0.0.0:09876", true, "", "https://192.0.2.7:09876"},
      {"127.0.0.1:9876", true, " fd00::5 ", "https://[fd00::5]:9876"},
      {"[2001:db8::1]:443", true, "", "https://[2001:db8::1]:443"},
      {"agent-host:9876", false, "", "http://agent-host:9876"},
  };
  for (const auto& c : cases) {
    config cfg;
    cfg.Listen = c.listen;
    cfg.TLS = c.tls;
    auto r = provisionEndpoint(cfg, c.override_, [] { return std::string("192.0.2.7"); });
    ASSERT_TRUE(r) << c.listen << ": " << r.error().message;
    EXPECT_EQ(*r, c.want);
  }
  // A port the panel could not reach, or that listening would wrap onto another one.
  for (std::string bad : {"127.0.0.1", "", "[::1", "::1:80", "[::1]x:80", "a[b:80", "0.0.0.0:https", "10.0.0.1:",
                          "0.0.0.0:70000", "[::1]:65536", "0.0.0.0:+80"}) {
    // Cut to 16 bits, 70000 would turn into port 4464 and 65536 into 0, so both must be refused
    // rather than converted.
    config cfg;
    cfg.Listen = bad;
    auto r = provisionEndpoint(cfg, "", [] { return std::string(); });
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message.starts_with("invalid listen address: ")) << r.error().message;
  }
}

// Gives each test its own directory, key pair and valid TLS config, which the test then spoils in
// one or more places.
class codes : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.Listen = "0.0.0.0:9876";
    cfg.Token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // The characters <, & and > are here to show how the JSON writer escapes them.
    cfg.Hostname = "host<&>1";
    cfg.TLS = true;
    cfg.CertFile = dir + "/agent.crt";
    cfg.KeyFile = dir + "/agent.key";
    std::string gen = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=t "
                      "-keyout " + cfg.KeyFile + " -out " + cfg.CertFile + " 2>/dev/null";
    ASSERT_EQ(std::system(gen.c_str()), 0);
    // Computes the expected fingerprint outside the code under test: SHA-256 over the DER form, as
    // 64 hex digits. The length check also relies on shellOutput dropping the final newline.
    fingerprint = shellOutput("openssl x509 -in " + cfg.CertFile + " -outform DER | sha256sum | cut -d' ' -f1");
    ASSERT_EQ(fingerprint.size(), 64u);
  }

  static std::string route() { return "192.0.2.7"; }

  // Uses EXPECT because ASSERT cannot return from a non-void function. After a failed decode the
  // caller gets an empty object, and its at() calls then throw and fail the test.
  json::object decoded(const std::string& code) {
    auto text = decodeCode(code);
    EXPECT_TRUE(text.has_value()) << code;
    if (!text) return {};
    EXPECT_EQ(text->find_first_of(" \n"), std::string::npos) << "compact JSON";
    return json::parse(*text).as_object();
  }

  // Must stay declared before dir, which is initialised from it; members are constructed in
  // declaration order.
  tidewharf::testing::tempDir scratch{"tw-provision"};
  std::string dir = scratch.path();
  std::string fingerprint;
  config cfg;
  // The 700 ms show that expiry is cut to whole seconds in the code: 15 minutes later is
  // 1,800,000,900.7, written as 1800000900.
  systemTime now = systemTime(std::chrono::seconds(1'800'000'000)) + 700ms;
};

TEST_F(codes, static_code_with_tls) {
  auto code = provisionCode(cfg, "", route);
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_EQ(code->find_first_of("=\n+/"), std::string::npos);
  auto text = decodeCode(*code);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"v\":1,\"name\":\"host\\u003c\\u0026\\u003e1\",\"endpoint\":\"https://192.0.2.7:9876\",\"token\":\"" +
                       cfg.Token + "\",\"fingerprint\":\"" + fingerprint + "\",\"agent\":\"0.38.7\"}");
}

TEST_F(codes, static_code_without_tls_has_no_fingerprint) {
  cfg.TLS = false;
  cfg.CertFile = dir + "/missing.crt";  // not even looked at
  auto code = provisionCode(cfg, "", route);
  ASSERT_TRUE(code) << code.error().message;
  auto o = decoded(*code);
  EXPECT_EQ(keysOf(o), (std::vector<std::string>{"v", "name", "endpoint", "token", "agent"}));
  EXPECT_EQ(o.at("v").as_int64(), 1);
  EXPECT_EQ(o.at("endpoint").as_string(), "http://192.0.2.7:9876");
}

TEST_F(codes, static_code_refusals) {
  // The row with both an empty token and a bad address shows that the token is checked first. The
  // last row names a file that exists but holds a key instead of a certificate.
  struct {
    std::string token, listen, cert, prefix;
  } cases[] = {
      {"", "0.0.0.0:9876", "", "no valid token configured; run 'sudo tidewharf-docker-agent init'"},
      {"short-token-123456789", "0.0.0.0:9876", "", "no valid token configured; run 'sudo tidewharf-docker-agent init'"},
      {"replace-with-a-long-random-token-please", "0.0.0.0:9876", "",
       "no valid token configured; run 'sudo tidewharf-docker-agent init'"},
      {"", "no-port", "", "no valid token configured"},
      {cfg.Token, "no-port", "", "invalid listen address: "},
      {cfg.Token, "0.0.0.0:9876", "/missing.crt", "TLS certificate: "},
      {cfg.Token, "0.0.0.0:9876", "/agent.key", "TLS certificate: "},
  };
  for (const auto& c : cases) {
    config x = cfg;
    x.Token = c.token;
    x.Listen = c.listen;
    if (!c.cert.empty()) x.CertFile = dir + c.cert;
    auto r = provisionCode(x, "", route);
    ASSERT_FALSE(r) << c.token << " " << c.listen;
    EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << r.error().message;
    // The cause in the middle of the message varies, so only its fixed start and closing hint are
    // compared.
    if (c.prefix.starts_with("TLS")) {
      EXPECT_TRUE(r.error().message.ends_with(" (run 'sudo tidewharf-docker-agent init')")) << r.error().message;
    }
  }
}

TEST_F(codes, one_time_code_is_stored_as_a_hash_with_the_same_expiry) {
  auto code = enrollmentCode(cfg, " fd00::5 ", 15min, now, route);
  ASSERT_TRUE(code) << code.error().message;
  // The returned time keeps its fraction of a second, unlike the whole seconds inside the code and
  // the store.
  EXPECT_EQ(code->expires, now + 15min);
  auto o = decoded(code->code);
  EXPECT_EQ(keysOf(o), (std::vector<std::string>{"v", "name", "endpoint", "enroll", "fingerprint", "expires", "agent"}));
  EXPECT_EQ(o.at("v").as_int64(), 2);
  EXPECT_EQ(o.at("name").as_string(), "host<&>1");
  EXPECT_EQ(o.at("endpoint").as_string(), "https://[fd00::5]:9876");
  EXPECT_EQ(o.at("fingerprint").as_string(), fingerprint);
  EXPECT_EQ(o.at("agent").as_string(), "0.38.7");
  EXPECT_EQ(o.at("expires").as_int64(), 1'800'000'900);
  std::string secret(o.at("enroll").as_string());
  EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(secret, cfg.Token);
  EXPECT_EQ(code->code.find(base64URL(cfg.Token)), std::string::npos);

  // The store must hold only the hash of the secret, with the same expiry as the code, so reading
  // the file does not reveal a usable code.
  auto stored = readEnrollments(enrollmentPath(cfg));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].TokenSHA256, hashToken(secret));
  EXPECT_EQ((*stored)[0].Expires, o.at("expires").as_int64());
  auto file = readFile(enrollmentPath(cfg));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->find(secret), std::string::npos);
}

TEST_F(codes, one_time_code_lifetime_ends_are_accepted) {
  // Both limits are inclusive. The casts give the list a single type, since minutes and hours are
  // different duration types.
  for (auto ttl : {std::chrono::nanoseconds(1min), std::chrono::nanoseconds(168h)}) {
    auto code = enrollmentCode(cfg, "", ttl, now, route);
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_EQ(decoded(code->code).at("expires").as_int64(), unixSeconds(now + ttl));
  }
}

TEST_F(codes, one_time_code_checks_in_order_and_store_nothing_on_failure) {
  // Most rows also break checks that come later, so the message received proves the order: HTTPS,
  // token, listen address, certificate, lifetime.
  struct {
    const char* name;
    bool tls;
    std::string token, listen, cert;
    std::chrono::nanoseconds ttl;
    std::string prefix;
  } cases[] = {
      {"plain http first", false, "", "no-port", "/missing.crt", 30s,
       "one-time codes require HTTPS; use --static with plain HTTP"},
      {"token", true, "replace-with-xxxxxxxxxxxxxxxxxxxx", "no-port", "/missing.crt", 30s,
       "no valid token configured; run 'sudo tidewharf-docker-agent init'"},
      {"listen", true, cfg.Token, "no-port", "/missing.crt", 30s, "invalid listen address: "},
      {"certificate", true, cfg.Token, "0.0.0.0:1", "/missing.crt", 30s, "TLS certificate: "},
      {"too short", true, cfg.Token, "0.0.0.0:1", "", 30s, "enrollment code lifetime must be between 1m and 168h"},
      {"too long", true, cfg.Token, "0.0.0.0:1", "", 169h, "enrollment code lifetime must be between 1m and 168h"},
  };
  for (const auto& c : cases) {
    config x = cfg;
    x.TLS = c.tls;
    x.Token = c.token;
    x.Listen = c.listen;
    if (!c.cert.empty()) x.CertFile = dir + c.cert;
    auto r = enrollmentCode(x, "", c.ttl, now, route);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << c.name << ": " << r.error().message;
    // Looked at after every refusal: the store must not even be created until all checks have
    // passed.
    EXPECT_FALSE(fs::exists(enrollmentPath(cfg))) << c.name;
  }
}

TEST_F(codes, unwritable_store_fails_the_code) {
  // Unlike a read-only mode, a directory in the way also stops a write when the tests run as root.
  fs::create_directory(enrollmentPath(cfg));  // a directory where the file should be
  auto r = enrollmentCode(cfg, "", 15min, now, route);
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace tidewharf
