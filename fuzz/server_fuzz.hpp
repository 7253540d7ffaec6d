#pragma once
// What the two HTTP server targets share: the real route table with a configuration that needs
// no engine, and limits small enough for short inputs to reach them.
#include <openssl/ssl.h>

#include <string>

#include "api.hpp"
#include "fuzz_util.hpp"
#include "server.hpp"

namespace tidewharf::fuzzing {

inline config serverConfig(bool tls) {
  config c;
  c.Token = std::string(64, 'a');
  c.DockerSock = scratchDir() + "/no-engine.sock";
  c.PublicIPURL = "http://127.0.0.1:9/";
  c.Hostname = "fuzz-host";
  c.TLS = tls;
  c.CertFile = scratchDir() + "/agent.crt";
  c.KeyFile = scratchDir() + "/agent.key";
  c.Fingerprint = std::string(64, 'f');
  c.DisableSystemInfo = true;
  return c;
}

inline serverLimits smallLimits() {
  serverLimits l;
  l.maxHeaderBytes = 4096;
  l.maxBodyBytes = 2048;
  return l;
}

// The route table, with OpenSSL set up first as the daemon does: its clean-up at exit then
// runs after the blocking pool's threads have ended and freed their OpenSSL state.
inline router serverHandler(bool tls) {
  OPENSSL_init_ssl(0, nullptr);
  return handler(serverConfig(tls));
}

}  // namespace tidewharf::fuzzing
