/*
 * Checks how a list of containers becomes a sorted list of published services. The first tests
 * take the text helpers one by one: labels, lower-casing, health, names and identity keys. The
 * later ones pass containers built by the local helpers through servicesFrom and look at grouping
 * by key, binding order, sharing of state and labels, port ranges, and bindings that several
 * containers list. Expected keys and orders are written out in full, so a change to the key format
 * or the sort order shows up in many tests at once.
 */
#include "discovery.hpp"

#include <gtest/gtest.h>

using namespace tidewharf;

namespace {

// The first number is the port inside the container, which goes into the service key; the second
// is the published host port, which goes into a binding. The protocol is in lower case because
// servicesFrom does not accept "TCP".
dockerPort tcp(std::string ip, std::uint16_t priv, std::uint16_t pub) { return {std::move(ip), priv, pub, "tcp"}; }

// The default ID has 20 characters, more than the 12 that a service keeps.
dockerContainer container(std::string name, std::vector<dockerPort> ports, std::map<std::string, std::string> labels = {},
                          std::string id = "0123456789abcdef0123") {
  dockerContainer c;
  c.ID = std::move(id);
  // An empty name leaves the list of names empty, which is how a container without names is
  // represented, rather than adding one empty entry.
  if (!name.empty()) c.Names = {std::move(name)};
  c.Image = "example/image:1";
  c.Labels = std::move(labels);
  c.Ports = std::move(ports);
  c.State = "running";
  c.Status = "Up 5 minutes";
  return c;
}

// Keeps the order of the services, so comparing the result also checks the sorting.
std::vector<std::string> keysOf(const std::vector<service>& s) {
  std::vector<std::string> out;
  for (auto& x : s) out.push_back(x.Key);
  return out;
}

}  // namespace

// Text is lower-cased, runs of other characters become one dash, dashes at the ends are removed
// and the result is at most 48 bytes. The cut can expose a dash: 47 letters followed by "_bcd"
// would end in one at position 48, so 47 letters remain, while 47 letters and "b_cd" fill all 48.
// Lower-casing comes before the a-z test, which is why the Kelvin sign counts as a k. Its literal
// is split because the e of "elvin" would otherwise be read as part of the hex escape.
TEST(RuntimeTest, DnsLabel) {
  struct {
    std::string in, want;
  } cases[] = {
      {"My_App.web", "my-app-web"},
      {"web", "web"},
      {"--Web--", "web"},
      {"a  b__c", "a-b-c"},
      {"___", ""},
      {"", ""},
      {std::string(60, 'a'), std::string(48, 'a')},
      {std::string(47, 'a') + "_bcd", std::string(47, 'a')},
      {std::string(47, 'a') + "b_cd", std::string(47, 'a') + "b"},
      {"\xE2\x84\xAA" "elvin", "kelvin"},          // Kelvin sign folds to k
      {"\xC4\xB0stanbul", "istanbul"},            // capital I with dot above folds to i
      {"caf\xC3\xA9-bar", "caf-bar"},             // é is a letter, but not a-z
      {"\xC3\x89T\xC3\x89", "t"},                 // ÉTÉ
      {"\xE2\x84\xAB" "ngstrom", "ngstrom"},      // Angstrom sign folds to å, still not a-z
      {"x\xFF\xFEy", "x-y"},                      // invalid bytes are separators
      {"\xCE\xA9mega", "mega"},                   // Greek capital omega
      {"\xD0\x96\xD0\xB8\xD0\xB2 9", "9"},        // Cyrillic
      {"web-01.prod", "web-01-prod"},
  };
  for (auto& c : cases) EXPECT_EQ(dnsLabel(c.in), c.want) << c.in;
}

