#pragma once
// Certificates built by hand with OpenSSL for tests of what reads them: any name, serial,
// validity, alternative names, key and signature.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tidewharf::testing {

struct pkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using keyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;

keyPtr p256Key();

struct certSpec {
  std::function<void(X509_NAME*)> subject;       // default: CN=test; the issuer is the same
  std::function<void(ASN1_INTEGER*)> serial;     // default: 1
  long notBeforeOffset = -3600;                  // seconds from now
  long notAfterOffset = 3600;
  std::vector<std::pair<int, std::string>> sans;  // GEN_DNS name or GEN_IPADD raw bytes
  EVP_PKEY* key = nullptr;                        // default: a fresh P-256 key
  const EVP_MD* md = EVP_sha256();
  bool pss = false;                               // RSA-PSS padding with md
};

// Signs the certificate with its own key and writes it as PEM to path.
void writeCert(const certSpec& want, const std::string& path);

// Adds an attribute of the given type (short name or dotted OID) to the name; set as in
// X509_NAME_add_entry (-1 joins the previous RDN).
void addNameEntry(X509_NAME* n, const char* type, const std::string& value, int set = 0,
                  int strType = V_ASN1_UTF8STRING);

}  // namespace tidewharf::testing
