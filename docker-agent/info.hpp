#pragma once
// The information report of `info` and the certificate description also logged at start-up.
#include <ostream>
#include <string>
#include <string_view>

#include "certificates.hpp"
#include "error.hpp"
#include "model.hpp"

namespace tidewharf {

// Describes the certificate file's first certificate; KeyPath is left empty.
Result<certDetails> describeCertificate(const std::string& path);

// Writes the report as text, or as indented JSON with asJSON.
Result<void> printAgentInfo(std::ostream& w, const config& cfg, const std::string& envFile, bool showToken,
                            bool asJSON);

// Distinguished-name text of a subject or issuer: SERIALNUMBER, CN, OU, O, POSTALCODE,
// STREET, L, ST, C, then unknown types in reverse order as OID=#hex.
std::string distinguishedNameText(const X509_NAME* name);

// text for a terminal: C0 controls and DEL as \x1b, C1 controls as \u009b, bytes that are
// not UTF-8 as \xff; everything else unchanged.
std::string terminalText(std::string_view text);

// One attribute value with the DN escapes applied.
std::string escapeDNValue(std::string_view value);

// The name of a certificate's signature algorithm and of its public-key algorithm.
std::string signatureAlgorithmName(const X509* cert);
std::string publicKeyAlgorithmName(const X509* cert);

}  // namespace tidewharf