// One character maps to one character: U+0130 becomes a plain i, and sharp s stays as it is. The
// rows favour exceptions to regular offsets, such as U+00D7, a sign amid the Latin-1 capitals,
// U+0178, whose lower case is in another block, and U+04C0, which breaks the alternating pairs
// around it.
TEST(RuntimeTest, SimpleLower) {
  struct {
    char32_t in, want;
  } cases[] = {
      {'A', 'a'},     {'z', 'z'},     {U'\u00C0', U'\u00E0'}, {U'\u00D7', U'\u00D7'}, {U'\u00DE', U'\u00FE'},
      {U'\u00DF', U'\u00DF'},         {U'\u0100', U'\u0101'}, {U'\u0101', U'\u0101'}, {U'\u0130', 'i'},
      {U'\u0139', U'\u013A'},         {U'\u0178', U'\u00FF'}, {U'\u017D', U'\u017E'}, {U'\u0391', U'\u03B1'},
      {U'\u03A3', U'\u03C3'},         {U'\u0386', U'\u03AC'}, {U'\u038F', U'\u03CE'}, {U'\u03F4', U'\u03B8'},
      {U'\u0401', U'\u0451'},         {U'\u0410', U'\u0430'}, {U'\u042F', U'\u044F'}, {U'\u0460', U'\u0461'},
      {U'\u04C1', U'\u04C2'},         {U'\u04C0', U'\u04CF'}, {U'\u212A', 'k'},       {U'\u212B', U'\u00E5'},
      {U'\u2126', U'\u03C9'},         {U'\u4E2D', U'\u4E2D'},
  };
  // The casts let a failure print numbers, since C++20 streams have no usable operator for
  // char32_t.
  for (auto& c : cases) EXPECT_EQ(static_cast<std::uint32_t>(simpleLower(c.in)), static_cast<std::uint32_t>(c.want))
      << std::hex << static_cast<std::uint32_t>(c.in);
}

// The words count when they stand in parentheses, so a bare "healthy" gives nothing. Matching with
// the opening parenthesis also keeps "(unhealthy)" from being taken for healthy. Case is ignored.
TEST(RuntimeTest, HealthFromStatus) {
  struct {
    std::string in, want;
  } cases[] = {
      {"Up 3 minutes (healthy)", "healthy"},
      {"Up 3 minutes (unhealthy)", "unhealthy"},
      {"Up 3 seconds (health: starting)", "starting"},
      {"UP 3 SECONDS (HEALTHY)", "healthy"},
      {"Up 2 hours", ""},
      {"", ""},
      {"healthy", ""},
  };
  for (auto& c : cases) EXPECT_EQ(healthFromStatus(c.in), c.want) << c.in;
}

// The first name is used and one leading slash is removed from it, so "//web" keeps its second
// slash.
TEST(RuntimeTest, CleanNameAndFirstLabel) {
  EXPECT_EQ(cleanName({"/web"}), "web");
  EXPECT_EQ(cleanName({"//web"}), "/web");
  EXPECT_EQ(cleanName({"web", "/other"}), "web");
  EXPECT_EQ(cleanName({}), "");

  std::map<std::string, std::string> labels = {{"a", "  "}, {"b", " x "}, {"c", "y"}};
  // Keys are tried in the order of the request, not of the map. "a" is blank and is passed over,
  // so "b" supplies its trimmed value "x" and "c" is not reached.
  EXPECT_EQ(firstLabel(labels, {"a", "b", "c"}), "x");
  EXPECT_EQ(firstLabel(labels, {"missing", "c"}), "y");
  EXPECT_EQ(firstLabel(labels, {"a"}), "");
  EXPECT_EQ(firstLabel(labels, {}), "");
}

