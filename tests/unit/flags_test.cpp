// The flag parser, %q quoting and durations.
#include <gtest/gtest.h>

#include <sstream>

#include "flags.hpp"

using namespace tidewharf;
using namespace std::chrono_literals;

TEST(QuoteGo, Forms) {
  struct Case { std::string in, want; } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"x\x01y", R"("x\x01y")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x1f\x7f", R"("\x1f\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                  // letters of any script stay
      {"\xe2\x82\xac \xc2\xa7 \xcc\x81", "\"\xe2\x82\xac \xc2\xa7 \xcc\x81\""},  // symbol, punctuation, mark
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},        // U+1F600
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                // a real U+FFFD is printable
      {"\xc2\x85", R"("\u0085")"},                         // C1 control
      {"a\xc2\xa0" "b", R"("a\u00a0b")"},                  // no-break space is not printable
      {"\xe2\x80\x8b", R"("\u200b")"},                     // format character
      {"\xe2\x80\xa8", R"("\u2028")"},                     // line separator
      {"\xe3\x80\x80", R"("\u3000")"},                     // ideographic space
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},                     // private use
      {"\xef\xbf\xbe", R"("\ufffe")"},                     // noncharacter
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},             // supplementary private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},             // language tag
      {"a\xffz", R"("a\xffz")"},                           // invalid byte
      {"\xe2\x82", R"("\xe2\x82")"},                       // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},               // surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                       // overlong
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},       // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(quoteGo(c.in), c.want) << c.in;
}

TEST(Duration, Format) {
  struct Case { std::chrono::nanoseconds in; const char* want; } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\u00b5s"},
      {2ms, "2ms"},
      {1234567ns, "1.234567ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {15min, "15m0s"},
      {3h, "3h0m0s"},
      {1h + 1ms, "1h0m0.001s"},
      {-2ms, "-2ms"},
      {-90s, "-1m30s"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.want) << c.in.count();
}

TEST(Duration, ParseValid) {
  struct Case { const char* in; std::chrono::nanoseconds want; } cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"15m", 15min},
      {"1h30m", 90min},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"1.s", 1s},
      {"2ms", 2ms},
      {"3us", 3us},
      {"3\u00b5s", 3us},
      {"3\u03bcs", 3us},
      {"100ns", 100ns},
      {"-2ms", -2ms},
      {"+5s", 5s},
      {"1h1m1s1ms", 1h + 1min + 1s + 1ms},
      {"1.0000000000000000000000001s", 1s},  // fraction digits past what fits are ignored
      {"0.1h", 6min},
      {"2562047h47m16.854775807s", std::chrono::nanoseconds(INT64_MAX)},
      {"-2562047h47m16.854775808s", std::chrono::nanoseconds(INT64_MIN)},
      {"9223372036854775807ns", std::chrono::nanoseconds(INT64_MAX)},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(Duration, ParseInvalid) {
  for (const char* in : {"", "90", ".", ".s", "s", "+", "-", "1x", "1h30", "1..5s", "1e3s", " 1s", "1s ",
                         "1S", "1sec", "00", "2562047h47m16.854775808s", "9223372036854775808ns", "3000000h",
                         "-9223372036854775809ns"}) {
    EXPECT_FALSE(parseDuration(in).has_value()) << in;
  }
}

TEST(Duration, RoundTrip) {
  for (std::chrono::nanoseconds d : std::initializer_list<std::chrono::nanoseconds>{
           1ns, 1500ns, 2ms, 1500ms, 90s, 15min, 3h + 7min + 1ns, -45s}) {
    auto back = parseDuration(formatDuration(d));
    ASSERT_TRUE(back.has_value()) << formatDuration(d);
    EXPECT_EQ(back->count(), d.count());
  }
}

TEST(ParseBool, Forms) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(parseBool(f), false) << f;
  for (const char* bad : {"", "yes", "no", "tRUE", " true", "2", "on"}) EXPECT_FALSE(parseBool(bad).has_value()) << bad;
}

namespace {

struct values {
  std::string listen = "127.0.0.1:9876";
  std::string token;
  bool tls = true;
  bool json = false;
  std::chrono::nanoseconds ttl = 15min;
};

void define(flagSet& f, values& v) {
  f.stringFlag("listen", &v.listen, "listen address");
  f.stringFlag("token", &v.token, "Bearer token override");
  f.boolFlag("tls", &v.tls, "serve HTTPS");
  f.boolFlag("json", &v.json, "print as JSON");
  f.durationFlag("ttl", &v.ttl, "lifetime");
}

}  // namespace

