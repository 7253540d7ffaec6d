/*
 * Creates, checks and fingerprints the TLS certificate and key pair kept in two PEM files.
 * ensureSelfSignedCertificate is the main path: it tests an existing pair through loadServerPair,
 * or builds a P-256 key and certificate in memory and writes the files only once both encodings
 * are ready. readCertificateFile supplies the parsed certificate and its DER bytes to the readers
 * and the fingerprint. OpenSSL failures are turned into errors by opensslError, which drains the
 * error queue, so it has to run before anything else clears that queue. The directory is handed
 * over separately, with the ids that serviceAccountIds finds.
 */
#include "certificates.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "files.hpp"
#include "model.hpp"
#include "network.hpp"
#include "text.hpp"

namespace tidewharf {

// Defined out of line so that the header can make do with openssl/types.h, where X509 is only
// declared.
void x509Free::operator()(X509* cert) const { X509_free(cert); }

namespace {

// The free function is a template argument, not a stored pointer, so the deleter holds no state.
// unique_ptr does not call it for a null pointer, which lets a failed OpenSSL allocation be
// wrapped first and tested afterwards.
template <class T, void (*F)(T*)>
struct freeWith {
  void operator()(T* p) const { F(p); }
};
using bioPtr = std::unique_ptr<BIO, freeWith<BIO, BIO_free_all>>;
using pkeyPtr = std::unique_ptr<EVP_PKEY, freeWith<EVP_PKEY, EVP_PKEY_free>>;
using bnPtr = std::unique_ptr<BIGNUM, freeWith<BIGNUM, BN_free>>;
using namePtr = std::unique_ptr<X509_NAME, freeWith<X509_NAME, X509_NAME_free>>;
using sslCtxPtr = std::unique_ptr<SSL_CTX, freeWith<SSL_CTX, SSL_CTX_free>>;
using p8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, freeWith<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using generalNamesPtr = std::unique_ptr<GENERAL_NAMES, freeWith<GENERAL_NAMES, GENERAL_NAMES_free>>;

// Goes into the subject and, since the certificate is its own issuer, into the issuer as well.
constexpr const char* organisation = "TideWharf Docker Agent";

// Erases secret bytes before the string's memory is released.
struct secretText {
  std::string bytes;
  ~secretText() {
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about
    // to be released.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// An empty result means failure: a written PEM block has at least its BEGIN and END lines, so
// callers need only test empty().
std::string pemEncode(const char* label, std::string_view der) {
  bioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio(bio.get(), label, "", reinterpret_cast<const unsigned char*>(der.data()),
                            static_cast<long>(der.size())) <= 0)
    return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  std::string out(data, static_cast<std::size_t>(n));
  // The BIO's buffer holds the same text as out, which may be a private key, so it is erased once
  // copied.
  if (n > 0) OPENSSL_cleanse(data, static_cast<std::size_t>(n));
  return out;
}

// Go's encoding/asn1 picks PrintableString for texts of its small alphabet, else UTF8String.
bool printableText(std::string_view s) {
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '\'' ||
              c == '(' || c == ')' || c == '+' || c == ',' || c == '-' || c == '.' || c == '/' || c == ':' ||
              c == '=' || c == '?';
    if (!ok) return false;
  }
  return true;
}

bool addNameEntry(X509_NAME* name, int nid, std::string_view value) {
  // "web-1" stays within the small alphabet and becomes a PrintableString; "web_1" becomes a
  // UTF8String because the underscore is outside it.
  int type = printableText(value) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
  // The -1 and 0 append the entry at the end as a component of its own, so the order of the calls
  // is the order in the encoded name.
  return X509_NAME_add_entry_by_NID(name, nid, type, reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

// The value is encoded to DER here, so the caller still owns it and frees it. X509V3_ADD_DEFAULT
// makes the call fail when the certificate already has an extension of this kind.
bool addExtension(X509* cert, int nid, void* value, bool critical) {
  return X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) == 1;
}

// The single subject alternative name for the host name: an IP entry for an address, else a
// DNS entry holding the name as given.
Result<generalNamesPtr> alternativeNames(const std::string& hostname) {
  generalNamesPtr names(GENERAL_NAMES_new());
  if (!names) return std::unexpected(opensslError("subject alternative name"));
  // Until the push succeeds, entry belongs to no owner, so each failing exit below frees it by
  // hand. Once GENERAL_NAME_set0_value has run, freeing entry also frees the string inside it.
  GENERAL_NAME* entry = GENERAL_NAME_new();
  if (!entry) return std::unexpected(opensslError("subject alternative name"));
  ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
  bool ok = octets != nullptr;
  if (auto ip = parseIP(hostname)) {
    if (auto v4 = ip->ipv4()) {
      ok = ok && ASN1_OCTET_STRING_set(octets, v4->data(), 4) == 1;
    } else {
      ok = ok && ASN1_OCTET_STRING_set(octets, ip->bytes.data(), 16) == 1;
    }
    if (ok) GENERAL_NAME_set0_value(entry, GEN_IPADD, octets);
  } else {
    // Only the address branch needs the octet string, so it is freed before the early return below
    // can leak it.
    ASN1_OCTET_STRING_free(octets);
    // A dNSName is an IA5String: ASCII only.
    for (unsigned char c : hostname) {
      if (c >= 0x80) {
        GENERAL_NAME_free(entry);
        return fail("x509: SAN dNSName is malformed: \"" + hostname + "\" cannot be encoded as an IA5String");
      }
    }
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    ok = dns && ASN1_STRING_set(dns, hostname.data(), static_cast<int>(hostname.size())) == 1;
    if (ok) {
      GENERAL_NAME_set0_value(entry, GEN_DNS, dns);
    } else {
      ASN1_IA5STRING_free(dns);
    }
    // It was freed at the top of this branch; without the reset, the shared failure path would
    // free it a second time.
    octets = nullptr;
  }
  if (!ok) {
    ASN1_OCTET_STRING_free(octets);
    GENERAL_NAME_free(entry);
    return std::unexpected(opensslError("subject alternative name"));
  }
  // A successful push passes entry to the list, which then frees it together with itself.
  if (sk_GENERAL_NAME_push(names.get(), entry) <= 0) {
    GENERAL_NAME_free(entry);
    return std::unexpected(opensslError("subject alternative name"));
  }
  return names;
}

// Sets t from calendar fields, never through a time_t, which holds no date past 2038 where it
// has 32 bits (armhf); OpenSSL picks UTCTime before 2050 and GeneralizedTime from then on.
bool setTime(ASN1_TIME* t, std::chrono::sys_seconds at) {
  // floor rounds down to midnight for times before 1970 too, so the time of day left over is never
  // negative.
  auto day = std::chrono::floor<std::chrono::days>(at);
  std::chrono::year_month_day date{day};
  std::chrono::hh_mm_ss time{at - day};
  char text[32];
  // Four-digit year form: 2 January 2035, 03:04:05 becomes "20350102030405Z".
  std::snprintf(text, sizeof text, "%04d%02u%02u%02d%02d%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return ASN1_TIME_set_string_X509(t, text) == 1;
}

// The certificate of the data model, signed with its own key.
Result<certificatePtr> buildCertificate(EVP_PKEY* key, const BIGNUM* serial, const std::string& hostname,
                                        std::chrono::sys_seconds now) {
  certificatePtr cert(X509_new());
  if (!cert) return std::unexpected(opensslError("new certificate"));
  // Extensions exist only in version 3 certificates.
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1) return std::unexpected(opensslError("version"));
  // Writes into the serial number object the certificate already owns, so nothing has to be
  // attached or freed.
  if (!BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())))
    return std::unexpected(opensslError("serial number"));