// The prefix is 10 bytes long, so 54 more make a key of 64, the longest kept, and 55 make one too
// many. A value may have 512 bytes; a longer one drops the label instead of being cut. The prefix
// is case-sensitive and may stand alone.
TEST(RuntimeTest, TidewharfLabels) {
  std::map<std::string, std::string> labels = {
      {"tidewharf.route", "api"},
      {"tidewharf.", "bare"},
      {"TideWharf.route", "wrong case"},
      {"tidewharf." + std::string(54, 'k'), "64-byte key"},
      {"tidewharf." + std::string(55, 'k'), "65-byte key"},
      {"tidewharf.big", std::string(513, 'v')},
      {"tidewharf.max", std::string(512, 'v')},
      {"com.example", "other"},
  };
  auto got = tidewharfLabels(labels);
  std::map<std::string, std::string> want = {
      {"tidewharf.route", "api"},
      {"tidewharf.", "bare"},
      {"tidewharf." + std::string(54, 'k'), "64-byte key"},
      {"tidewharf.max", std::string(512, 'v')},
  };
  EXPECT_EQ(got, want);

  std::map<std::string, std::string> many;
  // 40 labels qualify and 32 are kept. The check below asks that the kept keys come from the
  // input, without fixing which ones they are.
  for (int i = 0; i < 40; ++i) many["tidewharf.l" + std::to_string(i)] = "v";
  many["other"] = "x";
  auto kept = tidewharfLabels(many);
  EXPECT_EQ(kept.size(), 32u);
  for (auto& [k, v] : kept) EXPECT_TRUE(many.contains(k)) << k;
  EXPECT_TRUE(tidewharfLabels({}).empty());
}

// With both project and service labels the key takes the compose form; otherwise it is built from
// the container name, as for "/shop_web", which has a project but no service. A blank label falls
// through to its Podman counterpart, and a missing container number is replaced by the container
// name. The key keeps blanks, slashes and case, while the technical name is reduced to a DNS
// label.
TEST(RuntimeTest, ServiceIdentity) {
  struct {
    std::string name;
    std::map<std::string, std::string> labels;
    dockerPort port;
    std::string key, technical;
  } cases[] = {
      {"/shop-web-1",
       {{"com.docker.compose.project", "shop"}, {"com.docker.compose.service", "web"},
        {"com.docker.compose.container-number", "1"}},
       tcp("0.0.0.0", 80, 8080), "compose:shop/web/1:80/tcp", "shop-web-1"},
      {"/shop-web-1", {{"com.docker.compose.project", "shop"}, {"com.docker.compose.service", "web"}},
       tcp("", 80, 8080), "compose:shop/web/shop-web-1:80/tcp", "shop-web-1"},
      {"/shop_web", {{"com.docker.compose.project", "shop"}}, tcp("", 443, 1), "container:shop_web:443/tcp", "shop-web"},
      {"/pod-app",
       {{"com.docker.compose.project", "  "}, {"io.podman.compose.project", "pod"}, {"io.podman.compose.service", " app "},
        {"com.docker.compose.container-number", ""}, {"io.podman.compose.container-number", "2"}},
       tcp("", 5000, 5000), "compose:pod/app/2:5000/tcp", "pod-app"},
      {"/Mixed Name", {{"com.docker.compose.project", "P Q"}, {"com.docker.compose.service", "S/T"}},
       tcp("", 1, 2), "compose:P Q/S/T/Mixed Name:1/tcp", "mixed-name"},
  };
  for (auto& c : cases) {
    // The host port does not enter the key: port 80 published on 8080 gives ":80/tcp", so
    // republishing on another host port leaves the identity unchanged.
    auto id = serviceIdentity(container(c.name, {c.port}, c.labels), c.port);
    EXPECT_EQ(id.key, c.key) << c.name;
    EXPECT_EQ(id.technical, c.technical) << c.name;
  }
}

// Three ports produce one service. The IPv4 and IPv6 bindings of port 80 share a key, and port 443
// is published on loopback alone, so it yields no service.
TEST(RuntimeTest, ServicesFromBuildsOneServicePerKey) {
  auto c = container("/web", {tcp("0.0.0.0", 80, 8080), tcp("::", 80, 8080), tcp("127.0.0.1", 443, 8443)},
                     {{"tidewharf.route", "site"}, {"other", "x"}}, "abcdef0123456789abcdef");
  c.Status = "Up 1 minute (healthy)";
  c.State = "Running";
  auto got = servicesFrom({c});
  ASSERT_EQ(got.size(), 1u);
  // Built field by field and compared as a whole, so an unexpected value in another field fails
  // too. Note the derived values: the ID is cut to 12 characters, the state is in lower case,
  // health comes from the status text, and the foreign label is gone.
  service want;
  want.Key = "container:web:80/tcp";
  want.Origin = serviceOrigin{"web", "abcdef012345", "web", "example/image:1"};
  want.PrivatePort = 80;
  want.Protocol = "tcp";
  want.Bindings = {{"0.0.0.0", 8080}, {"::", 8080}};
  want.Labels = labelSet(labelSet::map{{"tidewharf.route", "site"}});
  want.Container = containerState{};
  want.Container->State = "running";
  want.Container->Health = "healthy";
  EXPECT_EQ(got[0], want);
}

