#pragma once
// The shared records: the settings, the records of the JSON answers and the engine API
// records. JSON member order and omission rules live in model.cpp.
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"

namespace tidewharf {

inline constexpr const char* version = "0.38.7";

// The service account to which files created by root are handed.
inline constexpr const char* serviceAccount = "tidewharf-docker-agent";

struct config {
  std::string Listen;
  std::string Token;
  std::string DockerSock;
  std::string AdvertiseIP;
  std::string PublicIPURL;
  std::string Hostname;
  bool TLS = true;
  std::string CertFile;
  std::string KeyFile;
  std::string Fingerprint;
  bool DisableSystemInfo = false;
};

// ---- records of the JSON answers ----

struct hostAddress {
  std::string IP;
  std::string Source;
  std::string Interface;
  std::string Scope;
  bool operator==(const hostAddress&) const = default;
};

struct binding {
  std::string BindIP;
  std::uint16_t PublicPort = 0;
  bool operator==(const binding&) const = default;
};

struct containerState {
  std::string State;
  std::string Health;
  std::optional<std::uint64_t> RestartCount;
  std::optional<double> CPUPercent;
  std::optional<std::uint64_t> MemoryBytes;
  std::optional<std::uint64_t> MemoryLimitBytes;
  std::string StartedAt;
  bool operator==(const containerState&) const = default;
};

// The "tidewharf." labels of one container, shared by all the services of that container (one
// that publishes thousands of ports would otherwise copy them for each); compared by value.
class labelSet {
 public:
  using map = std::map<std::string, std::string>;
  labelSet() = default;
  explicit labelSet(map labels);
  const map& get() const;
  bool empty() const { return !labels_ || labels_->empty(); }
  std::size_t size() const { return labels_ ? labels_->size() : 0; }
  void clear() { labels_.reset(); }
  bool operator==(const labelSet& other) const { return get() == other.get(); }

 private:
  std::shared_ptr<const map> labels_;
};

// The container block of a service. All the services of one container share one block (one
// that publishes thousands of ports would otherwise carry a copy in each), so writing through
// one of them writes it for all; a block assigned anew is a service's own. Compared by value;
// empty like an optional without a value.
class containerBlock {
 public:
  containerBlock() = default;
  containerBlock(containerState s) : state_(std::make_shared<containerState>(std::move(s))) {}
  containerBlock& operator=(containerState s) {
    state_ = std::make_shared<containerState>(std::move(s));
    return *this;
  }
  explicit operator bool() const { return state_ != nullptr; }
  bool empty() const { return !state_; }
  void reset() { state_.reset(); }
  containerState& operator*() const { return *state_; }
  containerState* operator->() const { return state_.get(); }
  bool operator==(const containerBlock& other) const {
    return state_ && other.state_ ? *state_ == *other.state_ : state_ == other.state_;
  }

 private:
  std::shared_ptr<containerState> state_;
};

// What the services of one container have in common: made once per container and shared by
// its services (read only); compared by value.
struct serviceOrigin {
  std::string TechnicalName;
  std::string ContainerID;
  std::string ContainerName;
  std::string Image;
  bool operator==(const serviceOrigin&) const = default;
};

class originRef {
 public:
  originRef() = default;
  originRef(serviceOrigin o) : origin_(std::make_shared<const serviceOrigin>(std::move(o))) {}
  const serviceOrigin& operator*() const { return origin_ ? *origin_ : none(); }
  const serviceOrigin* operator->() const { return &**this; }
  bool operator==(const originRef& other) const { return **this == *other; }

 private:
  static const serviceOrigin& none();
  std::shared_ptr<const serviceOrigin> origin_;
};

// A service's key. Made from a port, it is the key prefix its container's services share and
// the port part ("80/tcp", services being TCP only) made when it is read, so that thousands of
// published ports do not make a string each; a key given whole is held whole.
class keyText {
 public:
  keyText() = default;
  keyText(std::string whole) : prefix_(std::make_shared<const std::string>(std::move(whole))) {}
  keyText(const char* whole) : keyText(std::string(whole)) {}
  keyText(std::shared_ptr<const std::string> prefix, std::uint16_t port)
      : prefix_(std::move(prefix)), port_(port), withPort_(true) {}
  std::string str() const;
  operator std::string() const { return str(); }
  // As the texts compare, without making them.
  std::strong_ordering operator<=>(const keyText& other) const;
  bool operator==(const keyText& other) const { return (*this <=> other) == 0; }
  bool operator==(std::string_view other) const { return str() == other; }
  bool operator==(const char* other) const { return str() == other; }
  friend std::ostream& operator<<(std::ostream& os, const keyText& k);