  // Checked before the subject is built, because addNameEntry would label malformed bytes as
  // UTF8String. A valid name with non-ASCII letters passes here but is refused later by
  // alternativeNames.
  if (!hostname.empty() && !validUtf8(hostname)) return fail("asn1: string not valid UTF-8");
  namePtr subject(X509_NAME_new());
  if (!subject || !addNameEntry(subject.get(), NID_organizationName, organisation) ||
      (!hostname.empty() && !addNameEntry(subject.get(), NID_commonName, hostname)))
    return std::unexpected(opensslError("subject"));
  // Both calls copy the name, so subject keeps its own object. Issuer and subject must be equal
  // for a self-signed certificate.
  if (X509_set_subject_name(cert.get(), subject.get()) != 1 || X509_set_issuer_name(cert.get(), subject.get()) != 1)
    return std::unexpected(opensslError("subject"));

  // With the start set five minutes back, a client whose clock runs slightly slow does not find
  // the certificate not yet valid.
  if (!setTime(X509_getm_notBefore(cert.get()), now - std::chrono::minutes(5)) ||
      !setTime(X509_getm_notAfter(cert.get()), tenYearsAfter(now)))
    return std::unexpected(opensslError("validity"));
  // The certificate takes its own reference, so the caller's key stays valid and is still the
  // caller's to free.
  if (X509_set_pubkey(cert.get(), key) != 1) return std::unexpected(opensslError("public key"));

