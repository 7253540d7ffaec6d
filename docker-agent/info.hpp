#pragma once
// The information report of `info`: gathered from the settings and the certificate file,
// then rendered as text or JSON.
#include <ostream>
#include <string>
#include <string_view>

#include "error.hpp"
#include "model.hpp"

namespace tidewharf {

// The report's record: the settings, the token's state (its value only with showToken) and,
// with TLS on, the certificate's status and description.
Result<agentDetails> gatherAgentInfo(const config& cfg, const std::string& envFile, bool showToken);

// The report as text, or as indented JSON with asJSON.
std::string renderAgentInfo(const agentDetails& info, bool showToken, bool asJSON);

// gatherAgentInfo, then renderAgentInfo written to w; a failure writes nothing.
Result<void> printAgentInfo(std::ostream& w, const config& cfg, const std::string& envFile, bool showToken,
                            bool asJSON);

}  // namespace tidewharf
