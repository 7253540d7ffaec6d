#pragma once
// The description of a certificate: what `info` reports and serve logs at start-up.
#include <openssl/types.h>

#include <string>
#include <string_view>

#include "error.hpp"
#include "model.hpp"

namespace tidewharf {

// Describes the certificate file's first certificate; KeyPath is left empty.
Result<certDetails> describeCertificate(const std::string& path);

// Distinguished-name text of a subject or issuer: SERIALNUMBER, CN, OU, O, POSTALCODE,
// STREET, L, ST, C, then unknown types in reverse order as OID=#hex.
std::string distinguishedNameText(const X509_NAME* name);

// One attribute value with the DN escapes applied.
std::string escapeDNValue(std::string_view value);

// The name of a certificate's signature algorithm and of its public-key algorithm.
std::string signatureAlgorithmName(const X509* cert);
std::string publicKeyAlgorithmName(const X509* cert);

}  // namespace tidewharf
