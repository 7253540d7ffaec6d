#include "test_engines.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tidewharf::testing {

void PrintTo(const testEngine& e, std::ostream* os) { *os << e.label; }

std::vector<testEngine> testEngines() {
  const char* matrix = std::getenv("TIDEWHARF_MATRIX");
  if (!matrix || !*matrix) {
    return {
        {"docker", "docker", "/var/run/docker.sock", "docker", "", "tidewharf-test-busybox", "", ""},
        // runc and these limits: what this host's Podman 4.3 needs to start a container.
        {"podman", "podman", "/run/podman/podman.sock", "podman",
         " --runtime runc --ulimit nofile=20000:20000 --ulimit nproc=1024:1024",
         "localhost/tidewharf-test-busybox:latest", "", ""},
    };
  }
  const std::string list = std::string(matrix) + "/engines";
  std::ifstream in(list);
  std::vector<testEngine> engines;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    testEngine e;
    std::string container;
    if (!(f >> e.label >> e.name >> e.sock >> container)) continue;
    // Bounded: a hung engine fails its test instead of holding the run.
    e.inside = "timeout -k 5 120 podman exec " + container;
    e.cli = e.inside + " " + e.name;
    e.image = e.name == "podman" ? "localhost/tidewharf-test-busybox:latest" : "tidewharf-test-busybox";
    engines.push_back(std::move(e));
  }
  if (engines.empty()) {
    testEngine missing;
    missing.label = "matrix";
    missing.problem = "TIDEWHARF_MATRIX is " + std::string(matrix) + " but " + list +
                      " lists no engine: the matrix is not started (scripts/engine-matrix start)";
    engines.push_back(std::move(missing));
  }
  return engines;
}

}  // namespace tidewharf::testing
