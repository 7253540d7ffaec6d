#pragma once
// The entry point and the commands it dispatches to, one main_*.cpp file per command group.
#include <ostream>
#include <string>
#include <vector>

#include "commandline.hpp"
#include "error.hpp"
#include "model.hpp"

namespace tidewharf {

// Everything after the program name (main.cpp); normal output to out, help after a flag
// problem and notices to err.
Result<void> run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

Result<void> serve(config cfg);  // main_serve.cpp

// main_init.cpp: create what is missing, keep what exists.
Result<void> commandInit(const config& cfg, const invocation& inv, std::ostream& out, std::ostream& err);
Result<void> commandCertInit(const config& cfg, const invocation& inv, std::ostream& out, std::ostream& err);

// main_info.cpp: report what the agent presents.
Result<void> commandInfo(const config& cfg, const invocation& inv, std::ostream& out, std::ostream& err);
Result<void> commandPrintFingerprint(const config& cfg, const invocation& inv, std::ostream& out, std::ostream& err);

// main_tokens.cpp
Result<void> commandShowToken(const config& cfg, const invocation& inv, std::ostream& out, std::ostream& err);
Result<void> commandRotateToken(const config& cfg, const invocation& inv, std::ostream& out, std::ostream& err);

// main_provision.cpp
Result<void> commandProvisionCode(const config& cfg, const invocation& inv, std::ostream& out, std::ostream& err);

}  // namespace tidewharf
