// Which proxy an outbound request takes: the environment's settings and the NO_PROXY list.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fetch.hpp"

using namespace tidewharf;

namespace {

TEST(NoProxy, Table) {
  struct Case {
    const char* noProxy;
    const char* host;
    const char* port;
    bool proxied;
  } cases[] = {
      {"", "example.com", "443", true},
      {"", "localhost", "80", false},  // loopback never goes through a proxy
      {"", "LocalHost", "80", false},
      {"", "127.0.0.1", "80", false},
      {"", "127.9.8.7", "80", false},
      {"", "::1", "443", false},
      {"", "::ffff:127.0.0.1", "443", false},
      {"", "localhost.example.com", "80", true},
      {"*", "example.com", "443", false},
      {"other.org, *", "example.com", "443", false},
      {"example.com", "example.com", "443", false},  // the name and its subdomains
      {"example.com", "a.b.example.com", "443", false},
      {"example.com", "notexample.com", "443", true},
      {"example.com", "example.com.evil.net", "443", true},
      {".example.com", "example.com", "443", true},  // subdomains only
      {".example.com", "www.example.com", "443", false},
      {"*.example.com", "example.com", "443", true},
      {"*.example.com", "www.example.com", "443", false},
      {" Example.COM ,other.org", "EXAMPLE.com", "443", false},
      {"foo.com,,bar.com", "bar.com", "80", false},
      {"example.com:8443", "example.com", "8443", false},  // a port must match
      {"example.com:8443", "example.com", "443", true},
      {"10.0.0.0/8", "10.1.2.3", "443", false},
      {"10.0.0.0/8", "11.0.0.1", "443", true},
      {"10.1.2.3/8", "10.200.0.1", "443", false},  // host bits of the range ignored
      {"10.0.0.0/8", "ten.example.com", "443", true},
      {"10.0.0.0/8", "::ffff:10.9.9.9", "443", false},
      {"192.168.1.1", "192.168.1.1", "80", false},
      {"192.168.1.1", "192.168.1.2", "80", true},
      {"192.168.1.1:8080", "192.168.1.1", "8080", false},
      {"192.168.1.1:8080", "192.168.1.1", "80", true},
      {"2001:db8::/32", "2001:db8::1", "443", false},
      {"2001:db8::/32", "2001:db9::1", "443", true},
      {"2001:db8::1", "2001:db8::1", "443", false},
      {"[2001:db8::1]:443", "2001:db8::1", "443", false},
      {"[2001:db8::1]:443", "2001:db8::1", "80", true},
      {"::/0", "192.0.2.1", "443", true},  // an IPv6 range holds no IPv4 address
      {":80", "example.com", "80", true},  // a port alone names nothing
      {"example.com/24", "example.com", "443", true},
      {".0.0.1", "10.0.0.1", "443", true},  // a name suffix is no address range
  };
  for (const auto& c : cases)
    EXPECT_EQ(useProxy(c.noProxy, c.host, c.port), c.proxied) << "NO_PROXY=" << c.noProxy << " " << c.host << ":" << c.port;
}

TEST(ProxyFor, Table) {
  struct Case {
    const char* name;
    proxyEnvironment env;
    const char* scheme;
    const char* host;
    std::optional<proxyEndpoint> want;
    bool error = false;
  } cases[] = {
      {"https proxy, no scheme", {"", "proxy.local:3128", "", false}, "https", "example.com",
       proxyEndpoint{"proxy.local", "3128", ""}},
      {"address without scheme", {"127.0.0.1:3128", "", "", false}, "http", "example.com",
       proxyEndpoint{"127.0.0.1", "3128", ""}},
      {"user and password", {"http://user:p%40ss@Proxy.Local", "", "", false}, "http", "example.com",
       proxyEndpoint{"proxy.local", "80", "Basic dXNlcjpwQHNz"}},
      {"IPv6 proxy", {"", "http://[::1]:3128", "", false}, "https", "example.com", proxyEndpoint{"::1", "3128", ""}},
      {"https URL, only HTTP_PROXY", {"proxy:1", "", "", false}, "https", "example.com", std::nullopt},
      {"http URL, only HTTPS_PROXY", {"", "proxy:1", "", false}, "http", "example.com", std::nullopt},
      {"localhost", {"proxy:1", "proxy:1", "", false}, "https", "localhost", std::nullopt},
      {"NO_PROXY", {"proxy:1", "proxy:1", "example.com", false}, "https", "api.example.com", std::nullopt},
      {"unparsable setting ignored", {"", "http://[::1", "", false}, "https", "example.com", std::nullopt},
      {"socks proxy refused", {"", "socks5://proxy:1080", "", false}, "https", "example.com", std::nullopt, true},
      {"HTTP_PROXY under CGI refused", {"proxy:1", "", "", true}, "http", "example.com", std::nullopt, true},
      {"HTTPS_PROXY under CGI", {"", "proxy:1", "", true}, "https", "example.com", proxyEndpoint{"proxy", "1", ""}},
  };
  for (const auto& c : cases) {
    std::string port = std::string(c.scheme) == "https" ? "443" : "80";
    auto got = proxyFor(c.env, c.scheme, c.host, port);
    if (c.error) {
      EXPECT_FALSE(got.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ProxyEnvironment, UpperCaseFirstThenLowerCase) {
  ::setenv("HTTP_PROXY", "", 1);
  ::setenv("http_proxy", "lower:1", 1);
  ::setenv("HTTPS_PROXY", "upper:2", 1);
  ::setenv("https_proxy", "lower:2", 1);
  ::unsetenv("NO_PROXY");
  ::setenv("no_proxy", "example.com", 1);
  ::unsetenv("REQUEST_METHOD");
  auto e = proxyEnvironment::fromProcess();
  for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "no_proxy"}) ::unsetenv(n);
  EXPECT_EQ(e.httpProxy, "lower:1");  // an empty upper-case value does not count
  EXPECT_EQ(e.httpsProxy, "upper:2");
  EXPECT_EQ(e.noProxy, "example.com");
  EXPECT_FALSE(e.cgi);
}

}  // namespace
