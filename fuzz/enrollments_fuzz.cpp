// The enrollment file: its JSON, and reading it from disk.
#include "enroll.hpp"
#include "fuzz_util.hpp"
#include "json.hpp"
#include "model.hpp"

using namespace tidewharf;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzzing::bytes(data, size);
  std::vector<enrollment> list;
  if (decodeJson(text, list)) {
    // What the store writes, it reads back the same.
    std::vector<enrollment> again;
    TW_FUZZ_CHECK(decodeJson(toJson(list), again).has_value());
    TW_FUZZ_CHECK(again == list);
  }
  auto read = readEnrollments(fuzzing::writeScratch("enrollments.json", text));
  (void)read;
  return 0;
}
