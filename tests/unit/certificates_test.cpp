// The certificate store: generation (checked by parsing with OpenSSL), the refusals of an
// inconsistent pair, the fingerprint, the ownership hand-over, and the description (DN text,
// serial, SANs, algorithm names, validity).
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "certificates.hpp"
#include "certificates_describe.hpp"
#include "files.hpp"
#include "model.hpp"
#include "temp_dir.hpp"
#include "test_certificates.hpp"

using namespace tidewharf;
using tidewharf::testing::tempDir;
using tidewharf::testing::addNameEntry;
using tidewharf::testing::certSpec;
using tidewharf::testing::keyPtr;
using tidewharf::testing::writeCert;
namespace fs = std::filesystem;

namespace {

const std::string fixtures = std::string(TW_FIXTURES) + "/certs";
const std::string fixtureFingerprint = "55362545ed618e8704e732f8d2b041de87a962600e5b07a544241f6a88f14ecb";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

struct statStamp {
  ino_t ino;
  timespec mtime;
  uid_t uid;
};
statStamp stampOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_mtim, st.st_uid};
}

// Parses the file with OpenSSL's own PEM reader (independent of readCertificate).
certificatePtr parsePEM(const std::string& path) {
  std::string pem = slurp(path);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return certificatePtr(cert);
}

std::string sha256Hex(const X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha256(), md, &n);
  std::string out;
  char buf[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}

// Calendar fields to a point in time with no time_t in between, which ends in 2038 on armhf.
std::chrono::sys_seconds utc(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0) {
  using namespace std::chrono;
  return sys_days{std::chrono::year{year} / month / day} + hours(hour) + minutes(minute) + seconds(second);
}

std::chrono::sys_seconds timeOf(const ASN1_TIME* t) {
  std::tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return utc(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday), tm.tm_hour,
             tm.tm_min, tm.tm_sec);
}

std::chrono::sys_seconds currentSecond() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

std::string entryText(X509_NAME* name, int nid) {
  int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return "<absent>";
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
}

}  // namespace

