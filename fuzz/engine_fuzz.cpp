// What the engine sends: the container list, the compatible one and Podman's own, decoded as
// it streams in (then the services made from it), a container's inspect record and its stats
// record.
#include "fuzz_util.hpp"
#include "json.hpp"
#include "model.hpp"
#include "discovery.hpp"
#include "docker.hpp"

using namespace tidewharf;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzzing::bytes(data, size);
  std::vector<dockerContainer> containers;
  if (decodeJson(text, containers)) {
    auto services = servicesFrom(containers);
    (void)toJson(services);
    for (const auto& c : containers) {
      (void)cleanName(c.Names);
      (void)healthFromStatus(c.Status);
      (void)tidewharfLabels(c.Labels);
    }
  }
  for (auto dialect : {listDialect::compatible, listDialect::libpod}) {
    containerListParser parser(1u << 20, dialect);
    if (!parser.feed(text)) continue;
    if (auto list = parser.finish()) (void)toJson(servicesFrom(*list));
  }
  containerInspect inspect;
  if (decodeJson(text, inspect)) (void)inspect;
  containerStats stats;
  if (decodeJson(text, stats)) (void)stats;
  (void)dnsLabel(text);
  return 0;
}
