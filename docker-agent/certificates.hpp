#pragma once
// The agent's TLS identity: a self-signed certificate and key pair in PEM files, its SHA-256
// fingerprint (what the panel pins) and the hand-over of new files to the service account.
#include <openssl/types.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"
#include "files.hpp"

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
// a missing pair is generated, valid from 5 minutes before now to ten years after; anything in
// between is refused. A generated pair is given to owner (when set) as each file is written,
// before it appears under its name.
Result<ensuredCertificate> ensureSelfSignedCertificate(
    const std::string& certFile, const std::string& keyFile, const std::string& hostname,
    std::optional<fileOwner> owner = std::nullopt,
    std::chrono::sys_seconds now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));

// As root, gives the directory that key and certificate share to the service account (the
// files themselves are handed over by ensureSelfSignedCertificate); otherwise, without that
// account, or when they live in different directories, does nothing. The directory is
// changed through a descriptor opened without following a link in its last component.
Result<void> setServiceCertificateOwnership(const std::string& certFile, const std::string& keyFile);

// The service account's uid and gid when running as root and the account exists; nullopt
// otherwise (not root, or no such user).
Result<std::optional<fileOwner>> serviceAccountIds();

// The most a certificate or key file may hold.
inline constexpr std::size_t maxCertificateFileSize = 1u << 20;

// "prefix: library: reason" of the oldest queued OpenSSL error (the root cause); the queue is
// cleared.
Error opensslError(std::string_view prefix);

// The same UTC date and time of day ten years later (29 February moves to 1 March).
std::chrono::sys_seconds tenYearsAfter(std::chrono::sys_seconds now);

}  // namespace tidewharf