  // Extensions are built from values, never from a configuration, so that no key
  // identifiers are added behind our back.
  {
    ASN1_BIT_STRING* usage = ASN1_BIT_STRING_new();
    bool ok = usage && ASN1_BIT_STRING_set_bit(usage, 0, 1) == 1 &&  // digitalSignature
              addExtension(cert.get(), NID_key_usage, usage, true);
    // The extension holds its own encoding, so the value can go on success as well as on failure;
    // the free function accepts null after a failed allocation.
    ASN1_BIT_STRING_free(usage);
    if (!ok) return std::unexpected(opensslError("key usage"));
  }
  {
    EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
    bool ok = eku && sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(NID_server_auth)) > 0 &&
              addExtension(cert.get(), NID_ext_key_usage, eku, false);
    sk_ASN1_OBJECT_free(eku);  // the object of a built-in NID is static
    if (!ok) return std::unexpected(opensslError("extended key usage"));
  }
  {
    BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
    bool ok = bc && addExtension(cert.get(), NID_basic_constraints, bc, true);  // CA false, no path length
    BASIC_CONSTRAINTS_free(bc);
    if (!ok) return std::unexpected(opensslError("basic constraints"));
  }
  // Without a host name the certificate has neither a common name nor alternative names.
  if (!hostname.empty()) {
    auto names = alternativeNames(hostname);
    if (!names) return std::unexpected(names.error());
    if (!addExtension(cert.get(), NID_subject_alt_name, names->get(), false))
      return std::unexpected(opensslError("subject alternative name"));
  }

  // Signing comes last because the signature covers the name, dates, key and extensions set above;
  // a later change to any of them would make it invalid.
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return std::unexpected(opensslError("sign"));
  return cert;
}

