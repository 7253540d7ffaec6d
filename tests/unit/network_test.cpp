// Host addresses: parsing, the validity rule, scopes, classes, proc parsers, merging,
// the choice of the public IP and the public-IP cache.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include "network.hpp"

using namespace tidewharf;
namespace fs = std::filesystem;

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
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->canonical(), c.want) << c.in;
  }
}

TEST(ParseIP, Rejects) {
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
  EXPECT_EQ(*four, (std::array<unsigned char, 4>{192, 0, 2, 1}));
  EXPECT_FALSE(parseIP("2001:db8::1")->ipv4());
}

TEST(ValidIP, Table) {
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
  for (const auto& c : cases) EXPECT_EQ(ipScope(*parseIP(c.in)), c.want) << c.in;
}

TEST(InterfaceClasses, Table) {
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
