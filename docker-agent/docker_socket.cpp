// Where the engine listens, and which engine it is.
#include "docker.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "files.hpp"
#include "text.hpp"

namespace tidewharf {

// Builds the ordered list that resolveSocket probes when no path is configured, so system sockets
// win over those under XDG_RUNTIME_DIR, and runtimeName then tells the engines apart.
std::vector<std::string> socketCandidates() {
  std::vector<std::string> out = {"/var/run/docker.sock", "/run/docker.sock", "/run/podman/podman.sock",
                                  "/var/run/podman/podman.sock"};
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR")) {
    std::string dir(trimSpace(xdg));
    if (!dir.empty()) {
      out.push_back(cleanPath(dir + "/podman/podman.sock"));
      out.push_back(cleanPath(dir + "/docker.sock"));
    }
  }
  return out;
}

std::string normalizeSocket(std::string_view raw) {
  auto v = trimSpace(raw);
  if (v.starts_with("unix://")) v.remove_prefix(7);
  return std::string(v);
}

std::string resolveSocket(std::string_view configured) {
  auto v = normalizeSocket(configured);
  // An explicit path is returned unprobed, even if nothing exists there.
  if (!v.empty() && !equalFold(v, "auto")) return v;
  for (const auto& candidate : socketCandidates()) {
    struct stat st {};
    // stat follows symbolic links, so a link to a socket counts too.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return candidate;
  }
  return "/var/run/docker.sock";
}

std::string runtimeName(const engineVersion& v, std::string_view sock) {
  auto lowerHas = [](std::string_view s) { return asciiLower(s).find("podman") != std::string::npos; };
  for (const auto& c : v.Components)
    if (lowerHas(c.Name)) return "podman";
  // Reached when no component matched: a path such as "/run/podman/podman.sock" still decides.
  if (lowerHas(sock)) return "podman";
  return "docker";
}

}  // namespace tidewharf