TEST(Fingerprint, IsSHA256OfDERNotOfPEMText) {
  // SHA-256 of the empty input and of "abc", the standard test vectors.
  EXPECT_EQ(certificateFingerprintDER({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const unsigned char abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(certificateFingerprintDER(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  tempDir dir;
  auto made = ensureSelfSignedCertificate(dir / "agent.crt", dir / "agent.key", "agent-host");
  ASSERT_TRUE(made) << made.error().message;
  auto cert = parsePEM(dir / "agent.crt");
  ASSERT_TRUE(cert);
  EXPECT_EQ(made->fingerprint, sha256Hex(cert.get()));
  auto again = certificateFingerprint(dir / "agent.crt");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, made->fingerprint);
  const std::string pem = slurp(dir / "agent.crt");
  EXPECT_NE(*again, certificateFingerprintDER(std::span(reinterpret_cast<const unsigned char*>(pem.data()), pem.size())));
}

TEST(TenYears, SameDateAndTimeWithLeapDayNormalised) {
  struct Case { std::chrono::sys_seconds from, want; } cases[] = {
      {utc(2026, 12, 15, 12, 34, 56), utc(2036, 12, 15, 12, 34, 56)},
      {utc(2024, 2, 29, 23, 59, 59), utc(2034, 3, 1, 23, 59, 59)},
      {utc(2028, 2, 29), utc(2038, 3, 1)},
      {utc(2022, 2, 28, 8), utc(2032, 2, 28, 8)},
      {utc(2039, 12, 31, 23, 59, 59), utc(2049, 12, 31, 23, 59, 59)},
      {utc(2045, 6, 1), utc(2055, 6, 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tenYearsAfter(c.from), c.want) << c.from.time_since_epoch().count();
  }
}

// Whatever the platform's time_t: from 2028 on, ten years reach past 2038.
TEST(Generate, TenYearsFromAnyStart) {
  struct Case {
    std::chrono::sys_seconds start;
    std::string notBefore, notAfter;
    int endType;  // UTCTime up to 2049, GeneralizedTime from 2050
  } cases[] = {
      {utc(2030, 6, 1, 12), "2030-06-01T11:55:00Z", "2040-06-01T12:00:00Z", V_ASN1_UTCTIME},
      {utc(2028, 2, 29, 0, 1), "2028-02-28T23:56:00Z", "2038-03-01T00:01:00Z", V_ASN1_UTCTIME},
      {utc(2044, 2, 29, 6), "2044-02-29T05:55:00Z", "2054-03-01T06:00:00Z", V_ASN1_GENERALIZEDTIME},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notBefore);
    tempDir dir;
    auto made = ensureSelfSignedCertificate(dir / "agent.crt", dir / "agent.key", "agent-host", std::nullopt, c.start);
    ASSERT_TRUE(made) << made.error().message;
    auto cert = parsePEM(dir / "agent.crt");
    ASSERT_TRUE(cert);
    EXPECT_EQ(timeOf(X509_get0_notBefore(cert.get())), c.start - std::chrono::minutes(5));
    EXPECT_EQ(timeOf(X509_get0_notAfter(cert.get())), tenYearsAfter(c.start));
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(cert.get())), c.endType);
    auto d = describeCertificate(dir / "agent.crt");
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->NotBefore, c.notBefore);
    EXPECT_EQ(d->NotAfter, c.notAfter);
    EXPECT_FALSE(d->ValidNow);  // not yet
  }
}

TEST(Generate, ContentsOfTheCertificate) {
  struct Case {
    std::string host;
    std::string cn;         // "<absent>" when there is none
    std::string sanKind;    // "ip4", "ip6", "dns" or "" (no extension)
    std::string sanValue;   // IP bytes as text via inet form, or the DNS name
  } cases[] = {
      {"192.0.2.7", "192.0.2.7", "ip4", "192.0.2.7"},
      {"2001:db8::7", "2001:db8::7", "ip6", "2001:db8::7"},
      {"agent-host", "agent-host", "dns", "agent-host"},
      {"Agent_Host.example", "Agent_Host.example", "dns", "Agent_Host.example"},
      {"", "<absent>", "", ""},
  };
  ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE("host " + c.host);
    tempDir dir;
    const std::string certFile = dir / "new/sub/agent.crt", keyFile = dir / "new/sub/agent.key";
    auto before = currentSecond();
    auto made = ensureSelfSignedCertificate(certFile, keyFile, c.host);
    auto after = currentSecond();
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_TRUE(made->created);
    EXPECT_EQ(modeOf(keyFile), 0600u);
    EXPECT_EQ(modeOf(certFile), 0644u);
    EXPECT_EQ(modeOf(dir / "new"), 0750u);
    EXPECT_EQ(modeOf(dir / "new/sub"), 0750u);
    EXPECT_EQ(made->fingerprint.size(), 64u);
    EXPECT_EQ(made->fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);

    // The certificate file is exactly one CERTIFICATE block.
    std::string pem = slurp(certFile);
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_EQ(pem.find("-----BEGIN", 1), std::string::npos);
    EXPECT_TRUE(pem.ends_with("-----END CERTIFICATE-----\n"));

    auto cert = parsePEM(certFile);
    ASSERT_TRUE(cert);
    X509* x = cert.get();
    EXPECT_EQ(X509_get_version(x), X509_VERSION_3);

    // Key: P-256, and the certificate is signed by it with ECDSA-SHA256.
    EVP_PKEY* pub = X509_get0_pubkey(x);
    ASSERT_TRUE(pub);
    EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
    char curve[64] = {};
    std::size_t curveLen = 0;
    EXPECT_EQ(EVP_PKEY_get_utf8_string_param(pub, "group", curve, sizeof curve, &curveLen), 1);
    EXPECT_EQ(std::string(curve), "prime256v1");
    EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_verify(x, pub), 1);

    // Serial: non-negative, at most 128 bits.
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
    EXPECT_FALSE(BN_is_negative(serial));
    EXPECT_LE(BN_num_bits(serial), 128);
    BN_free(serial);

    // Subject O and CN (CN only with a host name), issuer identical.
    X509_NAME* subject = X509_get_subject_name(x);
    EXPECT_EQ(entryText(subject, NID_organizationName), "TideWharf Docker Agent");
    EXPECT_EQ(entryText(subject, NID_commonName), c.cn);
    EXPECT_EQ(X509_NAME_entry_count(subject), c.host.empty() ? 1 : 2);
    EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(x)), 0);

    // Validity: now - 5 minutes to now + 10 calendar years.
    auto notBefore = timeOf(X509_get0_notBefore(x)), notAfter = timeOf(X509_get0_notAfter(x));
    EXPECT_GE(notBefore, before - std::chrono::minutes(5));
    EXPECT_LE(notBefore, after - std::chrono::minutes(5));
    EXPECT_EQ(notAfter, tenYearsAfter(notBefore + std::chrono::minutes(5)));

    // Extensions: key usage, extended key usage, basic constraints and the SAN when named.
    int count = X509_get_ext_count(x);
    EXPECT_EQ(count, c.sanKind.empty() ? 3 : 4);
    int ku = X509_get_ext_by_NID(x, NID_key_usage, -1);
    ASSERT_GE(ku, 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x, ku)), 1);
    EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
    int eku = X509_get_ext_by_NID(x, NID_ext_key_usage, -1);
    ASSERT_GE(eku, 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x, eku)), 0);
    EXTENDED_KEY_USAGE* usages = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
    ASSERT_TRUE(usages);
    ASSERT_EQ(sk_ASN1_OBJECT_num(usages), 1);
    EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(usages, 0)), NID_server_auth);
    sk_ASN1_OBJECT_pop_free(usages, ASN1_OBJECT_free);
    int bcIndex = X509_get_ext_by_NID(x, NID_basic_constraints, -1);
    ASSERT_GE(bcIndex, 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x, bcIndex)), 1);
    BASIC_CONSTRAINTS* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, nullptr, nullptr));
    ASSERT_TRUE(bc);
    EXPECT_FALSE(bc->ca);
    EXPECT_EQ(bc->pathlen, nullptr);
    BASIC_CONSTRAINTS_free(bc);
    EXPECT_LT(X509_get_ext_by_NID(x, NID_subject_key_identifier, -1), 0);
    EXPECT_LT(X509_get_ext_by_NID(x, NID_authority_key_identifier, -1), 0);

    int sanIndex = X509_get_ext_by_NID(x, NID_subject_alt_name, -1);
    if (c.sanKind.empty()) {
      EXPECT_LT(sanIndex, 0);
    } else {
      ASSERT_GE(sanIndex, 0);
      EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x, sanIndex)), 0);
      GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
      ASSERT_TRUE(names);
      ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, 0);
      if (c.sanKind == "dns") {
        ASSERT_EQ(n->type, GEN_DNS);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                              ASN1_STRING_length(n->d.dNSName)),
                  c.sanValue);
      } else {
        ASSERT_EQ(n->type, GEN_IPADD);
        unsigned char want[16];
        int family = c.sanKind == "ip4" ? AF_INET : AF_INET6;
        ASSERT_EQ(inet_pton(family, c.sanValue.c_str(), want), 1);
        int len = family == AF_INET ? 4 : 16;
        ASSERT_EQ(ASN1_STRING_length(n->d.iPAddress), len);
        EXPECT_EQ(std::memcmp(ASN1_STRING_get0_data(n->d.iPAddress), want, len), 0);
      }
      GENERAL_NAMES_free(names);
    }

    // The key file: one unencrypted PKCS#8 block that belongs to the certificate.
    std::string keyPem = slurp(keyFile);
    EXPECT_EQ(keyPem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    EXPECT_TRUE(keyPem.ends_with("-----END PRIVATE KEY-----\n"));
    BIO* bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_TRUE(key);
    EXPECT_EQ(X509_check_private_key(x, key), 1);
    EVP_PKEY_free(key);
    EXPECT_EQ(made->fingerprint, sha256Hex(x));
  }
}

