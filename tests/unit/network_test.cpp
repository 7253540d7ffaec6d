// Host addresses: parsing, the validity rule, scopes, classes, proc parsers, merging,
// the choice of the public IP and the public-IP cache.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "interface_list.hpp"
#include "network.hpp"
#include "run_awaitable.hpp"
#include "temp_dir.hpp"

using namespace tidewharf;
using tidewharf::testing::addressesFromInterfaces;
using tidewharf::testing::listInterfaces;
using tidewharf::testing::osInterface;

// ---- parsing and canonical text ----

TEST(ParseIP, CanonicalForms) {
  struct Case { const char* in; const char* want; } cases[] = {
      {"192.168.1.10", "192.168.1.10"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::ffff:10.0.0.5", "10.0.0.5"},
      {"::FFFF:0a00:0005", "10.0.0.5"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},          // longest run wins
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},        // first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},     // single zero group kept
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"fe80::1", "fe80::1"},
      {"::1.2.3.4", "::102:304"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"abcd:ef01:2345:6789:abcd:ef01:2345:6789", "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
  };
  for (const auto& c : cases) {
    auto ip = parseIP(c.in);
    // ASSERT stops the test here, because the next line dereferences the result and an empty
    // optional has no value to read.
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->canonical(), c.want) << c.in;
  }
}

TEST(ParseIP, Rejects) {
  // Prefix lengths, ports, brackets, zones and surrounding spaces all count as errors, so parseIP
  // does no trimming or stripping. With eight groups written out, "::" has nothing left to stand
  // for, which rules out 1:2:3:4:5:6:7:8:: and its mirror image. Seven groups plus a dotted quad
  // would make nine, since the quad takes the place of two.
  const char* cases[] = {
      "", " 1.2.3.4", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.04", "256.1.1.1", "1.2.3.4.", ".1.2.3.4",
      "1..2.3", "1.2.3.-4", "1.2.3.4/24", "[::1]", "fe80::1%eth0", "::1/128", "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7", "1::2::3", ":::", "1:::2", ":1", "1:", "12345::", "g::1", "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:1.2.3.4", "::ffff:1.2.3", "::ffff:01.2.3.4", "1.2.3.4:80",
      "localhost", "0x7f.0.0.1", "1.2.3.4 ",
  };
  for (const char* c : cases) EXPECT_FALSE(parseIP(c)) << c;
}

TEST(ParseIP, Predicates) {
  struct Case {
    const char* in;
    bool v4, loopback, unspecified, multicast, linkLocal;
  } cases[] = {
      {"127.0.0.1", true, true, false, false, false},     {"127.255.0.9", true, true, false, false, false},
      {"::ffff:127.0.0.1", true, true, false, false, false}, {"::1", false, true, false, false, false},
      {"0.0.0.0", true, false, true, false, false},       {"::", false, false, true, false, false},
      {"224.0.0.1", true, false, false, true, false},     {"239.255.255.255", true, false, false, true, false},
      {"ff02::1", false, false, false, true, false},      {"169.254.1.1", true, false, false, false, true},
      {"fe80::1", false, false, false, false, true},      {"febf::1", false, false, false, false, true},
      {"fec0::1", false, false, false, false, false},     {"10.0.0.1", true, false, false, false, false},
      {"2001:db8::1", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    auto ip = parseIP(c.in);
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->isIPv4(), c.v4) << c.in;
    EXPECT_EQ(ip->isLoopback(), c.loopback) << c.in;
    EXPECT_EQ(ip->isUnspecified(), c.unspecified) << c.in;
    EXPECT_EQ(ip->isMulticast(), c.multicast) << c.in;
    EXPECT_EQ(ip->isLinkLocalUnicast(), c.linkLocal) << c.in;
  }
  EXPECT_EQ(parseIP("1.2.3.4"), parseIP("::ffff:1.2.3.4"));
  auto four = parseIP("192.0.2.1")->ipv4();
  ASSERT_TRUE(four);
  // The parentheses around the array are needed because the preprocessor splits macro arguments at
  // commas and braces do not protect them.
  EXPECT_EQ(*four, (std::array<unsigned char, 4>{192, 0, 2, 1}));
  EXPECT_FALSE(parseIP("2001:db8::1")->ipv4());
}

