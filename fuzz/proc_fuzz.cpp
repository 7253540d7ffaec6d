// The /proc parsers and os-release: each parser gets the whole input.
#include "fuzz_util.hpp"
#include "system.hpp"
#include "text.hpp"

using namespace tidewharf;

// Nothing checks the parsed values: a run fails only if a parser crashes, hangs or trips a
// sanitizer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzzing::bytes(data, size);
  if (auto l = parseLoadavg(text)) (void)l;
  auto mem = parseMeminfo(text);
  (void)mem;
  if (auto c = parseCPUStat(text)) (void)c;
  if (auto n = parseNetDev(text)) (void)n;
  (void)splitFields(text);
  (void)parseUnsigned(text);
  (void)parseFloat(text);
  (void)skipTrafficInterface(text);
  // osReleaseName takes what writeScratch returns rather than the text, so this input goes through
  // a file.
  auto name = osReleaseName(fuzzing::writeScratch("os-release", text));
  (void)name;
  return 0;
}