TEST(Generate, TwoPairsDifferInKeyAndSerial) {
  tempDir dir;
  auto a = ensureSelfSignedCertificate(dir / "a.crt", dir / "a.key", "h");
  auto b = ensureSelfSignedCertificate(dir / "b.crt", dir / "b.key", "h");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->fingerprint, b->fingerprint);
  EXPECT_NE(slurp(dir / "a.key"), slurp(dir / "b.key"));
  auto ca = parsePEM(dir / "a.crt"), cb = parsePEM(dir / "b.crt");
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(ca.get()), X509_get0_serialNumber(cb.get())), 0);
}

TEST(Ensure, ExistingPairIsKeptUntouched) {
  tempDir dir;
  const std::string certFile = dir / "agent.crt", keyFile = dir / "agent.key";
  auto first = ensureSelfSignedCertificate(certFile, keyFile, "agent-host");
  ASSERT_TRUE(first) << first.error().message;
  std::string certBytes = slurp(certFile), keyBytes = slurp(keyFile);
  statStamp c0 = stampOf(certFile), k0 = stampOf(keyFile);

  auto second = ensureSelfSignedCertificate(certFile, keyFile, "other-name");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->fingerprint, first->fingerprint);
  EXPECT_EQ(slurp(certFile), certBytes);
  EXPECT_EQ(slurp(keyFile), keyBytes);
  statStamp c1 = stampOf(certFile), k1 = stampOf(keyFile);
  EXPECT_EQ(c1.ino, c0.ino);
  EXPECT_EQ(k1.ino, k0.ino);
  EXPECT_EQ(c1.mtime.tv_nsec, c0.mtime.tv_nsec);
  EXPECT_EQ(k1.mtime.tv_nsec, k0.mtime.tv_nsec);
}

TEST(Ensure, ChainAfterTheCertificateIsAccepted) {
  tempDir dir;
  auto a = ensureSelfSignedCertificate(dir / "a.crt", dir / "a.key", "a");
  auto b = ensureSelfSignedCertificate(dir / "b.crt", dir / "b.key", "b");
  ASSERT_TRUE(a && b);
  spit(dir / "a.crt", "leading words are skipped\n" + slurp(dir / "a.crt") + slurp(dir / "b.crt"));
  auto again = ensureSelfSignedCertificate(dir / "a.crt", dir / "a.key", "a");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->fingerprint, a->fingerprint);
  EXPECT_FALSE(again->created);
}

