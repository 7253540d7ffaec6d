#pragma once
// Values the end-to-end programs share: the Bearer token they configure and a one-container
// engine list that publishes a port.
#include <string>

namespace tidewharf::testing {

inline const std::string testToken = "0123456789abcdef0123456789abcdef";

// /containers/json of an engine running "web" with 0.0.0.0:8080 -> 80/tcp.
inline const std::string webContainerList =
    R"([{"Id":"0123456789abcdef","Names":["/web"],"Image":"img","State":"running","Status":"Up 1 minute",)"
    R"("Ports":[{"IP":"0.0.0.0","PrivatePort":80,"PublicPort":8080,"Type":"tcp"}]}])";

}  // namespace tidewharf::testing
