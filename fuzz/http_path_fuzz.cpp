// The request path and query rules the router applies to every request.
#include "fuzz_util.hpp"
#include "server.hpp"

using namespace tidewharf;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzzing::bytes(data, size);
  auto clean = canonicalPath(text);
  TW_FUZZ_CHECK(!clean.empty() && clean.front() == '/');
  TW_FUZZ_CHECK(canonicalPath(clean) == clean);
  if (auto plain = unescapePath(text)) {
    // Escaping for a Location header and unescaping again gives the same path.
    auto back = unescapePath(escapePath(*plain));
    TW_FUZZ_CHECK(back && *back == *plain);
  }
  auto parts = fuzzing::split(text, 2);
  (void)queryFirstValue(parts[0], parts[1]);
  auto key = canonicalHeaderKey(text);
  TW_FUZZ_CHECK(key.size() == text.size());
  TW_FUZZ_CHECK(canonicalHeaderKey(key) == key);
  return 0;
}
