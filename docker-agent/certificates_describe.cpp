// The description of a certificate that `info` reports and serve logs: distinguished-name
// text, serial, validity, alternative names and algorithm names.
#include "certificates_describe.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

#include "certificates.hpp"
#include "network.hpp"
#include "text.hpp"

namespace tidewharf {

namespace {

// With numeric set, gives the dotted OID even for types that OpenSSL can name; otherwise the name
// is preferred.
std::string objectText(const ASN1_OBJECT* obj, bool numeric) {
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof buf, obj, numeric ? 1 : 0);
  if (n <= 0) return "";
  // OBJ_obj2txt returns the full length even when it had to cut the text. 127 characters still fit
  // beside the terminating NUL; from 128 on, a second call fills a buffer of the right size.
  if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  OBJ_obj2txt(big.data(), n + 1, obj, numeric ? 1 : 0);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

// The attribute types that have a name in the text, in the order they are written.
struct namedType {
  const char* oid;
  const char* name;
};
// The position in this table sets the output order, because distinguishedNameText collects values
// by index and writes the indices in turn.
constexpr namedType namedTypes[] = {
    {"2.5.4.5", "SERIALNUMBER"}, {"2.5.4.3", "CN"},      {"2.5.4.11", "OU"}, {"2.5.4.10", "O"}, {"2.5.4.17", "POSTALCODE"},
    {"2.5.4.9", "STREET"},       {"2.5.4.7", "L"},       {"2.5.4.8", "ST"},  {"2.5.4.6", "C"},
};

// The text of a string-typed attribute value; nullopt for values that are not strings.
std::optional<std::string> valueText(const ASN1_STRING* value) {
  switch (ASN1_STRING_type(value)) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_T61STRING:
      // The bytes are copied as they are, by length, so T61String text is not converted and an
      // embedded NUL does not cut the value short.
      return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                         static_cast<std::size_t>(ASN1_STRING_length(value)));
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING: {
      unsigned char* utf8 = nullptr;
      // These types hold two or four bytes per character, so they need converting to UTF-8; a
      // failed conversion is treated like a value that is not a string.
      int n = ASN1_STRING_to_UTF8(&utf8, value);
      if (n < 0) return std::nullopt;
      std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
      OPENSSL_free(utf8);
      return out;
    }
    default:
      return std::nullopt;
  }
}

// Length of a DER header (tag and length octets) at p, or 0 when malformed.
std::size_t derHeader(const unsigned char* p, std::size_t n, std::size_t& contentLength) {
  // A tag whose low five bits are all ones continues in further octets, a form not handled here.
  if (n < 2 || (p[0] & 0x1F) == 0x1F) return 0;
  std::size_t len = p[1];
  std::size_t header = 2;
  // Long form: the low seven bits count the length octets that follow. 30 82 01 0A has two, giving
  // 0x010A = 266 and a header of 4. Zero octets (indefinite length) and more than fit in size_t
  // are refused, so the shift cannot overflow.
  if (len & 0x80) {
    std::size_t octets = len & 0x7F;
    if (octets == 0 || octets > sizeof(std::size_t) || n < 2 + octets) return 0;
    len = 0;
    for (std::size_t i = 0; i < octets; ++i) len = (len << 8) | p[2 + i];
    header += octets;
  }
  // Content running past the buffer is refused, which lets callers advance by header plus length
  // without a further check.
  if (len > n - header) return 0;
  contentLength = len;
  return header;
}

// The DER of an attribute's value: the entry is SEQUENCE { type OID, value }.
std::string valueDER(const X509_NAME_ENTRY* entry) {
  unsigned char* der = nullptr;
  int n = i2d_X509_NAME_ENTRY(entry, &der);
  if (n <= 0) return "";
  std::string out;
  const unsigned char* p = der;
  std::size_t left = static_cast<std::size_t>(n), len = 0;
  if (std::size_t h = derHeader(p, left, len); h != 0) {
    p += h;
    // From here on only the sequence's own content counts.
    left = len;
    if (std::size_t oh = derHeader(p, left, len); oh != 0) {
      p += oh + len;
      left -= oh + len;
      out = hexEncode(std::span(p, left));
    }
  }
  OPENSSL_free(der);
  return out;
}