TEST(Ensure, Refusals) {
  tempDir src;
  auto a = ensureSelfSignedCertificate(src / "a.crt", src / "a.key", "a");
  auto b = ensureSelfSignedCertificate(src / "b.crt", src / "b.key", "b");
  ASSERT_TRUE(a && b);
  const std::string certA = slurp(src / "a.crt"), keyA = slurp(src / "a.key"), keyB = slurp(src / "b.key");
  spit(src / "plain", "not a certificate\n");

  const std::string onlyOne = "only one TLS certificate/key file exists; refusing to replace the other";
  const std::string directory = "TLS certificate/key path points to a directory";
  struct Case {
    std::string name;
    std::function<void(const tempDir&)> setup;
    std::string cert = "agent.crt", key = "agent.key";
    std::string want;           // exact message, with {dir} for the directory
    bool prefixOnly = false;    // want is a prefix
  } cases[] = {
      {"certificate only", [&](const tempDir& d) { spit(d / "agent.crt", certA); }, "agent.crt", "agent.key", onlyOne},
      {"key only", [&](const tempDir& d) { spit(d / "agent.key", keyA); }, "agent.crt", "agent.key", onlyOne},
      {"key path unqueryable", [&](const tempDir& d) { spit(d / "agent.crt", certA); spit(d / "file", ""); },
       "agent.crt", "file/agent.key", onlyOne},
      {"certificate is a directory", [&](const tempDir& d) { fs::create_directory(d / "agent.crt"); spit(d / "agent.key", keyA); },
       "agent.crt", "agent.key", directory},
      {"key is a directory", [&](const tempDir& d) { spit(d / "agent.crt", certA); fs::create_directory(d / "agent.key"); },
       "agent.crt", "agent.key", directory},
      {"both are directories", [&](const tempDir& d) { fs::create_directory(d / "agent.crt"); fs::create_directory(d / "agent.key"); },
       "agent.crt", "agent.key", directory},
      {"key of another certificate", [&](const tempDir& d) { spit(d / "agent.crt", certA); spit(d / "agent.key", keyB); },
       "agent.crt", "agent.key", "load TLS certificate/key: ", true},
      {"certificate file is not PEM", [&](const tempDir& d) { spit(d / "agent.crt", "hello\n"); spit(d / "agent.key", keyA); },
       "agent.crt", "agent.key", "load TLS certificate/key: ", true},
      {"key file is not PEM", [&](const tempDir& d) { spit(d / "agent.crt", certA); spit(d / "agent.key", "hello\n"); },
       "agent.crt", "agent.key", "load TLS certificate/key: ", true},
      {"truncated certificate", [&](const tempDir& d) { spit(d / "agent.crt", certA.substr(0, certA.size() / 2)); spit(d / "agent.key", keyA); },
       "agent.crt", "agent.key", "load TLS certificate/key: ", true},
      {"encrypted key", [&](const tempDir& d) {
         spit(d / "agent.crt", certA);
         BIO* in = BIO_new_mem_buf(keyA.data(), static_cast<int>(keyA.size()));
         EVP_PKEY* k = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
         BIO_free(in);
         FILE* f = std::fopen((d / "agent.key").c_str(), "w");
         char pass[] = "secret";
         PEM_write_PKCS8PrivateKey(f, k, EVP_aes_256_cbc(), pass, 6, nullptr, nullptr);
         std::fclose(f);
         EVP_PKEY_free(k);
       },
       "agent.crt", "agent.key", "load TLS certificate/key: ", true},
      {"key block before the certificate", [&](const tempDir& d) { spit(d / "agent.crt", keyA + certA); spit(d / "agent.key", keyA); },
       "agent.crt", "agent.key", "{dir}/agent.crt does not contain a PEM certificate"},
      {"both unqueryable, certificate first", [&](const tempDir& d) { spit(d / "file", ""); },
       "file/agent.crt", "file/agent.key", "stat {dir}/file/agent.crt: not a directory"},
      {"certificate missing, key unqueryable", [&](const tempDir& d) { spit(d / "file", ""); },
       "agent.crt", "file/agent.key", "stat {dir}/file/agent.key: not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tempDir d;
    c.setup(d);
    std::map<std::string, std::string> before;
    for (const auto& e : fs::recursive_directory_iterator(d.path()))
      if (e.is_regular_file()) before[e.path().string()] = slurp(e.path().string());

    auto r = ensureSelfSignedCertificate(d / c.cert, d / c.key, "agent-host");
    ASSERT_FALSE(r);
    std::string want = c.want;
    if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, d.path().string());
    if (c.prefixOnly) {
      EXPECT_EQ(r.error().message.rfind(want, 0), 0u) << r.error().message;
      EXPECT_GT(r.error().message.size(), want.size());
    } else {
      EXPECT_EQ(r.error().message, want);
    }
    std::map<std::string, std::string> after;
    for (const auto& e : fs::recursive_directory_iterator(d.path()))
      if (e.is_regular_file()) after[e.path().string()] = slurp(e.path().string());
    EXPECT_EQ(after, before) << "files changed";
  }
}

TEST(Ensure, WriteFailures) {
  tempDir d;
  // procfs refuses new directories: the key cannot be written, so no certificate is either.
  auto r = ensureSelfSignedCertificate(d / "agent.crt", "/proc/tidewharf-no-such-dir/agent.key", "h");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("write TLS key: ", 0), 0u) << r.error().message;
  EXPECT_FALSE(fs::exists(d / "agent.crt"));

  // The key is written, the certificate is not: the key is removed again.
  r = ensureSelfSignedCertificate("/proc/tidewharf-no-such-dir/agent.crt", d / "agent.key", "h");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("write TLS certificate: ", 0), 0u) << r.error().message;
  EXPECT_FALSE(fs::exists(d / "agent.key"));
  EXPECT_TRUE(fs::is_empty(d.path()));
}

