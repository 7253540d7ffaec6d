#include "test_certificates.hpp"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace tidewharf::testing {

keyPtr p256Key() { return keyPtr(EVP_EC_gen("P-256")); }

void writeCert(const certSpec& want, const std::string& path) {
  keyPtr own;
  EVP_PKEY* key = want.key;
  if (!key) {
    own = p256Key();
    key = own.get();
  }
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  if (want.serial) {
    want.serial(X509_get_serialNumber(x));
  } else {
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  }
  if (want.subject) {
    want.subject(X509_get_subject_name(x));
  } else {
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  }
  X509_set_issuer_name(x, X509_get_subject_name(x));
  // Offsets from now inside OpenSSL: no time_t, which ends in 2038 on armhf.
  X509_time_adj_ex(X509_getm_notBefore(x), 0, want.notBeforeOffset, nullptr);
  X509_time_adj_ex(X509_getm_notAfter(x), 0, want.notAfterOffset, nullptr);
  X509_set_pubkey(x, key);
  if (!want.sans.empty()) {
    GENERAL_NAMES* names = GENERAL_NAMES_new();
    for (const auto& [type, value] : want.sans) {
      GENERAL_NAME* g = GENERAL_NAME_new();
      ASN1_STRING* s = type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
      ASN1_STRING_set(s, value.data(), static_cast<int>(value.size()));
      GENERAL_NAME_set0_value(g, type, s);
      sk_GENERAL_NAME_push(names, g);
    }
    X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
    GENERAL_NAMES_free(names);
  }
  if (want.pss) {
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit(mctx, &pctx, want.md, nullptr, key);
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    EXPECT_GT(X509_sign_ctx(x, mctx), 0);
    EVP_MD_CTX_free(mctx);
  } else {
    EXPECT_GT(X509_sign(x, key, want.md), 0);
  }
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  PEM_write_X509(f, x);
  std::fclose(f);
  X509_free(x);
}

void addNameEntry(X509_NAME* n, const char* type, const std::string& value, int set, int strType) {
  ASN1_OBJECT* obj = OBJ_txt2obj(type, 0);
  ASSERT_TRUE(obj) << type;
  ASSERT_EQ(X509_NAME_add_entry_by_OBJ(n, obj, strType, reinterpret_cast<const unsigned char*>(value.data()),
                                       static_cast<int>(value.size()), -1, set),
            1);
  ASN1_OBJECT_free(obj);
}

}  // namespace tidewharf::testing
