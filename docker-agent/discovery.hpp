#pragma once
// Service discovery: the running containers' published TCP ports as the inventory's services.
// Pure functions of the engine's container list.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "model.hpp"

namespace tidewharf {

// One service per identity key and private TCP port published on a non-loopback host address,
// sorted by key; bindings sorted concrete addresses first, then by address text and port.
// A port range (Podman's own list) counts as its ports; a host binding that several containers
// list (the containers of one network namespace) is listed under one of them: the first with
// "tidewharf." labels, else a pod's infra container, else the one created first.
std::vector<service> servicesFrom(const std::vector<dockerContainer>& containers);

// Ranges add at most this many ports to one list; past that a range gives only its first port.
inline constexpr std::size_t maxRangePorts = 131072;

struct serviceKey {
  std::string key;
  std::string technical;
};

// The stable key ("compose:project/service/replica:port/type" or "container:name:port/type")
// and the technical name of one port of a container.
serviceKey serviceIdentity(const dockerContainer& c, const dockerPort& p);

// A DNS label of at most 48 characters: lower-cased (simple Unicode mapping for ASCII,
// Latin-1, Latin Extended-A, Greek, Cyrillic, the Kelvin and Ångström signs), a-z and 0-9
// kept, every run of other characters one "-", no "-" at either end.
std::string dnsLabel(std::string_view value);

// "unhealthy", "healthy", "starting" or "" from the engine's status text.
std::string healthFromStatus(std::string_view status);

// The first name without one leading "/"; "" when there is none.
std::string cleanName(const std::vector<std::string>& names);

// The first of keys whose value is not blank, trimmed; "" when none.
std::string firstLabel(const std::map<std::string, std::string>& labels, const std::vector<std::string>& keys);

// The labels under "tidewharf." (key at most 64 bytes, value at most 512), at most 32.
std::map<std::string, std::string> tidewharfLabels(const std::map<std::string, std::string>& labels);

// The Unicode simple lower-case mapping of one code point, for the scripts named above
// (other code points are returned unchanged).
char32_t simpleLower(char32_t c);

}  // namespace tidewharf