TEST(ValidIP, Table) {
  // An empty result means the text is not usable as a host address. Accepted input is trimmed and
  // returned in canonical form; unspecified, loopback, multicast and link-local addresses are
  // refused, also in mapped form. The literal with the Unicode spaces is cut after \xa0 because a
  // hex escape swallows every hex digit that follows, so the 203 would otherwise become part of
  // the escape.
  struct Case { const char* in; const char* want; } cases[] = {
      {"192.168.1.10", "192.168.1.10"},
      {"  10.0.0.5 \n", "10.0.0.5"},
      {"::ffff:10.0.0.5", "10.0.0.5"},
      {"203.0.113.9\n", "203.0.113.9"},
      {"\xc2\xa0" "203.0.113.9\xe3\x80\x80", "203.0.113.9"},  // Unicode spaces trimmed
      {"2001:DB8::0001", "2001:db8::1"},
      {"fd00::1", "fd00::1"},
      {"0.0.0.0", ""}, {"::", ""}, {"127.0.0.1", ""}, {"127.1.2.3", ""}, {"::1", ""},
      {"::ffff:127.0.0.1", ""}, {"224.0.0.251", ""}, {"ff02::fb", ""}, {"169.254.1.1", ""},
      {"::ffff:169.254.1.1", ""}, {"fe80::1", ""}, {"example.com", ""}, {"", ""}, {"1.2.3.4 5", ""},
      {"<html>203.0.113.9</html>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(validIP(c.in), c.want) << c.in;
}

TEST(IPScope, Table) {
  struct Case { const char* in; const char* want; } cases[] = {
      {"10.0.0.1", "private"},     {"10.255.255.255", "private"}, {"172.16.0.1", "private"},
      {"172.31.255.1", "private"}, {"172.15.0.1", "public"},      {"172.32.0.1", "public"},
      {"192.168.1.1", "private"},  {"192.169.1.1", "public"},     {"fc00::1", "private"},
      {"fdff::1", "private"},      {"fe00::1", "public"},         {"169.254.3.4", "link_local"},
      {"fe80::1", "link_local"},   {"203.0.113.7", "public"},     {"100.64.1.1", "public"},
      {"2001:db8::1", "public"},   {"::ffff:192.168.0.1", "private"},
  };
  // The parse result is dereferenced unchecked, so each address added to the table must be one
  // that parseIP accepts.
  for (const auto& c : cases) EXPECT_EQ(ipScope(*parseIP(c.in)), c.want) << c.in;
}

TEST(InterfaceClasses, Table) {
  // The two answers are independent: veth names are skipped without being bridges, and podman
  // names are bridges without being skipped. Names are trimmed and compared without regard to
  // case. The dash matters in "br-", so br0 is an ordinary interface, and lo is in neither class
  // because it is excluded elsewhere.
  struct Case { const char* name; bool skip, bridge; } cases[] = {
      {"docker0", true, true},        {"docker_gwbridge", true, true}, {"Docker_gwbridge", true, true},
      {"br-1234abcd", true, true},    {"BR-x", true, true},            {"virbr0", true, true},
      {"vethabc", true, false},       {"VETH1", true, false},          {"podman1", false, true},
      {"cni-podman0", false, true},   {"cni0", false, false},          {"eth0", false, false},
      {"wlan0", false, false},        {"lo", false, false},            {" docker0 ", true, true},
      {"br0", false, false},          {"tun0", false, false},          {"dockerx", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(skipInterface(c.name), c.skip) << c.name;
    EXPECT_EQ(bridgeInterface(c.name), c.bridge) << c.name;
  }
}

// ---- proc parsers ----

namespace {

// Only builds a path below the fixture directory given by the TW_FIXTURES macro. It does not check
// that the path exists, which lets a test ask for a missing directory on purpose.
std::string fixture(const std::string& rel) { return std::string(TW_FIXTURES) + "/network/" + rel; }

// A file that cannot be opened reads as empty text, so a misplaced fixture shows up as a failed
// comparison and not as an error of its own.
std::string fixtureText(const std::string& rel) {
  std::ifstream in(fixture(rel), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using tidewharf::testing::tempDir;

using bytes4 = std::array<unsigned char, 4>;

}  // namespace

TEST(ProcIPv6, HostFixture) {
  auto got = parseIfInet6(fixtureText("host/if_inet6"));
  // The parser keeps the order of the file and does not filter: loopback, link-local and docker0
  // addresses are all still here. Dropping them is the job of procInterfaceAddresses.
  std::vector<procAddress> want = {
      {"eth0", "fe80::fc:ff:fe00:1"}, {"eth0", "fd00::2"}, {"lo", "::1"}, {"docker0", "fe80::42:edff:fe0d:dd1c"}};
  EXPECT_EQ(got, want);
}

TEST(ProcIPv6, SkipsShortFieldsFewFieldsAndBadHex) {
  auto got = parseIfInet6(fixtureText("edge/if_inet6"));
  // The 31-character line, the five-field line and the line with non-hex digits are gone;
  // lo and link-local stay here (they are dropped later, by name and by validIP).
  std::vector<procAddress> want = {
      {"eth0", "2001:6b8::1"}, {"lo", "::1"}, {"wlan0", "fd00::abcd"}, {"wlan0", "fe80::1"}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(parseIfInet6("").empty());
}

TEST(ProcRoutes, HostFixtureSkipsDefaultRoute) {
  auto got = parseIPv4Routes(fixtureText("host/route"));
  std::vector<procRoute> want = {
      {"docker0", bytes4{172, 17, 0, 0}, bytes4{255, 255, 0, 0}},
      {"eth0", bytes4{192, 0, 2, 0}, bytes4{255, 255, 255, 0}},
  };
  EXPECT_EQ(got, want);
}

TEST(ProcRoutes, NonContiguousMaskSkipped) {
  auto got = parseIPv4Routes(fixtureText("nested/route"));
  std::vector<procRoute> want = {
      {"ens3", bytes4{10, 0, 0, 0}, bytes4{255, 0, 0, 0}},
      {"ens4", bytes4{10, 0, 0, 0}, bytes4{255, 255, 255, 0}},
  };
  EXPECT_EQ(got, want);
}

TEST(ProcRoutes, MalformedLinesSkipped) {
  std::string text = std::string(
                      "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
                      "a\t0001A8C0\t0\t0\t0\t0\t0\t00FFFFFF\n"      // 192.168.1.0/24
                      "b\t0001A8\t0\t0\t0\t0\t0\t00FFFFFF\n"        // short destination
                      "c\t0001A8C0\t0\t0\t0\t0\t0\t00FFFFZZ\n"      // bad mask
                      "d\t0001A8C0\t0\t0\t0\t0\t0\n"                // seven fields
                      "e\t0001A8C000\t0\t0\t0\t0\t0\t00FFFFFF\n");  // five bytes
  auto got = parseIPv4Routes(text);
  // The size must be settled before got[0] is read below, so this check ends the test when it
  // fails.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].iface, "a");
  EXPECT_EQ(got[0].destination, (bytes4{192, 168, 1, 0}));
}

TEST(MaskPrefixLength, Table) {
  struct Case { bytes4 mask; int want; } cases[] = {
      {{255, 255, 255, 0}, 24}, {{255, 0, 0, 0}, 8},  {{255, 255, 255, 255}, 32}, {{0, 0, 0, 0}, 0},
      {{255, 0, 255, 0}, 0},    {{128, 0, 0, 0}, 1},  {{255, 255, 254, 0}, 23},   {{0, 255, 255, 255}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(maskPrefixLength(c.mask), c.want);
}

TEST(ProcFibTrie, LocalAddressesOnceInOrder) {
  EXPECT_EQ(parseFibTrieLocal(fixtureText("host/fib_trie")),
            (std::vector<std::string>{"127.0.0.0", "127.0.0.1", "172.17.0.1", "192.0.2.2"}));
  EXPECT_EQ(parseFibTrieLocal(fixtureText("twin/fib_trie")), (std::vector<std::string>{"10.0.0.5", "127.0.0.1"}));
  // "host LOCAL" before any candidate lists nothing; the candidate is kept across lines.
  EXPECT_EQ(parseFibTrieLocal("  /32 host LOCAL\n |-- 10.1.1.1 \n  /32 link BROADCAST\n  /32 host LOCAL\n"),
            (std::vector<std::string>{"10.1.1.1"}));
}

TEST(ProcLines, LongLineEndsReading) {
  std::string good = "200106b8000000000000000000000001 02 40 00 00 eth0\n";
  // The x padding pushes this line over the reader's limit, which lies between the two lengths
  // tried in this test. An overlong line is not skipped like a malformed one: it ends the reading,
  // so the valid eth2 line after it is lost while the eth0 line before it is kept.
  std::string longLine = "200106b8000000000000000000000002 02 40 00 00 eth1 " + std::string(70000, 'x') + "\n";
  std::string after = "200106b8000000000000000000000003 02 40 00 00 eth2\n";
  auto got = parseIfInet6(good + longLine + after);
  EXPECT_EQ(got, (std::vector<procAddress>{{"eth0", "2001:6b8::1"}}));
  // A line just under the limit is read.
  std::string wide = "200106b8000000000000000000000002 02 40 00 00 eth1 " + std::string(60000, 'x') + "\n";
  // All three lines count, which also shows that an extra field after the interface name does not
  // disqualify a line.
  EXPECT_EQ(parseIfInet6(good + wide + after).size(), 3u);
  // Carriage returns end lines too; the last line needs no line feed.
  EXPECT_EQ(parseIfInet6("200106b8000000000000000000000001 02 40 00 00 eth0\r\n"
                         "200106b8000000000000000000000003 02 40 00 00 eth2"),
            (std::vector<procAddress>{{"eth0", "2001:6b8::1"}, {"eth2", "2001:6b8::3"}}));
}

TEST(ProcAddresses, HostFixture) {
  auto got = procAddresses(fixture("host"));
  std::vector<procAddress> want = {
      {"eth0", "fe80::fc:ff:fe00:1"}, {"eth0", "fd00::2"}, {"lo", "::1"}, {"docker0", "fe80::42:edff:fe0d:dd1c"},
      {"docker0", "172.17.0.1"},      {"eth0", "192.0.2.2"}};
  EXPECT_EQ(got, want);
  // The same input is split by the flag: false gives the ordinary interfaces, true the bridges.
  // Either way ::1 and the fe80 addresses are gone, and the third argument becomes the Source of
  // each entry.
  EXPECT_EQ(procInterfaceAddresses(got, false, "interface"),
            (std::vector<hostAddress>{{"192.0.2.2", "interface", "eth0", "public"},
                                      {"fd00::2", "interface", "eth0", "private"}}));
  EXPECT_EQ(procInterfaceAddresses(got, true, "bridge"),
            (std::vector<hostAddress>{{"172.17.0.1", "bridge", "docker0", "private"}}));
}

TEST(ProcAddresses, RouteChoice) {
  // No files: nothing.
  EXPECT_TRUE(procAddresses(fixture("edge/missing")).empty());
  // Default route only: not tied to any interface.
  EXPECT_TRUE(procAddresses(fixture("default-only")).empty());
  // /8 on ens3 and /24 on ens4: the longer prefix wins.
  EXPECT_EQ(procAddresses(fixture("nested")), (std::vector<procAddress>{{"ens4", "10.0.0.5"}}));
  // Two /24 routes: the first listed wins; 127.0.0.1 contributes nothing.
  EXPECT_EQ(procAddresses(fixture("twin")), (std::vector<procAddress>{{"ens4", "10.0.0.5"}}));
}

TEST(ProcInterfaceAddresses, ClassesLoAndOrder) {
  std::vector<procAddress> in = {
      {"wlan0", "10.0.0.9"}, {"eth1", "10.0.0.3"}, {"eth0", "10.0.0.9"}, {"eth0", "10.0.0.10"},
      {"lo", "10.9.9.9"},    {"LO", "10.9.9.8"},   {"vethabc", "10.1.1.1"}, {"docker0", "172.17.0.1"},
      {"cni0", "10.88.0.1"}, {"cni-podman0", "10.89.0.1"}, {"eth0", "fe80::1"}, {"eth0", "127.0.0.1"},
      {"eth0", "192.168.1.5"}, {"eth0", "2001:db8::1"},
  };
  EXPECT_EQ(procInterfaceAddresses(in, false, "interface"),
            (std::vector<hostAddress>{{"10.9.9.8", "interface", "LO", "private"},
                                      {"10.88.0.1", "interface", "cni0", "private"},
                                      {"10.0.0.10", "interface", "eth0", "private"},
                                      {"10.0.0.9", "interface", "eth0", "private"},
                                      {"192.168.1.5", "interface", "eth0", "private"},
                                      {"2001:db8::1", "interface", "eth0", "public"},
                                      {"10.0.0.3", "interface", "eth1", "private"},
                                      {"10.0.0.9", "interface", "wlan0", "private"}}));
  EXPECT_EQ(procInterfaceAddresses(in, true, "bridge"),
            (std::vector<hostAddress>{{"10.89.0.1", "bridge", "cni-podman0", "private"},
                                      {"172.17.0.1", "bridge", "docker0", "private"}}));
}

// ---- the interface list ----

TEST(AddressesFromInterfaces, ClassesFlagsAndOrder) {
  // After the name come three flags, up, loopback and failed to read addresses, then the addresses
  // as the system wrote them. An interface that is down, loopback or failed contributes nothing,
  // whatever its name. The tun0 row mixes forms: a bare address, host:port and a bracketed IPv6
  // with port are understood, while "bogus" and the impossible prefix length 33 are dropped one by
  // one without losing the rest.
  std::vector<osInterface> list = {
      {"lo", true, true, false, {"127.0.0.1/8", "::1/128"}},
      {"wlan0", true, false, false, {"203.0.113.7/24"}},
      {"eth1", true, false, false, {"100.64.1.1/10"}},
      {"eth0", true, false, false, {"192.168.1.10/24", "fe80::1/64", "2001:db8::10/64"}},
      {"eth2", false, false, false, {"10.2.2.2/24"}},                // down
      {"eth3", true, false, true, {"10.3.3.3/24"}},                  // its addresses failed
      {"loop9", true, true, false, {"10.4.4.4/24"}},                 // loopback by flag
      {"docker0", true, false, false, {"172.17.0.1/16"}},
      {"Docker_gwbridge", true, false, false, {"172.18.0.1/16"}},
      {"vethabc", true, false, false, {"10.5.5.5/24"}},
      {"cni0", true, false, false, {"10.88.0.1/16"}},
      {"cni-podman0", true, false, false, {"10.89.0.1/24"}},
      {"tun0", true, false, false, {"10.6.6.6", "10.7.7.7:443", "[2001:db8::7]:80", "bogus", "10.8.8.8/33"}},
  };
  // Veth and docker names are missing because skipInterface matches them, and cni-podman0 because
  // it is a bridge, so the ordinary list leaves out both classes. cni0 is in neither and stays.
  EXPECT_EQ(addressesFromInterfaces(list, false),
            (std::vector<hostAddress>{{"10.88.0.1", "interface", "cni0", "private"},
                                      {"192.168.1.10", "interface", "eth0", "private"},
                                      {"2001:db8::10", "interface", "eth0", "public"},
                                      {"100.64.1.1", "interface", "eth1", "public"},
                                      {"10.6.6.6", "interface", "tun0", "private"},
                                      {"10.7.7.7", "interface", "tun0", "private"},
                                      {"2001:db8::7", "interface", "tun0", "public"},
                                      {"203.0.113.7", "interface", "wlan0", "public"}}));
  // vethabc is in neither list, since it is skipped without being a bridge. The docker names are
  // skipped for the ordinary list and still appear here.
  EXPECT_EQ(addressesFromInterfaces(list, true),
            (std::vector<hostAddress>{{"172.18.0.1", "bridge", "Docker_gwbridge", "private"},
                                      {"10.89.0.1", "bridge", "cni-podman0", "private"},
                                      {"172.17.0.1", "bridge", "docker0", "private"}}));
  EXPECT_TRUE(addressesFromInterfaces({}, false).empty());
}

TEST(ListInterfaces, ThisHost) {
  // The real list of this host: loopback is flagged and the class lists exclude it.
  auto list = listInterfaces();
  ASSERT_TRUE(list) << list.error().message;
  bool sawLoopback = false;
  for (const auto& i : *list)
    if (i.name == "lo") {
      sawLoopback = true;
      EXPECT_TRUE(i.loopback);
      EXPECT_NE(std::find(i.addresses.begin(), i.addresses.end(), "127.0.0.1/8"), i.addresses.end());
    }
  EXPECT_TRUE(sawLoopback);
  for (const auto& a : localHostAddresses()) {
    EXPECT_NE(a.Interface, "lo");
    EXPECT_EQ(a.Source, "interface");
    // validIP returning its input unchanged shows two things at once: the address is usable, and
    // it is already in canonical form.
    EXPECT_EQ(validIP(a.IP), a.IP);
  }
}

TEST(InterfaceAddressLists, KernelTableAgreesWithTheInterfaceList) {
  // This host's real interfaces, read from the kernel's address table, against the same
  // addresses as getifaddrs lists them.
  auto list = listInterfaces();
  ASSERT_TRUE(list) << list.error().message;
  // Both expected lists come from one snapshot, while the functions compared below read the host
  // again. The equality holds only as long as the host's addresses do not change during the test.
  auto local = addressesFromInterfaces(*list, false), bridges = addressesFromInterfaces(*list, true);
  auto lists = interfaceAddressLists();
  EXPECT_EQ(lists.local, local);
  EXPECT_EQ(lists.bridges, bridges);
  EXPECT_EQ(localHostAddresses(), local);
  EXPECT_EQ(bridgeHostAddresses(), bridges);
  for (const auto& a : lists.bridges) {
    EXPECT_EQ(a.Source, "bridge");
    EXPECT_TRUE(bridgeInterface(a.Interface)) << a.Interface;
  }
}

// ---- merging and the choice of the public IP ----

TEST(MergeHostAddress, Rules) {
  std::vector<hostAddress> list;
  // Maps a canonical address to its position in the list. The two are passed together on every
  // call, because the index is how a later mention of an address finds the entry to extend.
  std::map<std::string, std::size_t> index;
  // The address is trimmed before it is stored and the blank scope is worked out as "private". The
  // next call names the same address in mapped form, so it extends this entry and the source grows
  // to "interface,route".
  mergeHostAddress(list, index, {" 10.0.0.5 ", "interface", "eth0", ""});
  mergeHostAddress(list, index, {"::ffff:10.0.0.5", "route", "", ""});
  // Values already set win: eth9 does not replace eth0, and "public" does not replace the scope
  // "private". Only empty fields are filled in by later calls.
  mergeHostAddress(list, index, {"10.0.0.5", "route", "eth9", "public"});   // source already there
  mergeHostAddress(list, index, {"127.0.0.1", "route", "", ""});            // invalid: nothing
  mergeHostAddress(list, index, {"203.0.113.9", "", "", ""});
  mergeHostAddress(list, index, {"203.0.113.9", "public_api", "", ""});     // empty source takes it
  mergeHostAddress(list, index, {"203.0.113.9", "", "eth1", "private"});    // interface filled, scope kept
  mergeHostAddress(list, index, {"198.51.100.1", "override", "", "private"});  // given scope kept
  EXPECT_EQ(list, (std::vector<hostAddress>{{"10.0.0.5", "interface,route", "eth0", "private"},
                                            {"203.0.113.9", "public_api", "eth1", "public"},
                                            {"198.51.100.1", "override", "", "private"}}));
  EXPECT_EQ(index.at("10.0.0.5"), 0u);
  EXPECT_EQ(index.at("198.51.100.1"), 2u);
}

TEST(CombineAddresses, ChoiceTable) {
  const std::vector<hostAddress> eth0 = {{"192.168.1.10", "interface", "eth0", "private"}};
  // The evidence is given as interface addresses, the route address, the looked-up address, the
  // override and the bridge addresses. An acceptable override beats the route, and the route beats
  // the lookup. An address chosen by one of these reports that single source, even when its list
  // entry has a joined one. Falling back to the first list entry reports the entry's whole source,
  // hence "interface,bridge". An unusable override is ignored as if it were not given.
  struct Case {
    const char* name;
    addressEvidence in;
    std::vector<hostAddress> list;
    std::string publicIP, source;
  } cases[] = {
      {"route ranks above lookup",
       {eth0, "192.168.1.10", "203.0.113.9", "", {}},
       {{"192.168.1.10", "interface,route", "eth0", "private"}, {"203.0.113.9", "public_api", "", "public"}},
       "192.168.1.10", "route"},
      {"override",
       {eth0, "192.168.1.10", "203.0.113.9", "192.168.1.10", {}},
       {{"192.168.1.10", "interface,route,override", "eth0", "private"}, {"203.0.113.9", "public_api", "", "public"}},
       "192.168.1.10", "override"},
      {"override loopback ignored", {eth0, "", "", "127.0.0.1", {}}, eth0, "192.168.1.10", "interface"},
      {"override name ignored", {eth0, "", "", "host.example", {}}, eth0, "192.168.1.10", "interface"},
      {"override link-local ignored", {eth0, "", "", "169.254.1.1", {}}, eth0, "192.168.1.10", "interface"},
      {"lookup only", {{}, "", "203.0.113.9\n", "", {}}, {{"203.0.113.9", "public_api", "", "public"}},
       "203.0.113.9", "public_api"},
      {"nothing", {{}, "", "", "", {}}, {}, "", "unavailable"},
      {"first entry",
       {{{"10.0.0.4", "interface", "eth0", "private"}}, "", "", "", {{"172.17.0.1", "bridge", "docker0", "private"}}},
       {{"10.0.0.4", "interface", "eth0", "private"}, {"172.17.0.1", "bridge", "docker0", "private"}},
       "10.0.0.4", "interface"},
      {"bridge only", {{}, "", "", "", {{"172.17.0.1", "bridge", "docker0", "private"}}},
       {{"172.17.0.1", "bridge", "docker0", "private"}}, "172.17.0.1", "bridge"},
      {"bridge equals interface",
       {eth0, "", "", "", {{"192.168.1.10", "bridge", "br-1", "private"}}},
       {{"192.168.1.10", "interface,bridge", "eth0", "private"}}, "192.168.1.10", "interface,bridge"},
      {"new override address appended",
       {eth0, "", "", "198.51.100.4", {}},
       {{"192.168.1.10", "interface", "eth0", "private"}, {"198.51.100.4", "override", "", "public"}},
       "198.51.100.4", "override"},
  };
  for (const auto& c : cases) {
    auto got = combineAddresses(c.in);
    EXPECT_EQ(got.addresses, c.list) << c.name;
    EXPECT_EQ(got.publicIP, c.publicIP) << c.name;
    EXPECT_EQ(got.publicIPSource, c.source) << c.name;
  }
}

TEST(CombineAddresses, BridgeLimit) {
  addressEvidence e;
  for (int i = 1; i <= 3; ++i) e.local.push_back({"10.0.0." + std::to_string(i), "interface", "eth0", "private"});
  // With 3 interface addresses in place, 45 of these 60 bridge addresses fit before the list
  // reaches 48 entries.
  for (int i = 1; i <= 60; ++i) e.bridges.push_back({"172.17.0." + std::to_string(i), "bridge", "docker0", "private"});
  EXPECT_EQ(combineAddresses(e).addresses.size(), 48u);

  // Once the limit is reached no bridge entry is merged, not even into an existing entry.
  addressEvidence full;
  // Fifty interface addresses already exceed the limit of 48, which holds back bridge entries
  // only. The bridge address below repeats the first of them, so a merge would show as
  // "interface,bridge" in its source.
  for (int i = 1; i <= 50; ++i) full.local.push_back({"10.0.1." + std::to_string(i), "interface", "eth0", "private"});
  full.bridges.push_back({"10.0.1.1", "bridge", "docker0", "private"});
  auto got = combineAddresses(full);
  EXPECT_EQ(got.addresses.size(), 50u);  // earlier steps never stop early
  EXPECT_EQ(got.addresses[0].Source, "interface");
}

// ---- the public-IP cache ----

namespace {

namespace asio = boost::asio;

// Stands in for the network. A call is counted before it waits at the gate, so a test can see a
// lookup that is still in flight, and the answer is read only after the gate opens.
struct fakeLookup {
  int calls = 0;
  std::string answer = "203.0.113.9";
  std::optional<broadcast> gate;  // when set, each lookup waits for it
};

// Time moves only when a test adds to it, so expiry is checked to the second without waiting. It
// starts 1000 hours after the clock's epoch, well past a default time point.
struct fakeClock {
  steadyClock::time_point now = steadyClock::time_point{} + std::chrono::hours(1000);
};

// Both callbacks hold references, so the fakes must outlive the detector; the tests declare them
// before it for that reason. The context and URL are ignored by the fake lookup.
ipDetector makeDetector(fakeLookup& f, fakeClock& c) {
  return ipDetector(
      [&f](const context&, const std::string&) -> awaitable<std::string> {
        ++f.calls;
        // The gate wait uses a context that is never cancelled, not the caller's. Cancelling the
        // caller thus leaves the lookup running until the gate fires, which the cancellation tests
        // below depend on.
        const context forever = context::background();
        if (f.gate) co_await waitFor(*f.gate, forever);
        co_return f.answer;
      },
      [&c] { return c.now; });
}

using tidewharf::testing::runAwaitable;

// Suspends on a real timer, so that coroutines spawned on the same executor get to run in the
// meantime. It has nothing to do with fakeClock, and waiting here does not age the cache.
awaitable<void> yieldFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

TEST(IPDetector, CachesAddressFiveMinutesAndFailureThirtySeconds) {
  fakeLookup f;
  fakeClock c;
  ipDetector d = makeDetector(f, c);
  const std::string url = "https://ip.test/";
  runAwaitable([&]() -> awaitable<void> {
    auto ctx = context::background();
    EXPECT_EQ(co_await d.publicIP(ctx, url), "203.0.113.9");
    EXPECT_EQ(co_await d.publicIP(ctx, url), "203.0.113.9");
    EXPECT_EQ(f.calls, 1);
    f.answer = "";
    // The address was stored 300 seconds before its expiry, so 299 is the last full second at
    // which it is still served. The lookup would now answer with an empty string, which makes a
    // repeated address proof that the cache replied.
    c.now += std::chrono::seconds(299);
    EXPECT_EQ(co_await d.publicIP(ctx, url), "203.0.113.9");
    EXPECT_EQ(f.calls, 1);
    c.now += std::chrono::seconds(1);  // expiry reached
    EXPECT_EQ(co_await d.publicIP(ctx, url), "");
    EXPECT_EQ(f.calls, 2);
    f.answer = "198.51.100.7";
    // The failure is held for 30 seconds from the second lookup. At 29 the new answer is not yet
    // seen; one second later the entry has expired and the third lookup picks it up.
    c.now += std::chrono::seconds(29);
    EXPECT_EQ(co_await d.publicIP(ctx, url), "");  // the failure is remembered
    EXPECT_EQ(f.calls, 2);
    c.now += std::chrono::seconds(1);
    const std::string other = "https://other.test/";
    EXPECT_EQ(co_await d.publicIP(ctx, other), "198.51.100.7");  // not keyed by URL
    EXPECT_EQ(f.calls, 3);
  });
}

TEST(IPDetector, EmptyURLNeverLooksUp) {
  fakeLookup f;
  fakeClock c;
  ipDetector d = makeDetector(f, c);
  // Arguments of co_await expressions are kept in named variables: GCC 12 can destroy
  // temporaries there twice.
  const context ctx = context::background();
  const std::string none, url = "https://ip.test/";
  runAwaitable([&]() -> awaitable<void> {
    // Had this empty result been stored as a failure, the next call would return it too, since the
    // fake clock does not move.
    EXPECT_EQ(co_await d.publicIP(ctx, none), "");
    EXPECT_EQ(f.calls, 0);
    // The cache was not touched: a lookup with a URL still happens.
    EXPECT_EQ(co_await d.publicIP(ctx, url), "203.0.113.9");
    EXPECT_EQ(f.calls, 1);
  });
}

TEST(IPDetector, SingleFlight) {
  fakeLookup f;
  // The gate has to exist before the first call, since the fake checks it once on entry and would
  // otherwise answer at once, leaving no lookup in flight to share.
  f.gate.emplace();
  fakeClock c;
  ipDetector d = makeDetector(f, c);
  std::vector<std::string> results;
  runAwaitable([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    int finished = 0;
    // Coroutine parameters are references: keep what they refer to alive here.
    const std::string url = "https://ip.test/";
    const context ctx = context::background();
    // The completion handlers write to finished and results by reference. The coroutine must not
    // return before all three have run, which the loop at its end makes sure of.
    for (int i = 0; i < 3; ++i)
      asio::co_spawn(ex, d.publicIP(ctx, url), [&](std::exception_ptr, std::string r) {
        results.push_back(r);
        ++finished;
      });
    // Gives all three calls time to start: one is held at the gate inside the lookup and the other
    // two wait for its outcome, so one call is counted and no result has arrived.
    co_await yieldFor(std::chrono::milliseconds(20));
    EXPECT_EQ(f.calls, 1);
    EXPECT_TRUE(results.empty());
    f.gate->fire();
    while (finished < 3) co_await yieldFor(std::chrono::milliseconds(5));
  });
  EXPECT_EQ(f.calls, 1);
  EXPECT_EQ(results, (std::vector<std::string>(3, "203.0.113.9")));
}

TEST(IPDetector, CancelledLeaderNotCachedAndWaiterLooksUpAgain) {
  fakeLookup f;
  f.gate.emplace();
  fakeClock c;
  ipDetector d = makeDetector(f, c);
  // "unset" marks a call that has not completed. An empty string would not do, because that is a
  // real result of publicIP.
  std::string leader = "unset", waiter = "unset";
  runAwaitable([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const std::string url = "https://ip.test/";
    const context waiterCtx = context::background();
    auto leaderCtx = context::background().withCancel();
    asio::co_spawn(ex, d.publicIP(leaderCtx, url), [&](std::exception_ptr, std::string r) { leader = r; });
    // The pause lets the first call begin its lookup before the second one is spawned; this order
    // is what makes them leader and waiter.
    co_await yieldFor(std::chrono::milliseconds(10));
    asio::co_spawn(ex, d.publicIP(waiterCtx, url), [&](std::exception_ptr, std::string r) { waiter = r; });
    co_await yieldFor(std::chrono::milliseconds(10));
    EXPECT_EQ(f.calls, 1);
    // The leader is cancelled before the gate fires, so its lookup completes under a cancelled
    // context. That answer is not shared, and the waiter starts a lookup of its own, which passes
    // the gate at once because it has already fired.
    leaderCtx.cancel();
    f.gate->fire();
    while (leader == "unset" || waiter == "unset") co_await yieldFor(std::chrono::milliseconds(5));
  });
  EXPECT_EQ(leader, "203.0.113.9");  // handed to the cancelled caller
  EXPECT_EQ(waiter, "203.0.113.9");
  EXPECT_EQ(f.calls, 2);             // the waiter made its own lookup
  const context ctx = context::background();
  const std::string url = "https://ip.test/";
  runAwaitable([&]() -> awaitable<void> { EXPECT_EQ(co_await d.publicIP(ctx, url), "203.0.113.9"); });
  EXPECT_EQ(f.calls, 2);  // the waiter's result was cached
}

TEST(IPDetector, WaiterStopsWithItsOwnContext) {
  fakeLookup f;
  f.gate.emplace();
  fakeClock c;
  ipDetector d = makeDetector(f, c);
  std::string leader = "unset", waiter = "unset";
  runAwaitable([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const std::string url = "https://ip.test/";
    const context leaderCtx = context::background();
    asio::co_spawn(ex, d.publicIP(leaderCtx, url), [&](std::exception_ptr, std::string r) { leader = r; });
    co_await yieldFor(std::chrono::milliseconds(10));
    // The waiter has its own cancellable context while the leader's is never cancelled, so only
    // the wait can be stopped here and not the lookup.
    auto waiterCtx = context::background().withCancel();
    asio::co_spawn(ex, d.publicIP(waiterCtx, url), [&](std::exception_ptr, std::string r) { waiter = r; });
    co_await yieldFor(std::chrono::milliseconds(10));
    // The gate is still closed at this point, so the waiter can finish only because of its own
    // cancellation, and it gets an empty string instead of an address.
    waiterCtx.cancel();
    while (waiter == "unset") co_await yieldFor(std::chrono::milliseconds(5));
    EXPECT_EQ(waiter, "");
    EXPECT_EQ(leader, "unset");  // the lookup is still in flight
    f.gate->fire();
    while (leader == "unset") co_await yieldFor(std::chrono::milliseconds(5));
  });
  EXPECT_EQ(leader, "203.0.113.9");
  // The count of one shows that the cancelled waiter neither began a second lookup nor disturbed
  // the leader's.
  EXPECT_EQ(f.calls, 1);
}