TEST(Ensure, ExpiredPairIsUsedUnchanged) {
  tempDir d;
  // Self-signed, expired a year ago.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("old"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  std::time_t now = std::time(nullptr);
  ASN1_TIME_set(X509_getm_notBefore(x), now - 3 * 365 * 86400);
  ASN1_TIME_set(X509_getm_notAfter(x), now - 365 * 86400);
  X509_set_pubkey(x, key);
  ASSERT_GT(X509_sign(x, key, EVP_sha256()), 0);
  FILE* f = std::fopen((d / "agent.crt").c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen((d / "agent.key").c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  std::string want = sha256Hex(x);
  X509_free(x);
  EVP_PKEY_free(key);

  std::string before = slurp(d / "agent.crt");
  auto r = ensureSelfSignedCertificate(d / "agent.crt", d / "agent.key", "new-name");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->created);
  EXPECT_EQ(r->fingerprint, want);
  EXPECT_EQ(slurp(d / "agent.crt"), before);
}

TEST(ReadCertificate, FirstBlockMustBeACertificate) {
  tempDir d;
  auto a = ensureSelfSignedCertificate(d / "a.crt", d / "a.key", "a");
  ASSERT_TRUE(a);
  const std::string cert = slurp(d / "a.crt"), key = slurp(d / "a.key");
  // A block labelled CERTIFICATE whose content is not a certificate.
  const std::string junk = "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n";
  std::string body = cert.substr(cert.find('\n') + 1);
  const std::string otherLabel = "-----BEGIN X509 CERTIFICATE-----\n" +
                                 body.substr(0, body.find("-----END")) + "-----END X509 CERTIFICATE-----\n";
  struct Case { std::string name, content, want; bool ok = false; } cases[] = {
      {"plain certificate", cert, "", true},
      {"text before the block", "issued by hand\n\n" + cert, "", true},
      {"chain after the block", cert + slurp(d / "a.crt"), "", true},
      {"empty file", "", "{path} does not contain a PEM certificate"},
      {"not PEM", "just words\n", "{path} does not contain a PEM certificate"},
      {"truncated block", cert.substr(0, cert.size() - 20), "{path} does not contain a PEM certificate"},
      {"key block first", key + cert, "{path} does not contain a PEM certificate"},
      {"other label", otherLabel, "{path} does not contain a PEM certificate"},
      {"content not a certificate", junk, "parse certificate: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = d / "test.pem";
    spit(path, c.content);
    auto r = readCertificate(path);
    auto f = certificateFingerprint(path);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message;
      ASSERT_TRUE(f) << f.error().message;
      EXPECT_EQ(*f, a->fingerprint);
      continue;
    }
    ASSERT_FALSE(r);
    ASSERT_FALSE(f);
    std::string want = c.want;
    if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, path);
    if (want.ends_with(": ")) {
      EXPECT_EQ(r.error().message.rfind(want, 0), 0u) << r.error().message;
      EXPECT_GT(r.error().message.size(), want.size());
    } else {
      EXPECT_EQ(r.error().message, want);
    }
    EXPECT_EQ(f.error().message, r.error().message);
  }
  auto missing = readCertificate(d / "missing.crt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, errorKind::notFound);
}

TEST(Ownership, NotRootChangesNothing) {
  tempDir d;
  auto made = ensureSelfSignedCertificate(d / "agent.crt", d / "agent.key", "h");
  ASSERT_TRUE(made);
  ::chmod(d.path().c_str(), 0755);
  // A child that gives up root runs the step: success, nothing changes.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    auto ids = serviceAccountIds();
    if (!ids || ids->has_value()) ::_exit(4);
    ::_exit(setServiceCertificateOwnership(d / "agent.crt", d / "agent.key") ? 0 : 5);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(stampOf(d / "agent.key").uid, ::geteuid());
  EXPECT_EQ(stampOf(d / "agent.crt").uid, ::geteuid());
}

// As root the new pair is the owner's from the moment each file takes its name: the change
// is made on the temporary file's descriptor, so nothing is changed by name afterwards.
TEST(Ownership, NewPairIsWrittenToTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  tempDir d;
  auto made = ensureSelfSignedCertificate(d / "agent.crt", d / "agent.key", "h", fileOwner{65534, 65534});
  ASSERT_TRUE(made) << made.error().message;
  for (const auto& [file, mode] : {std::pair{d / "agent.key", 0600}, std::pair{d / "agent.crt", 0644}}) {
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << file;
    EXPECT_EQ(st.st_uid, 65534u) << file;
    EXPECT_EQ(st.st_gid, 65534u) << file;
    EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(mode)) << file;
  }
  // An existing pair is neither rewritten nor given away.
  ::chown((d / "agent.key").c_str(), 0, 0);
  auto again = ensureSelfSignedCertificate(d / "agent.crt", d / "agent.key", "h", fileOwner{65534, 65534});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(stampOf(d / "agent.key").uid, 0u);
}