 private:
  std::string_view prefix() const { return prefix_ ? std::string_view(*prefix_) : std::string_view(); }
  std::string_view portPart(char (&buf)[16]) const;
  std::shared_ptr<const std::string> prefix_;
  std::uint16_t port_ = 0;
  bool withPort_ = false;
};

struct service {
  keyText Key;
  originRef Origin;
  std::uint16_t PrivatePort = 0;
  std::string Protocol;
  std::vector<binding> Bindings;
  labelSet Labels;
  containerBlock Container;
  bool operator==(const service&) const = default;
};

struct systemInfo {
  std::string OS;
  std::string Kernel;
  std::string Arch;
  std::string Runtime;
  std::string RuntimeVersion;
  std::optional<std::uint64_t> UptimeSeconds;
  std::optional<double> Load1;
  std::optional<double> Load5;
  std::optional<double> Load15;
  std::optional<std::uint32_t> CPUCount;
  std::optional<double> CPUPercent;
  std::optional<std::uint64_t> MemoryTotalBytes;
  std::optional<std::uint64_t> MemoryAvailableBytes;
  std::optional<std::uint64_t> SwapTotalBytes;
  std::optional<std::uint64_t> SwapFreeBytes;
  std::optional<std::uint64_t> DiskTotalBytes;
  std::optional<std::uint64_t> DiskFreeBytes;
  std::optional<std::uint64_t> NetworkRxBytes;
  std::optional<std::uint64_t> NetworkTxBytes;
  std::optional<double> NetworkRxBytesPerSecond;
  std::optional<double> NetworkTxBytesPerSecond;
  std::optional<std::uint64_t> ContainersRunning;
  std::optional<std::uint64_t> ContainersTotal;
  std::optional<std::uint64_t> Images;
};

struct inventory {
  std::string AgentVersion;
  std::string Hostname;
  std::string PublicIP;
  std::string PublicIPSource;
  std::string CertificateSHA256;
  std::vector<hostAddress> Addresses;
  std::string ObservedAt;
  std::vector<service> Services;
  std::optional<systemInfo> System;
};

struct agentHealthMetrics {
  std::optional<std::uint64_t> RSSBytes;
  std::uint64_t HeapAllocBytes = 0;
  std::int64_t Tasks = 1;
  std::optional<std::int64_t> OpenFDs;
};

struct certDetails {
  std::string Path;
  std::string KeyPath;
  std::string SHA256;
  std::string Subject;
  std::string Issuer;
  std::string Serial;
  std::string NotBefore;
  std::string NotAfter;
  std::vector<std::string> DNSNames;     // null in JSON when empty
  std::vector<std::string> IPAddresses;  // null in JSON when empty
  std::string SignatureAlgorithm;
  std::string PublicKeyAlgorithm;
  bool ValidNow = false;
};

struct agentDetails {
  std::string Version;
  std::string Listen;
  bool TLS = false;
  std::string Hostname;
  std::string DockerSocket;
  std::string EnvironmentFile;
  bool TokenConfigured = false;
  std::int64_t TokenLength = 0;
  std::string Token;
  std::optional<certDetails> Certificate;
  std::string CertificateStatus;
};

struct enrollment {
  std::string TokenSHA256;
  std::int64_t Expires = 0;
  bool operator==(const enrollment&) const = default;
};

struct provisionPayload {
  int Version = 1;
  std::string Name;
  std::string Endpoint;
  std::string Token;
  std::string Fingerprint;
  std::string Agent;
};

struct enrollmentPayload {
  int Version = 2;
  std::string Name;
  std::string Endpoint;
  std::string Enroll;
  std::string Fingerprint;
  std::int64_t Expires = 0;
  std::string Agent;
};

// ---- engine API records ----

struct dockerPort {
  std::string IP;
  std::uint16_t PrivatePort = 0;
  std::uint16_t PublicPort = 0;
  std::string Type;
  std::uint16_t Range = 0;  // Podman's own list: consecutive ports from these two (0 or 1: one)
};

struct dockerContainer {
  std::string ID;
  std::vector<std::string> Names;
  std::string Image;
  std::map<std::string, std::string> Labels;
  std::vector<dockerPort> Ports;
  std::string State;
  std::string Status;
  // Podman's own list only: a pod's infra container, and when the container was created.
  bool IsInfra = false;
  std::string Created;
};

struct containerHealth {
  std::string Status;
};

struct containerInspectState {
  std::string Status;
  std::string StartedAt;
  std::optional<containerHealth> Health;  // absent or null stays nullopt
};

struct containerHostConfig {
  // The memory limit set on the container, bytes; 0: none of its own; absent: not said.
  std::optional<std::int64_t> Memory;
};

struct containerInspect {
  std::uint64_t RestartCount = 0;
  containerInspectState State;
  containerHostConfig HostConfig;
};

struct cpuTotals {
  std::uint64_t TotalUsage = 0;
};

struct cpuUsage {
  cpuTotals CPUUsage;
  std::uint64_t SystemCPUUsage = 0;
  std::uint32_t OnlineCPUs = 0;
};

struct memoryStats {
  std::uint64_t Usage = 0;
  std::uint64_t Limit = 0;
  std::map<std::string, std::uint64_t> Stats;
};

struct containerStats {
  cpuUsage CPUStats;
  cpuUsage PreCPUStats;
  memoryStats MemoryStats;
  std::string Read;     // the engine's clock when it took CPUStats (RFC 3339)
  std::string PreRead;  // the same for PreCPUStats
};

struct engineInfo {
  std::uint64_t Containers = 0;
  std::uint64_t ContainersRunning = 0;
  std::uint64_t Images = 0;
  std::string ServerVersion;
  std::string OperatingSystem;
  std::string KernelVersion;
  std::string Architecture;
  std::uint32_t NCPU = 0;
  std::uint64_t MemTotal = 0;
  std::string DockerRootDir;
};

// What "/info" says of how the engine confines containers.
struct engineConfinement {
  std::string CgroupVersion;                 // "1" or "2"
  bool Rootless = false;                     // Podman
  std::vector<std::string> SecurityOptions;  // Docker: "name=rootless" among them
};

struct engineComponent {
  std::string Name;
  std::string Version;
};

struct engineVersion {
  std::string Version;
  std::vector<engineComponent> Components;
};

// JSON writing (member order and omission) of the answer records.
void writeJson(jsonWriter& w, const hostAddress& v);
void writeJson(jsonWriter& w, const binding& v);
void writeJson(jsonWriter& w, const containerState& v);
void writeJson(jsonWriter& w, const labelSet& v);
void writeJson(jsonWriter& w, const containerBlock& v);
void writeJson(jsonWriter& w, const keyText& v);
void writeJson(jsonWriter& w, const service& v);
// A service in steps, so that one with long labels is never held whole: step 0 writes it up to
// its labels, each next step one label, the last step the rest; false once it is complete.
// Steps 0, 1, ... in turn write the same text as writeJson.
bool writeServiceStep(jsonWriter& w, const service& v, std::size_t step);
void writeJson(jsonWriter& w, const systemInfo& v);
void writeJson(jsonWriter& w, const inventory& v);
// The inventory in three parts, for a document sent as it is written: the head up to the
// opening of "services", then each service with writeJson, then the tail; together the same
// text as writeJson(inventory).
void writeInventoryHead(jsonWriter& w, const inventory& v);
void writeInventoryTail(jsonWriter& w, const inventory& v);
void writeJson(jsonWriter& w, const agentHealthMetrics& v);
void writeJson(jsonWriter& w, const certDetails& v);
void writeJson(jsonWriter& w, const agentDetails& v);
void writeJson(jsonWriter& w, const enrollment& v);
void writeJson(jsonWriter& w, const provisionPayload& v);
void writeJson(jsonWriter& w, const enrollmentPayload& v);

// JSON reading of the engine records and the enrollment file.
void readFields(jsonFields& f, dockerPort& v);
void readFields(jsonFields& f, dockerContainer& v);
void readFields(jsonFields& f, containerHealth& v);
void readFields(jsonFields& f, containerInspectState& v);
void readFields(jsonFields& f, containerHostConfig& v);
void readFields(jsonFields& f, containerInspect& v);
void readFields(jsonFields& f, cpuTotals& v);
void readFields(jsonFields& f, cpuUsage& v);
void readFields(jsonFields& f, memoryStats& v);
void readFields(jsonFields& f, containerStats& v);
void readFields(jsonFields& f, engineInfo& v);
void readFields(jsonFields& f, engineConfinement& v);
void readFields(jsonFields& f, engineComponent& v);
void readFields(jsonFields& f, engineVersion& v);
void readFields(jsonFields& f, enrollment& v);

}  // namespace tidewharf