TEST(FlagSet, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string listen;
    bool tls, json;
    std::chrono::nanoseconds ttl;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "127.0.0.1:9876", true, false, 15min, {}},
      {{"-listen", ":9000"}, ":9000", true, false, 15min, {}},
      {{"--listen", ":9000"}, ":9000", true, false, 15min, {}},
      {{"--listen=:9000"}, ":9000", true, false, 15min, {}},
      {{"-listen="}, "", true, false, 15min, {}},
      {{"-listen=a=b"}, "a=b", true, false, 15min, {}},
      {{"-listen", "-tls"}, "-tls", true, false, 15min, {}},  // the next argument, whatever it looks like
      {{"-listen", "a", "-listen", "b"}, "b", true, false, 15min, {}},
      {{"-json"}, "127.0.0.1:9876", true, true, 15min, {}},
      {{"-tls=false"}, "127.0.0.1:9876", false, false, 15min, {}},
      {{"--tls=0", "--tls=T"}, "127.0.0.1:9876", true, false, 15min, {}},
      {{"-tls=F", "-json=1"}, "127.0.0.1:9876", false, true, 15min, {}},
      {{"-json", "false"}, "127.0.0.1:9876", true, true, 15min, {"false"}},  // never the next argument
      {{"-ttl", "90s"}, "127.0.0.1:9876", true, false, 90s, {}},
      {{"--ttl=1h"}, "127.0.0.1:9876", true, false, 1h, {}},
      {{"-ttl", "-1m"}, "127.0.0.1:9876", true, false, -1min, {}},
      {{"--", "-json"}, "127.0.0.1:9876", true, false, 15min, {"-json"}},
      {{"-json", "--", "x", "--"}, "127.0.0.1:9876", true, true, 15min, {"x", "--"}},
      {{"-", "-json"}, "127.0.0.1:9876", true, false, 15min, {"-", "-json"}},
      {{"info", "-json"}, "127.0.0.1:9876", true, false, 15min, {"info", "-json"}},
      {{"-json", "", "-tls=false"}, "127.0.0.1:9876", true, true, 15min, {"", "-tls=false"}},
  };
  for (const auto& c : cases) {
    values v;
    flagSet f;
    define(f, v);
    auto r = f.parse(c.args);
    std::string label = ::testing::PrintToString(c.args);
    ASSERT_TRUE(r.has_value()) << label << ": " << r.error().message;
    EXPECT_EQ(*r, flagSet::parseResult::done) << label;
    EXPECT_EQ(v.listen, c.listen) << label;
    EXPECT_EQ(v.tls, c.tls) << label;
    EXPECT_EQ(v.json, c.json) << label;
    EXPECT_EQ(v.ttl, c.ttl) << label;
    EXPECT_EQ(f.remaining(), c.rest) << label;
  }
}

TEST(FlagSet, Messages) {
  struct Case { std::vector<std::string> args; std::string message; } cases[] = {
      {{"---listen=x"}, "bad flag syntax: ---listen=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-init-cert"}, "flag provided but not defined: -init-cert"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"-json", "--ttl"}, "flag needs an argument: -ttl"},
      {{"-tls=yes"}, "invalid boolean value \"yes\" for -tls: parse error"},
      {{"-tls="}, "invalid boolean value \"\" for -tls: parse error"},
      {{"-json=\x01"}, "invalid boolean value \"\\x01\" for -json: parse error"},
      {{"-ttl", "90"}, "invalid value \"90\" for flag -ttl: parse error"},
      {{"-ttl=1d"}, "invalid value \"1d\" for flag -ttl: parse error"},
      {{"-ttl="}, "invalid value \"\" for flag -ttl: parse error"},
  };
  for (const auto& c : cases) {
    values v;
    flagSet f;
    define(f, v);
    auto r = f.parse(c.args);
    ASSERT_FALSE(r.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(FlagSet, Help) {
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"--help"}, {"-help"}, {"-help=1"},
                                        {"-json", "-h", "-nope"}}) {
    values v;
    flagSet f;
    define(f, v);
    auto r = f.parse(args);
    ASSERT_TRUE(r.has_value()) << ::testing::PrintToString(args);
    EXPECT_EQ(*r, flagSet::parseResult::help);
  }
}

TEST(FlagSet, ListingSortedWithDefaults) {
  values v;
  v.listen = "0.0.0.0:1234 \"x\"";
  flagSet f;
  define(f, v);
  std::ostringstream out;
  f.printDefaults(out);
  EXPECT_EQ(out.str(),
            "  -json\n"
            "    \tprint as JSON\n"
            "  -listen string\n"
            "    \tlisten address (default \"0.0.0.0:1234 \\\"x\\\"\")\n"
            "  -tls\n"
            "    \tserve HTTPS (default true)\n"
            "  -token string\n"
            "    \tBearer token override\n"
            "  -ttl duration\n"
            "    \tlifetime (default 15m0s)\n");
}

TEST(FlagSet, ListingShowsDefaultsNotParsedValues) {
  values v;
  v.tls = false;
  v.ttl = 0ns;
  flagSet f;
  define(f, v);
  ASSERT_TRUE(f.parse({"-tls", "-ttl=5m", "-listen=x"}).has_value());
  std::ostringstream out;
  f.printDefaults(out);
  EXPECT_EQ(out.str(),
            "  -json\n    \tprint as JSON\n"
            "  -listen string\n    \tlisten address (default \"127.0.0.1:9876\")\n"
            "  -tls\n    \tserve HTTPS\n"
            "  -token string\n    \tBearer token override\n"
            "  -ttl duration\n    \tlifetime\n");
}
