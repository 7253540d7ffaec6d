#pragma once
// The engines that the end-to-end tests start containers on: the host's Docker and Podman
// (scripts/engines), or, when TIDEWHARF_MATRIX names the directory of a started engine matrix
// (scripts/engine-matrix), the engines listed there, each in a container of its own.
#include <ostream>
#include <string>
#include <vector>

namespace tidewharf::testing {

struct testEngine {
  std::string label;     // the test name's suffix: "docker", "podman", "docker26", "podman5"
  std::string name;      // the runtime the agent must report: "docker" or "podman"
  std::string sock;      // what the agent on the host reads
  std::string cli;       // the engine's command line (inside the engine's container for the matrix)
  std::string runFlags;  // what every run needs on this engine (the host Podman's limits)
  std::string image;     // the test image as the engine's container list names it
  // A command prefix that runs in the engine's network namespace, where its published ports
  // are; empty for the host's engines.
  std::string inside;
  // Set when the engine cannot be used (the matrix is not started): tests fail with it.
  std::string problem;

  std::string run() const { return cli + " run -d" + runFlags; }
  std::string rm() const { return cli + (name == "podman" ? " rm -f -t 0" : " rm -f"); }
  bool nested() const { return !inside.empty(); }
};

void PrintTo(const testEngine& e, std::ostream* os);

// Read once, from the environment, when the tests are registered.
std::vector<testEngine> testEngines();

}  // namespace tidewharf::testing