// Gives an empty text for a missing or unreadable time. tm counts years from 1900 and months from
// 0, hence the two additions.
std::string utcText(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "";
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Whether from is at or before to, a null time standing for now; false when either cannot be
// read. OpenSSL compares the dates themselves: a time_t of 32 bits (armhf) ends in 2038.
bool notLater(const ASN1_TIME* from, const ASN1_TIME* to) {
  int days = 0, seconds = 0;
  // ASN1_TIME_diff gives days and seconds the same sign, so both being non-negative means to is
  // not earlier; equal times give 0 and 0 and count as true.
  return ASN1_TIME_diff(&days, &seconds, from, to) == 1 && days >= 0 && seconds >= 0;
}

// BN_bn2hex writes whole bytes, so 10 comes out as "0A" and is cut to "a", and -10 becomes "-a".
// Stripping stops before the last digit, so a serial of zero stays "0".
std::string serialText(const ASN1_INTEGER* serial) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  if (!bn) return "";
  char* hex = BN_bn2hex(bn);
  BN_free(bn);
  if (!hex) return "";
  std::string raw(hex);
  OPENSSL_free(hex);
  std::string out;
  std::size_t i = 0;
  if (!raw.empty() && raw[0] == '-') {
    out = "-";
    i = 1;
  }
  while (i + 1 < raw.size() && raw[i] == '0') ++i;
  return out + asciiLower(std::string_view(raw).substr(i));
}

// The length decides the family. Any other length is shown raw after a question mark: the bytes 01
// 02 03 give "?010203".
std::string ipText(const ASN1_OCTET_STRING* ip) {
  const unsigned char* p = ASN1_STRING_get0_data(ip);
  int n = ASN1_STRING_length(ip);
  if (n == 4) return ipAddress::fromIPv4({p[0], p[1], p[2], p[3]}).canonical();
  if (n == 16) {
    std::array<unsigned char, 16> b{};
    std::copy(p, p + 16, b.begin());
    return ipAddress::fromBytes(b).canonical();
  }
  return "?" + hexEncode(std::span(p, static_cast<std::size_t>(n < 0 ? 0 : n)));
}

void alternativeNames(const X509* cert, certDetails& d) {
  // Null when the extension is absent or cannot be decoded; both lists in d are then left as they
  // were.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    // Only DNS names and IP addresses are reported; other kinds, such as e-mail addresses and
    // URIs, are passed over.
    if (name->type == GEN_DNS) {
      d.DNSNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                              static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
    } else if (name->type == GEN_IPADD) {
      d.IPAddresses.push_back(ipText(name->d.iPAddress));
    }
  }
  GENERAL_NAMES_free(names);
}

}  // namespace

std::string escapeDNValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    bool escape = false;
    switch (c) {
      case ',': case '+': case '"': case '\\': case '<': case '>': case ';':
        escape = true;
        break;
      case ' ':
        escape = i == 0 || i == value.size() - 1;
        break;
      case '#':
        escape = i == 0;
        break;
      default:
        break;
    }
    if (escape) out += '\\';
    out += c;
  }
  return out;
}

std::string distinguishedNameText(const X509_NAME* name) {
  constexpr std::size_t typeCount = std::size(namedTypes);
  // One list per entry of namedTypes, so values of the same type end up together wherever they
  // stood in the name.
  std::vector<std::string> values[typeCount];
  std::vector<std::string> others;  // in order of appearance; written reversed

  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    std::string oid = objectText(X509_NAME_ENTRY_get_object(entry), true);
    std::optional<std::string> text = valueText(X509_NAME_ENTRY_get_data(entry));
    std::size_t k = 0;
    while (k < typeCount && oid != namedTypes[k].oid) ++k;
    // A known type whose value is not a string also goes to others, written as OID, "=#" and the
    // hex of its DER.
    if (k < typeCount && text) {
      values[k].push_back(std::move(*text));
    } else {
      others.push_back(oid + "=#" + valueDER(entry));
    }
  }

  std::string out;
  auto element = [&](const std::string& part) {
    if (!out.empty()) out += ',';
    out += part;
  };
  // Named types come in table order, whatever their order in the certificate: O "Acme" followed by
  // CN "web" gives "CN=web,O=Acme". Repeated types are joined by plus signs, so OU "A" and "B"
  // give "OU=A+OU=B".
  for (std::size_t k = 0; k < typeCount; ++k) {
    if (values[k].empty()) continue;
    std::string part;
    for (const auto& v : values[k]) {
      if (!part.empty()) part += '+';
      part += std::string(namedTypes[k].name) + "=" + escapeDNValue(v);
    }
    element(part);
  }
  for (auto it = others.rbegin(); it != others.rend(); ++it) element(*it);
  return out;
}

