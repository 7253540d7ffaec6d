/*
 * Turns the agent's records into JSON and fills records from parsed JSON. The record writers open
 * an object, list their members in a fixed order and close it, leaving nested values to the
 * writeJson overload of their type. An inventory can also be written in pieces with a single
 * jsonWriter: writeInventoryHead, then the steps of each service, then writeInventoryTail, in that
 * order, because each piece leaves containers open for the next. The readFields overloads only map
 * member names to fields; readJson in json.hpp drives them and carries errors out.
 */
#include "model.hpp"

#include <charconv>
#include <cstring>
#include <ostream>

namespace tidewharf {

void writeJson(jsonWriter& w, const hostAddress& v) {
  w.beginObject();
  w.member("ip", v.IP);
  w.member("source", v.Source);
  w.member("interface", v.Interface, omit::empty);
  w.member("scope", v.Scope);
  w.endObject();
}

void writeJson(jsonWriter& w, const binding& v) {
  w.beginObject();
  w.member("bind_ip", v.BindIP);
  w.member("public_port", v.PublicPort);
  w.endObject();
}

// omit::empty drops empty strings and absent optionals, not zeros: an optional holding 0 is still
// written, so "measured as zero" and "not known" stay distinct. A state with nothing set becomes
// {}.
void writeJson(jsonWriter& w, const containerState& v) {
  w.beginObject();
  w.member("state", v.State, omit::empty);
  w.member("health", v.Health, omit::empty);
  w.member("restart_count", v.RestartCount, omit::empty);
  w.member("cpu_percent", v.CPUPercent, omit::empty);
  w.member("memory_bytes", v.MemoryBytes, omit::empty);
  w.member("memory_limit_bytes", v.MemoryLimitBytes, omit::empty);
  w.member("started_at", v.StartedAt, omit::empty);
  w.endObject();
}

// An empty map allocates nothing and leaves labels_ null; get() covers that case.
labelSet::labelSet(map labels) {
  if (!labels.empty()) labels_ = std::make_shared<const map>(std::move(labels));
}

// Without labels this returns one static empty map, so callers can iterate without a null check.
// Otherwise the reference points into the map labels_ holds and must not outlive its last owner.
const labelSet::map& labelSet::get() const {
  static const map none;
  return labels_ ? *labels_ : none;
}

void writeJson(jsonWriter& w, const labelSet& v) { writeJson(w, v.get()); }

// One default-constructed serviceOrigin serves the whole process; being a function-local static,
// it is built on first use and its address stays valid afterwards.
const serviceOrigin& originRef::none() {
  static const serviceOrigin empty;
  return empty;
}

void writeJson(jsonWriter& w, const containerBlock& v) {
  if (v) writeJson(w, *v);
  else w.null();
}

// Formats the port into the caller's buffer and returns a view of it, so buf must outlive the
// result. Port 8080 gives "8080/tcp", 8 characters. Digits are limited to 8 bytes, which with the
// 4 of "/tcp" uses at most 12 of the 16. Without a port the view is empty.
std::string_view keyText::portPart(char (&buf)[16]) const {
  if (!withPort_) return {};
  auto [end, ec] = std::to_chars(buf, buf + 8, port_);
  std::memcpy(end, "/tcp", 4);
  return std::string_view(buf, static_cast<std::size_t>(end + 4 - buf));
}

std::string keyText::str() const {
  char buf[16];
  std::string out(prefix());
  out += portPart(buf);
  return out;
}

// Orders keys exactly as their str() texts would compare, but without building either string. The
// order is textual, not numeric: with equal prefixes, port 443 sorts before port 80 because '4' is
// less than '8'.
std::strong_ordering keyText::operator<=>(const keyText& other) const {
  char abuf[16], bbuf[16];
  std::string_view a[] = {prefix(), portPart(abuf)}, b[] = {other.prefix(), other.portPart(bbuf)};
  std::size_t ai = 0, aj = 0, bi = 0, bj = 0;
  // ai and bi select the part (prefix, then port), aj and bj the byte within it. The loops step
  // over used-up and empty parts, so a split at different places does not matter; index 2 means
  // the key has ended.
  for (;;) {
    while (ai < 2 && aj == a[ai].size()) ++ai, aj = 0;
    while (bi < 2 && bj == b[bi].size()) ++bi, bj = 0;
    // A key that ends first is the lesser one, as with std::string.
    if (ai == 2 || bi == 2) return (ai == 2) == (bi == 2) ? std::strong_ordering::equal
                                   : ai == 2              ? std::strong_ordering::less
                                                          : std::strong_ordering::greater;
    // Compared as unsigned bytes: where char is signed, bytes from 0x80 up would otherwise sort
    // before ASCII and disagree with std::string.
    auto ca = static_cast<unsigned char>(a[ai][aj++]), cb = static_cast<unsigned char>(b[bi][bj++]);
    if (ca != cb) return ca <=> cb;
  }
}

std::ostream& operator<<(std::ostream& os, const keyText& k) { return os << k.str(); }

void writeJson(jsonWriter& w, const keyText& v) { w.string(v.str()); }

// Runs all steps at once, so the whole and the piecewise output cannot drift apart.
void writeJson(jsonWriter& w, const service& v) {
  for (std::size_t step = 0; writeServiceStep(w, v, step); ++step) {
  }
}

// Writes one piece of a service and returns true while more remain. Call it with 0, 1, 2 and so
// on, on the same writer, with the labels unchanged, and stop at the first false: a later step
// would look past the last label. Two labels take three calls: step 0 writes the head, step 1 the
// first label, step 2 the second label and the end.
bool writeServiceStep(jsonWriter& w, const service& v, std::size_t step) {
  const auto& labels = v.Labels.get();
  // The common ending of both paths, with and without labels; its false tells the caller that the
  // service is complete.
  auto rest = [&] {
    w.member("container", v.Container, omit::empty);
    w.endObject();
    return false;
  };
  if (step == 0) {
    w.beginObject();
    w.member("key", v.Key);
    w.member("technical_name", v.Origin->TechnicalName);
    w.member("container_id", v.Origin->ContainerID);
    w.member("container_name", v.Origin->ContainerName);
    w.member("image", v.Origin->Image);
    w.member("private_port", v.PrivatePort);
    w.member("protocol", v.Protocol);
    w.member("bindings", v.Bindings);
    // Without labels the "labels" member is left out altogether and step 0 is also the last.
    if (labels.empty()) return rest();
    w.key("labels");
    w.beginObject();
    return true;
  }
  // At most 32 labels: finding the step's label from the start costs nothing worth keeping.
  auto it = std::next(labels.begin(), static_cast<std::ptrdiff_t>(step - 1));
  // Step 0 was the head, so step 1 takes the label at index 0.
  w.member(it->first, it->second);
  if (step < labels.size()) return true;
  // Closes the labels object; rest() then continues in the service object around it.
  w.endObject();
  return rest();
}

void writeJson(jsonWriter& w, const systemInfo& v) {
  w.beginObject();
  w.member("os", v.OS, omit::empty);
  w.member("kernel", v.Kernel, omit::empty);
  w.member("arch", v.Arch, omit::empty);
  w.member("runtime", v.Runtime, omit::empty);
  w.member("runtime_version", v.RuntimeVersion, omit::empty);
  w.member("uptime_seconds", v.UptimeSeconds, omit::empty);
  w.member("load1", v.Load1, omit::empty);
  w.member("load5", v.Load5, omit::empty);
  w.member("load15", v.Load15, omit::empty);
  w.member("cpu_count", v.CPUCount, omit::empty);
  w.member("cpu_percent", v.CPUPercent, omit::empty);
  w.member("memory_total_bytes", v.MemoryTotalBytes, omit::empty);
  w.member("memory_available_bytes", v.MemoryAvailableBytes, omit::empty);
  w.member("swap_total_bytes", v.SwapTotalBytes, omit::empty);
  w.member("swap_free_bytes", v.SwapFreeBytes, omit::empty);
  w.member("disk_total_bytes", v.DiskTotalBytes, omit::empty);
  w.member("disk_free_bytes", v.DiskFreeBytes, omit::empty);
  w.member("network_rx_bytes", v.NetworkRxBytes, omit::empty);
  w.member("network_tx_bytes", v.NetworkTxBytes, omit::empty);
  w.member("network_rx_bytes_per_second", v.NetworkRxBytesPerSecond, omit::empty);
  w.member("network_tx_bytes_per_second", v.NetworkTxBytesPerSecond, omit::empty);
  w.member("containers_running", v.ContainersRunning, omit::empty);
  w.member("containers_total", v.ContainersTotal, omit::empty);
  w.member("images", v.Images, omit::empty);
  w.endObject();
}

void writeJson(jsonWriter& w, const inventory& v) {
  writeInventoryHead(w, v);
  for (const auto& s : v.Services) writeJson(w, s);
  writeInventoryTail(w, v);
}

// Leaves both the inventory object and its services array open. Only service objects may be
// written next, and writeInventoryTail must follow to close the two.
void writeInventoryHead(jsonWriter& w, const inventory& v) {
  w.beginObject();
  w.member("agent_version", v.AgentVersion);
  w.member("hostname", v.Hostname);
  w.member("public_ip", v.PublicIP);
  w.member("public_ip_source", v.PublicIPSource);
  w.member("certificate_sha256", v.CertificateSHA256);
  w.member("addresses", v.Addresses);  // [] when empty, never null
  w.member("observed_at", v.ObservedAt);
  w.key("services");
  w.beginArray();  // [] when empty, never null
}

void writeInventoryTail(jsonWriter& w, const inventory& v) {
  w.endArray();
  w.member("system", v.System, omit::empty);
  w.endObject();
}

// The keys differ from the field names (Tasks goes out as "goroutines"); readers of the JSON
// depend on the keys, so a field can be renamed but not its key.
void writeJson(jsonWriter& w, const agentHealthMetrics& v) {
  w.beginObject();
  w.member("rss_bytes", v.RSSBytes, omit::empty);
  w.member("go_heap_alloc_bytes", v.HeapAllocBytes);
  w.member("goroutines", v.Tasks);
  w.member("open_fds", v.OpenFDs, omit::empty);
  w.endObject();
}

void writeJson(jsonWriter& w, const certDetails& v) {
  w.beginObject();
  w.member("path", v.Path);
  w.member("key_path", v.KeyPath);
  w.member("sha256", v.SHA256);
  w.member("subject", v.Subject);
  w.member("issuer", v.Issuer);
  w.member("serial", v.Serial);
  w.member("not_before", v.NotBefore);
  w.member("not_after", v.NotAfter);
  // Unlike the inventory's addresses, an empty list here is written as null, not [].
  w.member("dns_names", v.DNSNames, omit::nullWhenEmpty);
  w.member("ip_addresses", v.IPAddresses, omit::nullWhenEmpty);
  w.member("signature_algorithm", v.SignatureAlgorithm);
  w.member("public_key_algorithm", v.PublicKeyAlgorithm);
  w.member("valid_now", v.ValidNow);
  w.endObject();
}

void writeJson(jsonWriter& w, const agentDetails& v) {
  w.beginObject();
  w.member("version", v.Version);
  w.member("listen", v.Listen);
  w.member("tls", v.TLS);
  w.member("hostname", v.Hostname);
  w.member("docker_socket", v.DockerSocket);
  w.member("environment_file", v.EnvironmentFile);
  w.member("token_configured", v.TokenConfigured);
  w.member("token_length", v.TokenLength);
  // With Token left empty the secret stays out of the report, while token_configured and
  // token_length are still written.
  w.member("token", v.Token, omit::empty);
  w.member("certificate", v.Certificate, omit::empty);
  w.member("certificate_status", v.CertificateStatus);
  w.endObject();
}

// The readFields overload for enrollment at the end uses the same two names; change them together,
// or stored records no longer read back.
void writeJson(jsonWriter& w, const enrollment& v) {
  w.beginObject();
  w.member("token_sha256", v.TokenSHA256);
  w.member("expires", v.Expires);
  w.endObject();
}

void writeJson(jsonWriter& w, const provisionPayload& v) {
  w.beginObject();
  w.member("v", v.Version);
  w.member("name", v.Name);
  w.member("endpoint", v.Endpoint);
  w.member("token", v.Token);
  w.member("fingerprint", v.Fingerprint, omit::empty);
  w.member("agent", v.Agent);
  w.endObject();
}

// Here the fingerprint is written even when empty, whereas provisionPayload leaves it out.
void writeJson(jsonWriter& w, const enrollmentPayload& v) {
  w.beginObject();
  w.member("v", v.Version);
  w.member("name", v.Name);
  w.member("endpoint", v.Endpoint);
  w.member("enroll", v.Enroll);
  w.member("fingerprint", v.Fingerprint);
  w.member("expires", v.Expires);
  w.member("agent", v.Agent);
  w.endObject();
}

// Runs for every member of the JSON object, and a second time ignoring case if no name matched
// exactly, not once per record. Each field() call acts only on its own name, so other work placed
// here would be repeated. Fields whose member is missing keep their earlier value.
void readFields(jsonFields& f, dockerPort& v) {
  f.field("IP", v.IP);
  f.field("PrivatePort", v.PrivatePort);
  f.field("PublicPort", v.PublicPort);
  f.field("Type", v.Type);
}

// A later spelling variant overrides an exact match: {"Id":"a","ID":"b"} ends with ID "b".
void readFields(jsonFields& f, dockerContainer& v) {
  f.field("Id", v.ID);
  f.field("Names", v.Names);
  f.field("Image", v.Image);
  f.field("Labels", v.Labels);
  f.field("Ports", v.Ports);
  f.field("State", v.State);
  f.field("Status", v.Status);
}

void readFields(jsonFields& f, containerHealth& v) { f.field("Status", v.Status); }

void readFields(jsonFields& f, containerInspectState& v) {
  f.field("Status", v.Status);
  f.field("StartedAt", v.StartedAt);
  f.field("Health", v.Health);
}

void readFields(jsonFields& f, containerHostConfig& v) { f.field("Memory", v.Memory); }

// Nested objects go back through readJson to their own readFields. A wrong type inside one ends
// the whole read with an error, and fields read before it stay set.
void readFields(jsonFields& f, containerInspect& v) {
  f.field("RestartCount", v.RestartCount);
  f.field("State", v.State);
  f.field("HostConfig", v.HostConfig);
}

void readFields(jsonFields& f, cpuTotals& v) { f.field("total_usage", v.TotalUsage); }

void readFields(jsonFields& f, cpuUsage& v) {
  f.field("cpu_usage", v.CPUUsage);
  f.field("system_cpu_usage", v.SystemCPUUsage);
  f.field("online_cpus", v.OnlineCPUs);
}

void readFields(jsonFields& f, memoryStats& v) {
  f.field("usage", v.Usage);
  f.field("limit", v.Limit);
  f.field("stats", v.Stats);
}

// The engine's answer carries two samples, the current one (cpu_stats, read) and the one before
// (precpu_stats, preread); CPU use comes from their difference, so both are kept.
void readFields(jsonFields& f, containerStats& v) {
  f.field("cpu_stats", v.CPUStats);
  f.field("precpu_stats", v.PreCPUStats);
  f.field("memory_stats", v.MemoryStats);
  f.field("read", v.Read);
  f.field("preread", v.PreRead);
}

void readFields(jsonFields& f, engineInfo& v) {
  f.field("Containers", v.Containers);
  f.field("ContainersRunning", v.ContainersRunning);
  f.field("Images", v.Images);
  f.field("ServerVersion", v.ServerVersion);
  f.field("OperatingSystem", v.OperatingSystem);
  f.field("KernelVersion", v.KernelVersion);
  f.field("Architecture", v.Architecture);
  f.field("NCPU", v.NCPU);
  f.field("MemTotal", v.MemTotal);
  f.field("DockerRootDir", v.DockerRootDir);
}

void readFields(jsonFields& f, engineConfinement& v) {
  f.field("CgroupVersion", v.CgroupVersion);
  f.field("Rootless", v.Rootless);
  f.field("SecurityOptions", v.SecurityOptions);
}

void readFields(jsonFields& f, engineComponent& v) {
  f.field("Name", v.Name);
  f.field("Version", v.Version);
}

void readFields(jsonFields& f, engineVersion& v) {
  f.field("Version", v.Version);
  f.field("Components", v.Components);
}

void readFields(jsonFields& f, enrollment& v) {
  f.field("token_sha256", v.TokenSHA256);
  f.field("expires", v.Expires);
}

}  // namespace tidewharf