Result<std::string> derOf(const X509* cert) {
  // Starting from null makes i2d_X509 allocate the buffer, which must then be released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) return std::unexpected(opensslError("encode certificate"));
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

int refusePassword(char*, int, int, void*) { return 0; }

// Loads the pair as a TLS server credential would be loaded: the first certificate, any
// further ones as its chain, the key, and the check that they match. Both files are read
// with readFile first, so a FIFO or device planted at either path is refused, not waited on.
Result<void> loadServerPair(const std::string& certFile, const std::string& keyFile) {
  auto certPem = readFile(certFile, maxCertificateFileSize);
  if (!certPem) return std::unexpected(certPem.error());
  // Declared ahead of the BIO that reads it without copying, so the bytes outlive that BIO. Its
  // destructor wipes them on each return below.
  secretText keyPem;
  {
    auto bytes = readFile(keyFile, maxCertificateFileSize);
    if (!bytes) return std::unexpected(bytes.error());
    keyPem.bytes = std::move(*bytes);
  }
  // The context exists only for the check and is freed on return; the caller gets just success or
  // the reason for refusal.
  sslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return std::unexpected(opensslError("TLS context"));
  // Errors left by earlier calls would otherwise be reported as the cause here, since opensslError
  // takes the oldest one.
  ERR_clear_error();

  bioPtr certBio(BIO_new_mem_buf(certPem->data(), static_cast<int>(certPem->size())));
  if (!certBio) return std::unexpected(opensslError(""));
  // An encrypted key is refused, never prompted for on the terminal.
  certificatePtr leaf(PEM_read_bio_X509_AUX(certBio.get(), nullptr, refusePassword, nullptr));
  // The context takes its own reference, so leaf still releases the one it holds.
  if (!leaf || SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1) return std::unexpected(opensslError(""));
  // On success the context owns extra; on failure it does not, hence the explicit free.
  while (X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, refusePassword, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx.get(), extra) != 1) {
      X509_free(extra);
      return std::unexpected(opensslError(""));
    }
  }
  // The loop ends on a null for a clean end of input and for a broken block alike. Only PEM's "no
  // start line" as the last error means that no further block was found.
  unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) != ERR_LIB_PEM || ERR_GET_REASON(last) != PEM_R_NO_START_LINE)
    return std::unexpected(opensslError(""));  // a damaged block after the first
  // Reaching the normal end has queued an error, which must not be taken for a failure of the key
  // steps that follow.
  ERR_clear_error();

  bioPtr keyBio(BIO_new_mem_buf(keyPem.bytes.data(), static_cast<int>(keyPem.bytes.size())));
  if (!keyBio) return std::unexpected(opensslError(""));
  pkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, refusePassword, nullptr));
  if (!key || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) return std::unexpected(opensslError(""));
  // Compares the key with the leaf certificate's public key, so two files that each parse but
  // belong to different pairs are refused.
  if (SSL_CTX_check_private_key(ctx.get()) != 1) return std::unexpected(opensslError(""));
  return {};
}

}  // namespace

Error opensslError(std::string_view prefix) {
  // Takes the oldest error and then empties the queue, so a later failure cannot pick up
  // leftovers. Calling this twice for one failure gives "unknown error" the second time.
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  std::string reason;
  int code = 0;
  if (first == 0) {
    reason = "unknown error";
  } else if (ERR_SYSTEM_ERROR(first)) {
    // For a system error the reason is an errno value, so it is reported as such and the code is
    // kept.
    code = ERR_GET_REASON(first);
    return systemError(prefix, code);
  } else {
    const char* lib = ERR_lib_error_string(first);
    const char* why = ERR_reason_error_string(first);
    if (lib) reason = std::string(lib) + ": ";
    // Falls back to the number when no text is known: prefix "sign", no library name and reason
    // 123 give "sign: error 123". An empty prefix adds no leading colon.
    reason += why ? why : "error " + std::to_string(ERR_GET_REASON(first));
  }
  std::string msg(prefix);
  if (!msg.empty()) msg += ": ";
  return Error{msg + reason, errorKind::other, code};
}

// Works on calendar fields because a fixed number of seconds would drift by the leap days in
// between. 2024-02-29 12:30 splits into day and 12:30; ten years on is the nonexistent 2034-02-29,
// which sys_days turns into 2034-03-01, and 12:30 is added back.
std::chrono::sys_seconds tenYearsAfter(std::chrono::sys_seconds now) {
  auto day = std::chrono::floor<std::chrono::days>(now);
  std::chrono::year_month_day later = std::chrono::year_month_day{day} + std::chrono::years(10);
  // A day past the month's end counts on into the next month: 29 February becomes 1 March.
  return std::chrono::sys_days{later} + (now - day);
}

std::string certificateFingerprintDER(std::span<const unsigned char> der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // n receives the real digest length, 32 for SHA-256; the buffer is sized for the longest digest
  // OpenSSL has.
  EVP_Digest(der.data(), der.size(), digest, &n, EVP_sha256(), nullptr);
  return hexEncode(std::span(digest, n));
}

