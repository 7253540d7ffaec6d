// The provisioning code: any name, endpoint, token and fingerprint survive the round trip
// through the JSON payload and the base64url code.
#include <boost/json.hpp>

#include "flags.hpp"
#include "fuzz_util.hpp"
#include "json.hpp"
#include "model.hpp"
#include "provisioning.hpp"

using namespace tidewharf;

namespace {

std::string unbase64URL(std::string_view s) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0, value = 0;
  for (char c : s) {
    auto at = alphabet.find(c);
    TW_FUZZ_CHECK(at != std::string::npos);
    value = (value << 6) | static_cast<unsigned>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  TW_FUZZ_CHECK(bits < 6 && (value & ((1u << bits) - 1)) == 0);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = fuzzing::split(fuzzing::bytes(data, size), 4);
  provisionPayload p;
  p.Name = parts[0];
  p.Endpoint = parts[1];
  p.Token = parts[2];
  p.Fingerprint = parts[3];
  p.Agent = "fuzz";
  auto code = encodeCode(toJson(p));
  TW_FUZZ_CHECK(code.starts_with("TWAG1-"));
  auto json = unbase64URL(std::string_view(code).substr(6));
  TW_FUZZ_CHECK(base64URL(json) == code.substr(6));
  boost::system::error_code ec;
  auto v = boost::json::parse(json, ec);
  TW_FUZZ_CHECK(!ec && v.is_object());
  // Bytes that are not UTF-8 cannot travel in JSON text; the writer replaces them, so only
  // valid UTF-8 fields must come back unchanged.
  auto validUTF8 = [](std::string_view s) {
    while (!s.empty()) {
      auto n = decodeRune(s).second;
      if (n == 0) return false;
      s.remove_prefix(n);
    }
    return true;
  };
  auto same = [&](const char* key, const std::string& want) {
    auto* f = v.as_object().if_contains(key);
    if (want.empty() && std::string_view(key) == "fingerprint") {
      TW_FUZZ_CHECK(f == nullptr);
      return;
    }
    TW_FUZZ_CHECK(f && f->is_string());
    if (validUTF8(want)) TW_FUZZ_CHECK(std::string_view(f->as_string()) == want);
  };
  same("name", p.Name);
  same("endpoint", p.Endpoint);
  same("token", p.Token);
  same("fingerprint", p.Fingerprint);
  same("agent", p.Agent);
  TW_FUZZ_CHECK(v.as_object().at("v").as_int64() == 1);
  return 0;
}
