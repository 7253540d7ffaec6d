// The server's TLS context, set up once when listening starts.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "files.hpp"
#include "server_impl.hpp"

namespace tidewharf {

namespace {

constexpr unsigned char alpnProtocols[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int selectProtocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                   unsigned int inlen, void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, alpnProtocols, sizeof alpnProtocols, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;  // no common protocol: go on without ALPN (HTTP/1.1)
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

std::string opensslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "unknown error";
}

}  // namespace

Result<void> configureTLS(asio::ssl::context& context, const tlsFiles& files) {
  SSL_CTX* ctx = context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384:P-521") != 1) return fail("tls: " + opensslReason());
  if (SSL_CTX_set_cipher_list(ctx,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1)
    return fail("tls: " + opensslReason());
  // One session ticket per full handshake (OpenSSL sends two unless told): a client resumes
  // with one, and every ticket costs an encryption and a record on each new connection.
  SSL_CTX_set_num_tickets(ctx, 1);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, selectProtocol, nullptr);

  // Read first so that a missing or unreadable file reads "open PATH: reason".
  for (const auto& path : {files.certFile, files.keyFile})
    if (auto r = readFile(path, 1 << 20); !r) return std::unexpected(r.error());
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx, files.certFile.c_str()) != 1)
    return fail("tls: failed to load certificate " + files.certFile + ": " + opensslReason());
  if (SSL_CTX_use_PrivateKey_file(ctx, files.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return fail("tls: failed to load private key " + files.keyFile + ": " + opensslReason());
  if (SSL_CTX_check_private_key(ctx) != 1) return fail("tls: private key does not match public key");
  return {};
}

std::string negotiatedProtocol(tlsStream& s) {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(s.native_handle(), &data, &len);
  return data ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
}

}  // namespace tidewharf
