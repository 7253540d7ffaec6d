#pragma once
// The CPU history a containerCollector keeps between requests, as tests look at it.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "containers.hpp"

namespace tidewharf {

struct containerCollectorProbe {
  // The remembered CPU sample of a container, if any.
  static std::optional<cpuSampleKey> lastSample(const containerCollector& c, const std::string& id) {
    std::lock_guard lock(c.mu_);
    auto it = c.prev_.find(id);
    if (it == c.prev_.end()) return std::nullopt;
    return it->second;
  }
  static std::size_t historySize(const containerCollector& c) {
    std::lock_guard lock(c.mu_);
    return c.prev_.size();
  }
};

}  // namespace tidewharf