Result<certificateFile> readCertificateFile(const std::string& path) {
  auto bytes = readFile(path, maxCertificateFileSize);
  if (!bytes) return std::unexpected(bytes.error());

  // The BIO reads straight from bytes, which therefore has to stay alive and unchanged while it is
  // in use.
  bioPtr bio(BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size())));
  if (!bio) return std::unexpected(opensslError("read " + path));
  char* label = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Reads one block of whatever label. A key placed before the certificate therefore makes the
  // file fail instead of being skipped.
  bool found = PEM_read_bio(bio.get(), &label, &header, &data, &len) == 1;
  // A missing block is reported below in this function's own words, so OpenSSL's queued error is
  // dropped.
  ERR_clear_error();
  std::string der;
  // The label has to be compared before it is freed below; found is tested first because label is
  // null otherwise.
  bool isCertificate = found && std::string_view(label) == "CERTIFICATE";
  if (found) {
    der.assign(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
    OPENSSL_free(label);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<std::size_t>(len));  // may have been a key block
  }
  if (!isCertificate) {
    // The copy is erased for the same reason as the original: a block with another label may be a
    // private key.
    if (found) OPENSSL_cleanse(der.data(), der.size());
    return fail(path + " does not contain a PEM certificate");
  }

  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 moves p past what it parsed, so p falls short of the end when extra bytes follow the
  // certificate.
  certificatePtr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return std::unexpected(opensslError("parse certificate"));
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    return fail("parse certificate: x509: trailing data");
  return certificateFile{std::move(cert), std::move(der)};
}

Result<certificatePtr> readCertificate(const std::string& path) {
  auto file = readCertificateFile(path);
  if (!file) return std::unexpected(file.error());
  return std::move(file->cert);
}

Result<std::string> certificateFingerprint(const std::string& path) {
  auto file = readCertificateFile(path);
  if (!file) return std::unexpected(file.error());
  return certificateFingerprintDER(
      std::span(reinterpret_cast<const unsigned char*>(file->der.data()), file->der.size()));
}

// Both files present: check and fingerprint them, write nothing. Both absent: generate. One of the
// two, or a stat error other than "not found": fail without touching the disk.
Result<ensuredCertificate> ensureSelfSignedCertificate(const std::string& certFile, const std::string& keyFile,
                                                       const std::string& hostname, std::optional<fileOwner> owner,
                                                       std::chrono::sys_seconds now) {
  struct stat certStat {}, keyStat {};
  int certErr = ::stat(certFile.c_str(), &certStat) == 0 ? 0 : errno;
  int keyErr = ::stat(keyFile.c_str(), &keyStat) == 0 ? 0 : errno;

  // Replacing the missing half would mean overwriting the other, as a new key never matches an old
  // certificate.
  if ((certErr == 0) != (keyErr == 0))
    return fail("only one TLS certificate/key file exists; refusing to replace the other");
  if (certErr != 0) {
    if (certErr != ENOENT) return std::unexpected(systemError("stat " + certFile, certErr));
    if (keyErr != ENOENT) return std::unexpected(systemError("stat " + keyFile, keyErr));
  } else {
    if (S_ISDIR(certStat.st_mode) || S_ISDIR(keyStat.st_mode))
      return fail("TLS certificate/key path points to a directory");
    // Fully checked before use, so a damaged or mismatched pair is reported and never regenerated
    // over.
    if (auto r = loadServerPair(certFile, keyFile); !r) return std::unexpected(wrap("load TLS certificate/key", r.error()));
    auto fingerprint = certificateFingerprint(certFile);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    return ensuredCertificate{*fingerprint, false};
  }

  pkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(opensslError("generate TLS key"));

  // The bytes are read as one big-endian number of up to 128 bits. If the top bit is set, the DER
  // integer takes 17 bytes, with a leading zero to keep it positive.
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) != 1) return std::unexpected(opensslError("generate TLS serial"));
  bnPtr serial(BN_bin2bn(random, sizeof random, nullptr));
  if (!serial) return std::unexpected(opensslError("generate TLS serial"));

  auto cert = buildCertificate(key.get(), serial.get(), hostname, now);
  if (!cert) return std::unexpected(wrap("create TLS certificate", cert.error()));
  auto der = derOf(cert->get());
  if (!der) return std::unexpected(wrap("create TLS certificate", der.error()));

  secretText keyPem;
  {
    p8Ptr p8(EVP_PKEY2PKCS8(key.get()));
    unsigned char* keyDer = nullptr;
    // A failed conversion gives n = 0 and so shares the error exit of a failed encoding.
    int n = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &keyDer) : 0;
    if (n <= 0) return std::unexpected(opensslError("marshal TLS key"));
    keyPem.bytes = pemEncode("PRIVATE KEY", std::string_view(reinterpret_cast<char*>(keyDer), static_cast<std::size_t>(n)));
    // keyDer holds the unencrypted private key, so it is wiped as it is freed, before the result
    // is tested.
    OPENSSL_clear_free(keyDer, static_cast<std::size_t>(n));
    if (keyPem.bytes.empty()) return std::unexpected(opensslError("marshal TLS key"));
  }
  std::string certPem = pemEncode("CERTIFICATE", *der);
  if (certPem.empty()) return std::unexpected(opensslError("create TLS certificate"));

  // The key goes first, with mode 0600 against the certificate's 0644, so the certificate is
  // written only when its key is already in place.
  if (auto r = atomicWrite(keyFile, keyPem.bytes, 0600, owner); !r)
    return std::unexpected(wrap("write TLS key", r.error()));
  // A key left alone would make the next call stop at the check for a single file, so it is
  // removed again.
  if (auto r = atomicWrite(certFile, certPem, 0644, owner); !r) {
    ::unlink(keyFile.c_str());  // no lone key left behind
    return std::unexpected(wrap("write TLS certificate", r.error()));
  }
  // Taken from the DER in memory, which is what the PEM file encodes, so a later
  // certificateFingerprint of the file gives the same value.
  return ensuredCertificate{
      certificateFingerprintDER(std::span(reinterpret_cast<const unsigned char*>(der->data()), der->size())), true};
}