// A FIFO, a directory-less device or a socket at either path is refused at once (a blocking
// open would wait for a writer for ever); the message names the file and the fault.
TEST(NonRegularFiles, RefusedWithoutWaiting) {
  tempDir d;
  auto good = ensureSelfSignedCertificate(d / "good.crt", d / "good.key", "h");
  ASSERT_TRUE(good);
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  ::alarm(20);  // a hang ends the test program instead of the suite's time limit
  struct {
    const char* name;
    std::string cert, key, want;
  } cases[] = {
      {"fifo certificate", d / "fifo", d / "good.key", "load TLS certificate/key: open " + (d / "fifo") + ": not a regular file"},
      {"fifo key", d / "good.crt", d / "fifo", "load TLS certificate/key: open " + (d / "fifo") + ": not a regular file"},
      {"device key", d / "good.crt", "/dev/zero", "load TLS certificate/key: open /dev/zero: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ensureSelfSignedCertificate(c.cert, c.key, "h");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
  }
  auto f = certificateFingerprint(d / "fifo");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message, "open " + (d / "fifo") + ": not a regular file");
  // A link to a regular file is still followed: an operator may link the pair.
  fs::create_symlink(d / "good.crt", d / "linked.crt");
  fs::create_symlink(d / "good.key", d / "linked.key");
  auto linked = ensureSelfSignedCertificate(d / "linked.crt", d / "linked.key", "h");
  ASSERT_TRUE(linked) << linked.error().message;
  EXPECT_EQ(linked->fingerprint, good->fingerprint);
  ::alarm(0);
}

