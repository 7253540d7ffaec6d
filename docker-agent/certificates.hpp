#pragma once
// The agent's TLS identity: a self-signed certificate and key pair in PEM files, its SHA-256
// fingerprint (what the panel pins) and the hand-over of new files to the service account.
#include <openssl/types.h>
#include <sys/types.h>

#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"

namespace tidewharf {

struct x509Free {
  void operator()(X509* cert) const;
};
using certificatePtr = std::unique_ptr<X509, x509Free>;

// SHA-256 of the DER bytes as 64 lower-case hex digits.
std::string certificateFingerprintDER(std::span<const unsigned char> der);

// Parses the first PEM block of the file, which must be labelled "CERTIFICATE".
Result<certificatePtr> readCertificate(const std::string& path);

// readCertificate keeping the block's DER bytes as they were in the file, which is what the
// fingerprint is taken over.
struct certificateFile {
  certificatePtr cert;
  std::string der;
};
Result<certificateFile> readCertificateFile(const std::string& path);

// readCertificate + certificateFingerprintDER.
Result<std::string> certificateFingerprint(const std::string& path);

struct ensuredCertificate {
  std::string fingerprint;
  bool created = false;
};

// Makes sure a usable pair exists: an existing complete pair is checked and kept as it is,
// a missing pair is generated; anything in between is refused.
Result<ensuredCertificate> ensureSelfSignedCertificate(const std::string& certFile, const std::string& keyFile,
                                                       const std::string& hostname);

// As root, gives key, certificate and (when they share it) their directory to the service
// account; otherwise, or without that account, does nothing.
Result<void> setServiceCertificateOwnership(const std::string& certFile, const std::string& keyFile);

// The service account's uid and gid when running as root and the account exists; nullopt
// otherwise (not root, or no such user).
Result<std::optional<std::pair<uid_t, gid_t>>> serviceAccountIds();

// chown following symbolic links, retried on EINTR; the error reads "chown PATH: reason".
Result<void> chownRetry(const std::string& path, uid_t uid, gid_t gid);

// "prefix: library: reason" of the oldest queued OpenSSL error (the root cause); the queue is
// cleared.
Error opensslError(std::string_view prefix);

// The same UTC date and time of day ten years later (29 February moves to 1 March).
std::time_t tenYearsAfter(std::time_t now);

}  // namespace tidewharf
