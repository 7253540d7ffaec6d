#pragma once
// The entry point's per-invocation values and the commands, one main_*.cpp file each.
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "error.hpp"
#include "model.hpp"

namespace tidewharf {

// Values of one invocation that are not part of config.
struct invocation {
  std::string envFile;
  bool showToken = false, json = false, staticCode = false;
  std::chrono::nanoseconds ttl = std::chrono::minutes(15);
  std::string endpointHost;
};

// Everything after the program name; normal output to out, help after a flag problem and
// notices to err.
Result<void> run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
void printUsage(std::ostream& w);

Result<void> serve(config cfg);  // main_serve.cpp

// The administration commands.
Result<void> commandShowToken(const config& cfg, const invocation& inv, std::ostream& out, std::ostream& err);
Result<void> commandRotateToken(const config& cfg, const invocation& inv, std::ostream& out, std::ostream& err);
Result<void> commandInit(const config& cfg, const invocation& inv, std::ostream& out, std::ostream& err);
Result<void> commandCertInit(const config& cfg, const invocation& inv, std::ostream& out, std::ostream& err);
Result<void> commandPrintFingerprint(const config& cfg, const invocation& inv, std::ostream& out, std::ostream& err);
Result<void> commandInfo(const config& cfg, const invocation& inv, std::ostream& out, std::ostream& err);
Result<void> commandProvisionCode(const config& cfg, const invocation& inv, std::ostream& out, std::ostream& err);

}  // namespace tidewharf