// The directory is handed over through a descriptor: a link in its place is refused when the
// link's parent may be written by others, and followed when only root can have made it.
TEST(Ownership, DirectoryLinkIsFollowedOnlyFromARootOnlyParent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  tempDir d;
  fs::create_directory(d / "real");
  fs::create_directory(d / "open");
  ::chmod((d / "open").c_str(), 0777);
  ::chmod(d.path().c_str(), 0755);
  fs::create_symlink(d / "real", d / "open/pki");
  fs::create_symlink(d / "real", d / "pki");

  // The service account is looked up by name; in a child with a private mount namespace the
  // user database is a copy that has it.
  auto inChild = [&](const std::string& dir) {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::string passwd = d / "passwd", kept, line;
      std::istringstream in(slurp("/etc/passwd"));
      while (std::getline(in, line))
        if (!line.starts_with(std::string(serviceAccount) + ":")) kept += line + "\n";
      spit(passwd, kept + serviceAccount + ":x:65534:65534::/nonexistent:/usr/sbin/nologin\n");
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
        ::_exit(3);
      auto r = setServiceCertificateOwnership(dir + "/agent.crt", dir + "/agent.key");
      if (!r) {
        std::fprintf(stderr, "%s\n", r.error().message.c_str());
        ::_exit(1);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(inChild(d / "open/pki"), 1) << "a link where others may write is refused";
  EXPECT_EQ(stampOf(d / "real").uid, 0u);
  EXPECT_EQ(inChild(d / "pki"), 0) << "a link only root can have made is followed";
  EXPECT_EQ(stampOf(d / "real").uid, 65534u);
}

TEST(DistinguishedName, EscapesInValues) {
  struct Case { std::string in, want; } cases[] = {
      {"plain", "plain"},
      {"a,b+c", "a\\,b\\+c"},
      {"q\"b\\s", "q\\\"b\\\\s"},
      {"<x>;", "\\<x\\>\\;"},
      {" lead", "\\ lead"},
      {"trail ", "trail\\ "},
      {"in side", "in side"},
      {" ", "\\ "},
      {"#first", "\\#first"},
      {"not#first", "not#first"},
      {"=equals", "=equals"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeDNValue(c.in), c.want) << c.in;
}

TEST(DistinguishedName, OrderMultiValuesAndUnknownTypes) {
  struct Case {
    std::string name;
    std::function<void(X509_NAME*)> build;
    std::string want;
  } cases[] = {
      {"agent's own", [](X509_NAME* n) { addNameEntry(n, "O", "TideWharf Docker Agent"); addNameEntry(n, "CN", "agent-host"); },
       "CN=agent-host,O=TideWharf Docker Agent"},
      {"organisation only", [](X509_NAME* n) { addNameEntry(n, "O", "TideWharf Docker Agent"); }, "O=TideWharf Docker Agent"},
      {"empty", [](X509_NAME*) {}, ""},
      {"all named types in reverse order",
       [](X509_NAME* n) {
         addNameEntry(n, "C", "DE", 0, V_ASN1_PRINTABLESTRING);
         addNameEntry(n, "ST", "Bayern");
         addNameEntry(n, "L", "Munich");
         addNameEntry(n, "street", "Main St 1");
         addNameEntry(n, "postalCode", "80331");
         addNameEntry(n, "O", "Org");
         addNameEntry(n, "OU", "Unit");
         addNameEntry(n, "CN", "name");
         addNameEntry(n, "serialNumber", "42", 0, V_ASN1_PRINTABLESTRING);
       },
       "SERIALNUMBER=42,CN=name,OU=Unit,O=Org,POSTALCODE=80331,STREET=Main St 1,L=Munich,ST=Bayern,C=DE"},
      {"several values of a type, also across RDNs, in certificate order",
       [](X509_NAME* n) {
         addNameEntry(n, "OU", "first");
         addNameEntry(n, "CN", "one");
         addNameEntry(n, "OU", "second", -1);  // same RDN as CN=one
         addNameEntry(n, "CN", "two");
         addNameEntry(n, "OU", "third");
       },
       "CN=one+CN=two,OU=first+OU=second+OU=third"},
      {"unknown types at the end, reversed, as hex DER",
       [](X509_NAME* n) {
         addNameEntry(n, "1.2.3.4", "foo");
         addNameEntry(n, "O", "Org");
         addNameEntry(n, "emailAddress", "a@b", 0, V_ASN1_IA5STRING);
         addNameEntry(n, "1.3.6.1.4.1.99999.1", "x", -1, V_ASN1_PRINTABLESTRING);  // multi-valued with the email
       },
       "O=Org,1.3.6.1.4.1.99999.1=#130178,1.2.840.113549.1.9.1=#1603614062,1.2.3.4=#0c03666f6f"},
      {"escapes in values",
       [](X509_NAME* n) {
         addNameEntry(n, "CN", " a,b ");
         addNameEntry(n, "O", "#x+y");
       },
       "CN=\\ a\\,b\\ ,O=\\#x\\+y"},
      {"BMPString value is decoded",
       [](X509_NAME* n) { addNameEntry(n, "O", std::string("\0O\0r\0g", 6), 0, V_ASN1_BMPSTRING); },
       "O=Org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    X509_NAME* n = X509_NAME_new();
    c.build(n);
    EXPECT_EQ(distinguishedNameText(n), c.want);
    X509_NAME_free(n);
  }
}

TEST(Describe, FixtureCertificate) {
  auto d = describeCertificate(fixtures + "/agent-host.crt");
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->Path, fixtures + "/agent-host.crt");
  EXPECT_EQ(d->KeyPath, "");
  EXPECT_EQ(d->SHA256, fixtureFingerprint);
  EXPECT_EQ(d->Subject, "CN=agent-host,O=TideWharf Docker Agent");
  EXPECT_EQ(d->Issuer, d->Subject);
  EXPECT_EQ(d->Serial, "abc123");
  EXPECT_EQ(d->NotBefore, "2026-12-15T12:41:52Z");
  EXPECT_EQ(d->NotAfter, "2036-12-12T12:41:52Z");
  EXPECT_EQ(d->DNSNames, (std::vector<std::string>{"agent-host", "agent-host.example"}));
  EXPECT_TRUE(d->IPAddresses.empty());
  EXPECT_EQ(d->SignatureAlgorithm, "ECDSA-SHA256");
  EXPECT_EQ(d->PublicKeyAlgorithm, "ECDSA");
  EXPECT_TRUE(d->ValidNow);
}

TEST(Describe, GeneratedCertificate) {
  for (std::string host : {"agent-host", "192.0.2.7", "2001:db8::7", ""}) {
    SCOPED_TRACE(host);
    tempDir t;
    auto made = ensureSelfSignedCertificate(t / "a.crt", t / "a.key", host);
    ASSERT_TRUE(made);
    auto d = describeCertificate(t / "a.crt");
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->SHA256, made->fingerprint);
    EXPECT_EQ(d->Subject, host.empty() ? "O=TideWharf Docker Agent" : "CN=" + host + ",O=TideWharf Docker Agent");
    EXPECT_EQ(d->Issuer, d->Subject);
    EXPECT_EQ(d->SignatureAlgorithm, "ECDSA-SHA256");
    EXPECT_EQ(d->PublicKeyAlgorithm, "ECDSA");
    EXPECT_TRUE(d->ValidNow);
    bool ip = host.find_first_of(".:") != std::string::npos;
    EXPECT_EQ(d->DNSNames, (!host.empty() && !ip ? std::vector<std::string>{host} : std::vector<std::string>{}));
    EXPECT_EQ(d->IPAddresses, (ip ? std::vector<std::string>{host} : std::vector<std::string>{}));
    // Serial: the certificate's number in lower-case hex without leading zeros.
    auto cert = readCertificate(t / "a.crt");
    ASSERT_TRUE(cert);
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert->get()), nullptr);
    char* hex = BN_bn2hex(bn);
    std::string want(hex);
    OPENSSL_free(hex);
    BN_free(bn);
    while (want.size() > 1 && want[0] == '0') want.erase(0, 1);
    for (auto& ch : want) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(d->Serial, want);
    // Times: whole seconds, UTC, "Z".
    EXPECT_EQ(d->NotBefore.size(), 20u);
    EXPECT_EQ(d->NotBefore.back(), 'Z');
    EXPECT_EQ(d->NotAfter.substr(0, 4), std::to_string(std::stoi(d->NotBefore.substr(0, 4)) + 10));
  }
}

