// What the engine sends: the container list, the compatible one and Podman's own (of every
// container, counted), decoded as it streams in (then the services made from it), a list only
// counted, a container's inspect record and its stats record.
#include "fuzz_util.hpp"
#include "json.hpp"
#include "model.hpp"
#include "discovery.hpp"
#include "docker.hpp"

#include <utility>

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
  for (auto [dialect, liveOnly] : {std::pair{listDialect::compatible, false}, {listDialect::libpod, false},
                                   {listDialect::libpod, true}}) {
    containerListParser parser(1u << 20, dialect, liveOnly);
    if (!parser.feed(text)) continue;
    auto list = parser.finish();
    // Every container kept is counted.
    if (liveOnly && list && list->size() > parser.counts().total) __builtin_trap();
    if (list) (void)toJson(servicesFrom(*list));
  }
  itemCounter counter(1u << 20);
  if (counter.feed(text)) (void)counter.finish();
  containerInspect inspect;
  if (decodeJson(text, inspect)) (void)inspect;
  containerStats stats;
  if (decodeJson(text, stats)) (void)stats;
  (void)dnsLabel(text);
  return 0;
}
