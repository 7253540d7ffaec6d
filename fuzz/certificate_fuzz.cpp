// Certificate files: whatever bytes are at the configured path.
#include "certificates.hpp"
#include "fuzz_util.hpp"
#include "certificates_describe.hpp"

using namespace tidewharf;

// Puts the input in a scratch file and checks that the readers agree: a certificate is read
// exactly when its fingerprint is, and described only if it can be read.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto path = fuzzing::writeScratch("agent.crt", fuzzing::bytes(data, size));
  auto cert = readCertificate(path);
  auto fingerprint = certificateFingerprint(path);
  TW_FUZZ_CHECK(cert.has_value() == fingerprint.has_value());
  auto details = describeCertificate(path);
  if (details) TW_FUZZ_CHECK(cert.has_value());
  return 0;
}