Result<std::optional<fileOwner>> serviceAccountIds() {
  if (::geteuid() != 0) return std::nullopt;
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 for "no fixed limit"; the buffer then starts at 1024 bytes.
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int err = ::getpwnam_r(serviceAccount, &pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit. Doubling from 1024 reaches the 1 MiB bound after ten
    // rounds, and a further ERANGE then counts as no account.
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0 || found == nullptr) return std::nullopt;  // no account: nothing to hand over
    // Only the two numbers are copied out, since the strings in pw point into buf, which ends with
    // this function.
    return fileOwner{pw.pw_uid, pw.pw_gid};
  }
}

Result<void> setServiceCertificateOwnership(const std::string& certFile, const std::string& keyFile) {
  auto ids = serviceAccountIds();
  if (!ids) return std::unexpected(ids.error());
  if (!*ids) return {};
  std::string dir = directoryOf(keyFile);
  // Only a directory shared by both files is changed.
  if (dir != directoryOf(certFile)) return {};
  // The change goes through a descriptor. A symbolic link as the directory's last component
  // is followed only when its parent is root's alone, so that nobody else can have put it
  // there: in a parent the account may write to, it is refused.
  std::string parent = directoryOf(dir);
  // Splits off the last component so that it can be opened relative to the parent: "/etc/agent"
  // gives "agent", and a path without a slash is used whole.
  std::size_t slash = dir.rfind('/');
  std::string name = slash == std::string::npos ? dir : dir.substr(slash + 1);
  if (name.empty()) name = ".";  // the root directory
  // Held open so that the parent examined by fstat is the very directory openat starts from, even
  // if the path is changed in between.
  uniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parentFd) return std::unexpected(systemError("chown " + dir, errno));
  struct stat ps {};
  // The parent must belong to uid 0 and be writable by neither group nor others: 0755 passes, 0775
  // does not. A failed fstat also gives false and so selects the stricter open.
  bool trusted = ::fstat(parentFd.get(), &ps) == 0 && ps.st_uid == 0 && (ps.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  uniqueFd fd;
  // A signal can interrupt the open, which is then simply repeated; other errors end the loop.
  do {
    fd.reset(::openat(parentFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (trusted ? 0 : O_NOFOLLOW)));
  } while (!fd && errno == EINTR);
  if (!fd) return std::unexpected(systemError("chown " + dir, errno));
  int rc;
  do {
    // Acts on the directory already opened, so swapping the name after the open cannot redirect
    // the change.
    rc = ::fchown(fd.get(), (*ids)->uid, (*ids)->gid);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(systemError("chown " + dir, errno));
  return {};
}

}  // namespace tidewharf