TEST(RuntimeTest, ServicesFromBindings) {
  struct {
    std::string name;
    std::vector<dockerPort> ports;
    std::vector<binding> want;  // empty: no service
  } cases[] = {
      {"concrete first", {tcp("0.0.0.0", 80, 8080), tcp("192.168.1.5", 80, 80)}, {{"192.168.1.5", 80}, {"0.0.0.0", 8080}}},
      {"loopback only", {tcp("127.0.0.1", 80, 8080)}, {}},
      {"loopback range and ::1", {tcp("127.9.9.9", 80, 1), tcp("::1", 80, 2), tcp("::ffff:127.0.0.1", 80, 3)}, {}},
      {"loopback dropped", {tcp("127.0.0.1", 80, 8080), tcp("0.0.0.0", 80, 8080)}, {{"0.0.0.0", 8080}}},
      {"empty address last", {tcp("", 80, 8080), tcp("10.0.0.2", 80, 9000)}, {{"10.0.0.2", 9000}, {"", 8080}}},
      {"trimmed, duplicates merged", {tcp(" 10.0.0.2 ", 80, 9000), tcp("10.0.0.2", 80, 9000)}, {{"10.0.0.2", 9000}}},
      {"unparseable is a wildcard", {tcp("not-an-ip", 80, 1), tcp("fd00::1", 80, 2)}, {{"fd00::1", 2}, {"not-an-ip", 1}}},
      {"text order then port",
       {tcp("::", 80, 2), tcp("0.0.0.0", 80, 3), tcp("0.0.0.0", 80, 1), tcp("10.0.0.10", 80, 5), tcp("10.0.0.9", 80, 4)},
       {{"10.0.0.10", 5}, {"10.0.0.9", 4}, {"0.0.0.0", 1}, {"0.0.0.0", 3}, {"::", 2}}},
      {"udp and unpublished skipped",
       {{"0.0.0.0", 80, 80, "udp"}, {"0.0.0.0", 80, 80, "TCP"}, {"0.0.0.0", 80, 0, "tcp"}, {"0.0.0.0", 80, 80, "sctp"}},
       {}},
  };
  for (auto& c : cases) {
    auto got = servicesFrom({container("/svc", c.ports)});
    // With no service there is no first element to look at, so these rows end here.
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].Bindings, c.want) << c.name;
  }
}