TEST(Describe, SerialsSansAndValidity) {
  struct Case {
    std::string name;
    certSpec spec;
    std::function<void(const certDetails&)> check;
  };
  std::vector<Case> cases;
  {
    certSpec s;
    s.serial = [](ASN1_INTEGER* i) {
      BIGNUM* bn = nullptr;
      BN_hex2bn(&bn, "00ff01");
      BN_set_negative(bn, 1);
      BN_to_ASN1_INTEGER(bn, i);
      BN_free(bn);
    };
    cases.push_back({"negative serial", s, [](const certDetails& d) { EXPECT_EQ(d.Serial, "-ff01"); }});
  }
  {
    certSpec s;
    s.serial = [](ASN1_INTEGER* i) { ASN1_INTEGER_set(i, 0); };
    cases.push_back({"zero serial", s, [](const certDetails& d) { EXPECT_EQ(d.Serial, "0"); }});
  }
  {
    certSpec s;
    s.serial = [](ASN1_INTEGER* i) { ASN1_INTEGER_set(i, 0x0a0b); };
    cases.push_back({"small serial", s, [](const certDetails& d) { EXPECT_EQ(d.Serial, "a0b"); }});
  }
  {
    certSpec s;
    s.sans = {{GEN_IPADD, std::string("\xc0\x00\x02\x07", 4)},
              {GEN_DNS, "b.example"},
              {GEN_IPADD, std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16)},
              {GEN_IPADD, std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\x0a\x00\x00\x01", 16)},
              {GEN_DNS, "a.example"}};
    cases.push_back({"SANs in certificate order", s, [](const certDetails& d) {
                       EXPECT_EQ(d.DNSNames, (std::vector<std::string>{"b.example", "a.example"}));
                       EXPECT_EQ(d.IPAddresses, (std::vector<std::string>{"192.0.2.7", "2001:db8::1", "10.0.0.1"}));
                     }});
  }
  {
    certSpec s;
    s.notBeforeOffset = -3 * 86400;
    s.notAfterOffset = -86400;
    cases.push_back({"expired", s, [](const certDetails& d) { EXPECT_FALSE(d.ValidNow); }});
  }
  {
    certSpec s;
    s.notBeforeOffset = 86400;
    s.notAfterOffset = 2 * 86400;
    cases.push_back({"not yet valid", s, [](const certDetails& d) { EXPECT_FALSE(d.ValidNow); }});
  }
  {
    certSpec s;
    s.notBeforeOffset = -60;
    s.notAfterOffset = 3600;
    cases.push_back({"valid", s, [](const certDetails& d) { EXPECT_TRUE(d.ValidNow); }});
  }
  {
    certSpec s;
    s.notBeforeOffset = -60;
    s.notAfterOffset = 20L * 365 * 86400;
    cases.push_back({"valid, ending after 2038", s, [](const certDetails& d) {
                       EXPECT_TRUE(d.ValidNow);
                       EXPECT_GT(d.NotAfter, "2039");
                     }});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    tempDir t;
    writeCert(c.spec, t / "c.pem");
    auto d = describeCertificate(t / "c.pem");
    ASSERT_TRUE(d) << d.error().message;
    c.check(*d);
  }
}

TEST(Describe, AlgorithmNames) {
  keyPtr rsa(EVP_RSA_gen(2048));
  keyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  keyPtr p384(EVP_EC_gen("P-384"));
  ASSERT_TRUE(rsa && ed && p384);
  struct Case { std::string name; EVP_PKEY* key; const EVP_MD* md; bool pss; std::string sig, pub; } cases[] = {
      {"rsa sha256", rsa.get(), EVP_sha256(), false, "SHA256-RSA", "RSA"},
      {"rsa sha384", rsa.get(), EVP_sha384(), false, "SHA384-RSA", "RSA"},
      {"rsa sha512", rsa.get(), EVP_sha512(), false, "SHA512-RSA", "RSA"},
      {"rsa sha1", rsa.get(), EVP_sha1(), false, "SHA1-RSA", "RSA"},
      {"rsa pss sha256", rsa.get(), EVP_sha256(), true, "SHA256-RSAPSS", "RSA"},
      {"rsa pss sha512", rsa.get(), EVP_sha512(), true, "SHA512-RSAPSS", "RSA"},
      {"ecdsa sha384", p384.get(), EVP_sha384(), false, "ECDSA-SHA384", "ECDSA"},
      {"ecdsa sha512", p384.get(), EVP_sha512(), false, "ECDSA-SHA512", "ECDSA"},
      {"ed25519", ed.get(), nullptr, false, "Ed25519", "Ed25519"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tempDir t;
    certSpec s;
    s.key = c.key;
    s.md = c.md;
    s.pss = c.pss;
    writeCert(s, t / "c.pem");
    auto d = describeCertificate(t / "c.pem");
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->SignatureAlgorithm, c.sig);
    EXPECT_EQ(d->PublicKeyAlgorithm, c.pub);
  }
}

TEST(Describe, ErrorsOfReadCertificatePassThrough) {
  tempDir t;
  std::ofstream(t / "bad.pem") << "no block here\n";
  auto d = describeCertificate(t / "bad.pem");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, t / "bad.pem" + " does not contain a PEM certificate");
}
