// The environment file: the agent reads it as root at every start.
#include "credentials.hpp"
#include "fuzz_util.hpp"

using namespace tidewharf;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzzing::bytes(data, size);
  auto parsed = parseEnvironment(text, "agent.env");
  // Reading the same bytes from a file must agree with parsing them.
  auto path = fuzzing::writeScratch("agent.env", text);
  auto read = readEnvironmentFile(path);
  TW_FUZZ_CHECK(parsed.has_value() == read.has_value());
  if (parsed) {
    TW_FUZZ_CHECK(*parsed == *read);
    for (const auto& [key, value] : *parsed) {
      TW_FUZZ_CHECK(!key.empty());
      (void)value;
    }
  }
  return 0;
}