TEST(RuntimeTest, ServicesFromSkipsAndMerges) {
  EXPECT_TRUE(servicesFrom({}).empty());
  // No names, or a first name without a letter or digit: nothing at all.
  EXPECT_TRUE(servicesFrom({container("", {tcp("0.0.0.0", 80, 80)})}).empty());
  EXPECT_TRUE(servicesFrom({container("/___", {tcp("0.0.0.0", 80, 80)})}).empty());

  // Two containers with one compose key share a service; the first supplies everything.
  std::map<std::string, std::string> compose = {{"com.docker.compose.project", "shop"},
                                                {"com.docker.compose.service", "web"},
                                                {"com.docker.compose.container-number", "1"},
                                                {"tidewharf.first", "yes"}};
  // Both containers carry compose number 1 and therefore get the same key, although their names
  // differ. The second is altered in label, image and state so that the checks can tell which
  // container a value came from.
  auto a = container("/shop-web-1", {tcp("0.0.0.0", 80, 8080)}, compose, "aaaaaaaaaaaaaaaa");
  auto b = container("/shop-web-1-new", {tcp("10.1.1.1", 80, 8081)}, compose, "bbbbbbbbbbbbbbbb");
  b.Labels.erase("tidewharf.first");
  b.Image = "other";
  b.State = "exited";
  auto got = servicesFrom({a, b});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Key, "compose:shop/web/1:80/tcp");
  EXPECT_EQ(got[0].Origin->ContainerID, "aaaaaaaaaaaa");
  EXPECT_EQ(got[0].Origin->ContainerName, "shop-web-1");
  EXPECT_EQ(got[0].Origin->Image, "example/image:1");
  EXPECT_EQ(got[0].Labels.get(), (std::map<std::string, std::string>{{"tidewharf.first", "yes"}}));
  EXPECT_EQ(got[0].Container->State, "running");
  // Bindings are the exception to "the first supplies everything": those of both containers are
  // joined and then ordered, so the second container's concrete address comes first.
  EXPECT_EQ(got[0].Bindings, (std::vector<binding>{{"10.1.1.1", 8081}, {"0.0.0.0", 8080}}));

  // Several ports and containers: sorted by key, byte by byte; short IDs stay whole.
  auto multi = servicesFrom({container("/zeta", {tcp("", 9000, 9000), tcp("", 443, 443), tcp("", 80, 80)}, {}, "abc"),
                             container("/Alpha", {tcp("", 80, 81)}), container("/alpha", {tcp("", 80, 82)})});
  // Byte order puts "Alpha" before "alpha", and ports compare as text, so 443 comes before 80. The
  // next checks show that an ID shorter than 12 characters is left whole, and that two services
  // may share a technical name while their keys differ.
  EXPECT_EQ(keysOf(multi), (std::vector<std::string>{"container:Alpha:80/tcp", "container:alpha:80/tcp",
                                                      "container:zeta:443/tcp", "container:zeta:80/tcp",
                                                      "container:zeta:9000/tcp"}));
  EXPECT_EQ(multi[2].Origin->ContainerID, "abc");
  EXPECT_EQ(multi[0].Origin->TechnicalName, multi[1].Origin->TechnicalName);
  EXPECT_FALSE(multi[0].Labels.size());

  // The services of one container share its state block (written once for all of them); one
  // given a block of its own keeps it apart; health comes from the status text.
  auto h = container("/h", {tcp("", 1, 1), tcp("", 2, 2)});
  h.Status = "Up 1 second (health: starting)";
  auto two = servicesFrom({h});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].Container->Health, "starting");
  // Writing through one service is visible in the other because both refer to the same block. Code
  // that changes the state of a single service must assign a new block, as is done next.
  two[0].Container->State = "changed";
  EXPECT_EQ(two[1].Container->State, "changed");
  two[0].Container = containerState{"own", "", {}, {}, {}, {}, ""};
  EXPECT_EQ(two[1].Container->State, "changed");
  // Dropping one service's block must not disturb the one held by the other.
  two[1].Container.reset();
  EXPECT_EQ(two[0].Container->State, "own");

  // The labels are one map per container, whatever the number of its services; clearing one
  // service's leaves the others'.
  auto l = container("/l", {tcp("", 1, 1), tcp("", 2, 2), tcp("", 3, 3)}, {{"tidewharf.a", "1"}, {"other", "x"}});
  auto three = servicesFrom({l});
  ASSERT_EQ(three.size(), 3u);
  // Comparing addresses rather than contents proves that there is one map and not equal copies.
  EXPECT_EQ(&three[0].Labels.get(), &three[2].Labels.get());
  EXPECT_EQ(three[1].Labels.get(), (labelSet::map{{"tidewharf.a", "1"}}));
  // Clearing detaches this service from the shared map; the check on the second service would fail
  // if the map itself were emptied.
  three[0].Labels.clear();
  EXPECT_TRUE(three[0].Labels.empty());
  EXPECT_EQ(three[1].Labels.size(), 1u);
}