std::string signatureAlgorithmName(const X509* cert) {
  int nid = X509_get_signature_nid(cert);
  switch (nid) {
    case NID_md5WithRSAEncryption: return "MD5-RSA";
    case NID_sha1WithRSAEncryption:
    case NID_sha1WithRSA: return "SHA1-RSA";
    case NID_sha256WithRSAEncryption: return "SHA256-RSA";
    case NID_sha384WithRSAEncryption: return "SHA384-RSA";
    case NID_sha512WithRSAEncryption: return "SHA512-RSA";
    case NID_dsaWithSHA1: return "DSA-SHA1";
    case NID_dsa_with_SHA256: return "DSA-SHA256";
    case NID_ecdsa_with_SHA1: return "ECDSA-SHA1";
    case NID_ecdsa_with_SHA256: return "ECDSA-SHA256";
    case NID_ecdsa_with_SHA384: return "ECDSA-SHA384";
    case NID_ecdsa_with_SHA512: return "ECDSA-SHA512";
    case NID_ED25519: return "Ed25519";
    // RSA-PSS has one identifier for all digests; the digest sits in the algorithm's parameters
    // and is asked for separately. The cast is needed because X509_get_signature_info takes a
    // non-const certificate.
    case NID_rsassaPss: {
      int md = NID_undef;
      if (X509_get_signature_info(const_cast<X509*>(cert), &md, nullptr, nullptr, nullptr) == 1) {
        if (md == NID_sha256) return "SHA256-RSAPSS";
        if (md == NID_sha384) return "SHA384-RSAPSS";
        if (md == NID_sha512) return "SHA512-RSAPSS";
      }
      return "RSASSA-PSS";
    }
    default: break;
  }
  const X509_ALGOR* alg = nullptr;
  // Reached for algorithms not in the switch. alg and obj point into the certificate and must not
  // be freed.
  X509_get0_signature(nullptr, &alg, cert);
  const ASN1_OBJECT* obj = nullptr;
  X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
  if (!obj) return "";
  std::string oid = objectText(obj, true);
  // Compared as dotted text, so these names do not depend on the OpenSSL in use knowing the
  // algorithms.
  if (oid == "2.16.840.1.101.3.4.3.17") return "ML-DSA-44";
  if (oid == "2.16.840.1.101.3.4.3.18") return "ML-DSA-65";
  if (oid == "2.16.840.1.101.3.4.3.19") return "ML-DSA-87";
  return objectText(obj, false);  // outside the table: the library's name, else the dotted OID
}

std::string publicKeyAlgorithmName(const X509* cert) {
  ASN1_OBJECT* obj = nullptr;
  // Reads only the algorithm identifier, so a key that OpenSSL cannot decode still gets a name.
  // obj is borrowed from the certificate.
  if (X509_PUBKEY_get0_param(&obj, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(cert)) != 1 || !obj) return "";
  switch (OBJ_obj2nid(obj)) {
    case NID_rsaEncryption: return "RSA";
    case NID_dsa: return "DSA";
    case NID_X9_62_id_ecPublicKey: return "ECDSA";
    case NID_ED25519: return "Ed25519";
    default: break;
  }
  std::string oid = objectText(obj, true);
  if (oid == "2.16.840.1.101.3.4.3.17" || oid == "2.16.840.1.101.3.4.3.18" || oid == "2.16.840.1.101.3.4.3.19")
    return "ML-DSA";
  return objectText(obj, false);
}

// Only a file that cannot be read or parsed is an error. A field that cannot be rendered, such as
// a malformed date, is left empty and the rest is still reported.
Result<certDetails> describeCertificate(const std::string& path) {
  auto file = readCertificateFile(path);
  if (!file) return std::unexpected(file.error());
  // Borrowed from file, which lives until the function returns.
  const X509* cert = file->cert.get();

  certDetails d;
  d.Path = path;
  // Hashes the bytes as they stood in the file, not a re-encoding, so the value agrees with
  // certificateFingerprint.
  d.SHA256 = certificateFingerprintDER(
      std::span(reinterpret_cast<const unsigned char*>(file->der.data()), file->der.size()));
  d.Subject = distinguishedNameText(X509_get_subject_name(cert));
  d.Issuer = distinguishedNameText(X509_get_issuer_name(cert));
  d.Serial = serialText(X509_get0_serialNumber(cert));
  d.NotBefore = utcText(X509_get0_notBefore(cert));
  d.NotAfter = utcText(X509_get0_notAfter(cert));
  alternativeNames(cert, d);
  d.SignatureAlgorithm = signatureAlgorithmName(cert);
  d.PublicKeyAlgorithm = publicKeyAlgorithmName(cert);
  // Both limits are inclusive, and an unreadable date on either side gives false. Only the dates
  // are looked at, not the signature or the names.
  d.ValidNow = notLater(X509_get0_notBefore(cert), nullptr) && notLater(nullptr, X509_get0_notAfter(cert));
  return d;
}

}  // namespace tidewharf