// Podman's own list gives a run of consecutive ports as one mapping with its count.
TEST(RuntimeTest, ServicesFromExpandsRanges) {
  // n is the number of consecutive ports, counted from both the private and the public port.
  auto range = [](std::string ip, std::uint16_t priv, std::uint16_t pub, std::uint16_t n) {
    dockerPort p = tcp(std::move(ip), priv, pub);
    p.Range = n;
    return p;
  };
  // Both port numbers advance together and the expansion stops when either would pass 65535: host
  // port 65534 with a count of 5 gives 65534 and 65535, and container port 65535 gives one pair
  // whatever the count. Counts 0 and 1 both mean a single port.
  struct {
    std::string name;
    std::vector<dockerPort> ports;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> want;  // private -> public, in key order
  } cases[] = {
      {"a range of three", {range("", 8110, 18110, 3)}, {{8110, 18110}, {8111, 18111}, {8112, 18112}}},
      {"0 and 1 are one port", {range("", 80, 8080, 0), range("", 90, 9090, 1)}, {{80, 8080}, {90, 9090}}},
      {"separate flags merged into two ranges", {range("", 90, 18390, 2), range("", 93, 18393, 1)},
       {{90, 18390}, {91, 18391}, {93, 18393}}},
      {"stops at the last host port", {range("", 1000, 65534, 5)}, {{1000, 65534}, {1001, 65535}}},
      {"stops at the last container port", {range("", 65535, 100, 3)}, {{65535, 100}}},
      {"loopback range left out", {range("127.0.0.1", 8100, 18100, 4), range("0.0.0.0", 10, 20, 2)}, {{10, 20}, {11, 21}}},
  };
  for (auto& c : cases) {
    auto got = servicesFrom({container("/r", c.ports)});
    std::vector<std::pair<std::uint16_t, std::uint16_t>> seen;
    for (const auto& s : got) {
      ASSERT_EQ(s.Bindings.size(), 1u) << c.name;
      seen.emplace_back(s.PrivatePort, s.Bindings[0].PublicPort);
      EXPECT_EQ(s.Key.str(), "container:r:" + std::to_string(s.PrivatePort) + "/tcp") << c.name;
    }
    // servicesFrom orders by key text; sorting by number here makes the comparison independent of
    // that.
    std::ranges::sort(seen);
    EXPECT_EQ(seen, c.want) << c.name;
  }

  // Ranges add at most maxRangePorts ports to one list; past that a range gives its first port.
  auto full = [&](std::string ip) { return range(std::move(ip), 1, 1, 65535); };
  // Each range covers 65535 ports, of which 65534 are added beyond its first. Container a lists
  // two such ranges on different addresses, so its services have two bindings each.
  auto huge = servicesFrom({container("/a", {full("10.0.0.1"), full("10.0.0.2")}), container("/b", {full("10.0.0.3")}),
                            container("/c", {full("10.0.0.4")})});
  std::size_t bindings = 0;
  // Bindings are summed because the number of services would count a's two addresses once.
  for (const auto& s : huge) bindings += s.Bindings.size();
  // The terms follow the list order. Both ranges of a fit completely and give 2 * 65535 bindings,
  // using 2 * 65534 of the allowance. What is left goes to b, plus its first port, and c finds the
  // allowance spent and gives its first port alone.
  EXPECT_EQ(bindings, 2 * 65535 + (maxRangePorts - 2 * 65534) + 1 + 1);
  EXPECT_EQ(huge.back().Key, "container:c:1/tcp");
}

// The containers of one network namespace (a Podman pod, a --network container: sidecar) each
// list the namespace's bindings; each binding is listed once, under one of them.
TEST(RuntimeTest, ServicesFromListsASharedBindingOnce) {
  // Members list the same two bindings, as containers in one namespace do. The ID is derived from
  // the name unless a row needs to control it for a tie.
  auto member = [](std::string name, std::string created, std::map<std::string, std::string> labels = {},
                   bool infra = false, std::string id = "") {
    auto c = container("/" + name, {tcp("", 80, 18380), tcp("", 8443, 18385)}, std::move(labels),
                       id.empty() ? name + "-0123456789" : id);
    c.Created = std::move(created);
    c.IsInfra = infra;
    return c;
  };
  // t0 and t1 differ in the fraction of a second, so comparing whole seconds would not separate
  // them. t2 is 20:42:00.5 in UTC.
  const std::string t0 = "2026-12-17T20:41:59.394689835Z", t1 = "2026-12-17T20:41:59.514965517Z",
                    t2 = "2026-12-17T21:42:00.5+01:00";  // a second later, in another zone
  const std::map<std::string, std::string> route = {{"tidewharf.route", "pod"}};
  // The rows rank the candidates. A container with kept labels wins; without such labels the infra
  // container does; then the earliest creation time decides, and after that the lower ID. In the
  // row about labels that are not kept, the key is 70 bytes long, over the limit of 64, so it
  // gives "side" no advantage. Several rows put the winner later in the list, so position cannot
  // be what decides.
  struct {
    std::string name;
    std::vector<dockerContainer> list;
    std::string want;  // the container the two services are listed under
  } cases[] = {
      {"pod: its infra container", {member("pdm2", t2), member("pdm1", t1), member("pd-infra", t0, {}, true)}, "pd-infra"},
      {"pod created with labels: they are on its infra container",
       {member("pdm1", t1), member("pd-infra", t0, route, true)}, "pd-infra"},
      {"pod whose member carries the labels", {member("pd-infra", t0, {}, true), member("pdm1", t1), member("pdm2", t2, route)},
       "pdm2"},
      {"kube play: every member carries them, the first created wins",
       {member("kp-side", t2, route), member("kp-web", t1, route), member("kp-infra", t0, {}, true)}, "kp-web"},
      {"labels that are not kept do not count",
       {member("owner", t0), member("side", t1, {{"tidewharf." + std::string(60, 'x'), "v"}, {"other", "x"}})}, "owner"},
      {"sidecar: the container created first", {member("side", t1), member("owner", t0)}, "owner"},
      {"same creation time: the lower ID", {member("b", t0, {}, false, "bbbb"), member("a", t0, {}, false, "aaaa")}, "a"},
      {"an unreadable creation time comes last", {member("side", "yesterday"), member("owner", t2)}, "owner"},
      {"no creation time (Docker): the lower ID", {member("y", "", {}, false, "2222"), member("x", "", {}, false, "1111")},
       "x"},
  };
  for (auto& c : cases) {
    auto got = servicesFrom(c.list);
    // Two services, one for each shared port, however many containers list them.
    ASSERT_EQ(got.size(), 2u) << c.name;
    for (const auto& s : got) {
      EXPECT_EQ(s.Origin->ContainerName, c.want) << c.name;
      EXPECT_EQ(s.Bindings.size(), 1u) << c.name;
    }
    // ":80/tcp" sorts before ":8443/tcp" as text, so the first service is the one for port 80.
    EXPECT_EQ(got[0].Key.str(), "container:" + c.want + ":80/tcp") << c.name;
  }

  // Only the shared bindings move: a port of the sidecar's own stays with it, and one binding
  // listed by two containers under different addresses is two bindings.
  auto owner = member("owner", t0);
  auto side = member("side", t1);
  side.Ports.push_back(tcp("", 9000, 19000));
  side.Ports.push_back(tcp("10.0.0.5", 80, 18380));
  // The sidecar is passed first, so a rule that favoured list order would give it the shared
  // bindings.
  auto got = servicesFrom({side, owner});
  std::vector<std::string> listed;
  for (const auto& s : got) listed.push_back(std::string(s.Key) + "@" + s.Bindings.at(0).BindIP);
  EXPECT_EQ(listed, (std::vector<std::string>{"container:owner:80/tcp@", "container:owner:8443/tcp@",
                                              "container:side:80/tcp@10.0.0.5", "container:side:9000/tcp@"}));
}
