// The shared helpers: JSON writer and reader, atomicWrite, paths, the cancellation context.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "context.hpp"
#include "files.hpp"
#include "model.hpp"
#include "text.hpp"

using namespace tidewharf;
namespace fs = std::filesystem;

// Pins down the exact output, error texts and failure behaviour of the helpers, mostly with tables
// of inputs and expected results that a loop runs through. The JSON tests check the bytes the
// writer produces, whole or in steps, and what the reader accepts, repairs or refuses, whether the
// text comes at once or in pieces. The file tests share a fixture that gives each one a directory
// of its own and counts leftover temporary files, so failing writes are checked for what they
// leave behind. The last tests follow a descriptor through its owners and a cancellation through
// waiting coroutines.
TEST(JsonWriter, StringEscapes) {
  // Inputs are std::string because some hold a NUL byte, and those give their length, since a bare
  // literal would stop at the NUL. Literals such as "a\xff" "b" are split because a hex escape
  // takes in all hex digits that follow it.
  struct Case { std::string in, want; } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"<a href=x>&", R"("\u003ca href=x\u003e\u0026")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},                       // truncated sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},   // surrogate: every byte replaced
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // 4-byte sequence kept
      {std::string("\0", 1), R"("\u0000")"},
      {"\x7f", "\"\x7f\""},
      // plain runs between escapes, at either end and beside multi-byte characters
      {"ab<cd\"ef\xc3\xa9gh\nij", R"("ab\u003ccd\"ef)" "\xc3\xa9" R"(gh\nij")"},
      {"<x>", R"("\u003cx\u003e")"},
      {"a\xff" "b\xe2\x80\xa8" "c", R"("a\ufffdb\u2028c")"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonWriter, FloatForms) {
  // Small and large magnitudes switch to an exponent: 1e-6 is still written as 0.000001 but 1e-7
  // is not, and 1e20 is written in full while 1e21 is not. The sum 0.1 + 0.2 keeps all the digits
  // needed to read back the same double, and negative zero keeps its sign.
  struct Case { double in; const char* want; } cases[] = {
      {0.0, "0"},          {12.3, "12.3"},      {500000.0, "500000"}, {1e21, "1e+21"},
      {1e-7, "1e-7"},      {1e-6, "0.000001"},  {-2.5, "-2.5"},       {99.9, "99.9"},
      {1e20, "100000000000000000000"}, {0.1 + 0.2, "0.30000000000000004"}, {-0.0, "-0"},
      {1.5e300, "1.5e+300"}, {123456789.125, "123456789.125"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatJsonFloat(c.in), c.want) << c.in;
}

TEST(JsonWriter, CompactAndIndentedRecords) {
  certDetails d;
  d.Path = "/x";
  d.IPAddresses = {"192.0.2.7"};
  agentDetails a;
  a.Version = "0.38.7";
  a.Certificate = d;
  a.CertificateStatus = "present";
  std::string compact = toJson(a);
  // This search works only while none of the values set above contains a space.
  EXPECT_EQ(compact.find(' '), std::string::npos);
  // DNSNames was left unset and is written as null here, whereas the unset lists of the inventory
  // below are written as [].
  EXPECT_NE(compact.find(R"("dns_names":null,"ip_addresses":["192.0.2.7"])"), std::string::npos);
  EXPECT_EQ(compact.find("\"token\""), std::string::npos) << "empty token is omitted";

  std::string indented = toJson(a, true);
  // The 26 characters are the opening brace, the whole version line and the first space of the
  // next line's indent.
  EXPECT_EQ(indented.substr(0, 26), "{\n  \"version\": \"0.38.7\",\n ");
  EXPECT_NE(indented.find("    \"dns_names\": null,\n    \"ip_addresses\": [\n      \"192.0.2.7\"\n    ],"),
            std::string::npos)
      << indented;
  EXPECT_EQ(indented.back(), '}');

  inventory inv;
  EXPECT_EQ(toJson(inv),
            R"({"agent_version":"","hostname":"","public_ip":"","public_ip_source":"","certificate_sha256":"","addresses":[],"observed_at":"","services":[]})");

  // Fields left unset are missing from the output and fields set to 0 are written, so whether a
  // number is present is kept apart from its value.
  containerState zero;
  zero.RestartCount = 0;
  zero.CPUPercent = 0.0;
  EXPECT_EQ(toJson(zero), R"({"restart_count":0,"cpu_percent":0})") << "present numbers are written when 0";
  // Containers with nothing in them close on the same line, without a line break or indent between
  // the brackets, even in indented mode.
  jsonWriter empty(true);
  empty.beginObject();
  empty.key("a");
  empty.beginArray();
  empty.endArray();
  empty.key("b");
  empty.beginObject();
  empty.endObject();
  empty.endObject();
  EXPECT_EQ(empty.text(), "{\n  \"a\": [],\n  \"b\": {}\n}");
}

// A service written in steps: the head up to its labels, one label a step, then the rest; the
// steps together are the whole service, and a service without labels takes one step.
TEST(JsonWriter, ServiceInSteps) {
  service s;
  s.Key = "container:web:80/tcp";
  s.Origin = serviceOrigin{"web", "0123456789ab", "web", "nginx"};
  s.PrivatePort = 80;
  s.Protocol = "tcp";
  s.Bindings = {binding{"0.0.0.0", 8080}};
  containerState running;
  running.State = "running";
  s.Container = running;
  const std::string head =
      R"({"key":"container:web:80/tcp","technical_name":"web","container_id":"0123456789ab","container_name":"web",)"
      R"("image":"nginx","private_port":80,"protocol":"tcp","bindings":[{"bind_ip":"0.0.0.0","public_port":8080}])";
  const std::string tail = R"("container":{"state":"running"}})";
  struct {
    std::map<std::string, std::string> labels;
    std::vector<std::string> steps;
  } cases[] = {
      {{}, {head + "," + tail}},
      {{{"tidewharf.a", "<"}}, {head + R"(,"labels":{)", R"("tidewharf.a":"\u003c"},)" + tail}},
      {{{"tidewharf.a", "1"}, {"tidewharf.b", "2"}},
       {head + R"(,"labels":{)", R"("tidewharf.a":"1")", R"(,"tidewharf.b":"2"},)" + tail}},
  };
  for (const auto& c : cases) {
    s.Labels = labelSet(c.labels);
    jsonWriter w;
    std::vector<std::string> got;
    // One writer serves all the steps: take() hands over only what was written since the last
    // call, yet the writer still knows where it is in the object. With two labels, step 0 gives
    // the head, step 1 the first label, and step 2 begins with the comma before the second label,
    // adds the tail and returns false.
    for (std::size_t step = 0;; ++step) {
      // The bound turns a step function that goes on reporting more into a failure instead of an
      // endless loop.
      ASSERT_LT(step, 10u);
      bool more = writeServiceStep(w, s, step);
      got.push_back(w.take());
      if (!more) break;
    }
    EXPECT_EQ(got, c.steps);
    std::string whole;
    for (const auto& part : got) whole += part;
    EXPECT_EQ(toJson(s), whole);
  }
}

// A key made of a shared prefix and a port reads, compares and orders as its whole text does.
TEST(KeyText, MadeFromAPortAsItsText) {
  auto prefix = [](const char* p) { return std::make_shared<const std::string>(p); };
  // The keys are picked so that comparing prefix and port separately would give wrong answers. As
  // numbers 80 comes before 443, but as text "443/tcp" comes before "80/tcp". The prefix
  // "container:we" with port 0 has to be compared with the longer "container:web:" across the
  // point where its digits begin.
  std::vector<keyText> keys = {
      keyText(prefix("container:web:"), 80),   keyText(prefix("container:web:"), 443),
      keyText(prefix("container:web:"), 8080), keyText(prefix("container:web-2:"), 80),
      keyText(prefix("container:we"), 0),      keyText("container:web:80/tcp"),
      keyText("container:web:80/tcpx"),        keyText(prefix(""), 65535),
      keyText(),
  };
  EXPECT_EQ(keys[0].str(), "container:web:80/tcp");
  EXPECT_EQ(keys[4].str(), "container:we0/tcp");
  EXPECT_EQ(keys[7].str(), "65535/tcp");
  EXPECT_EQ(keys[0], keys[5]);
  // The pairs include each key with itself and both orders of two keys, so equality and the
  // reversed comparison are covered too.
  for (const auto& a : keys)
    for (const auto& b : keys) {
      EXPECT_EQ(a <=> b, a.str() <=> b.str()) << a << " against " << b;
      EXPECT_EQ(a == b, a.str() == b.str()) << a << " against " << b;
    }
}

TEST(JsonReader, LenientRecords) {
  dockerContainer c;
  // One input covers several liberties: names match whatever their case, a null map reads as
  // empty, the unknown member "Extra" is skipped, and text after the first complete value is
  // ignored.
  ASSERT_TRUE(decodeJson(R"({"id":"abc","NAMES":["/web"],"Labels":null,"Ports":[{"ip":"0.0.0.0","PublicPort":8080,"Type":"tcp"}],"Extra":{"x":[1,2]}} trailing)", c));
  EXPECT_EQ(c.ID, "abc");
  ASSERT_EQ(c.Names.size(), 1u);
  EXPECT_TRUE(c.Labels.empty());
  ASSERT_EQ(c.Ports.size(), 1u);
  EXPECT_EQ(c.Ports[0].PublicPort, 8080);

  // Exact match wins over a folded one; several folded matches: the last wins.
  dockerPort p;
  ASSERT_TRUE(decodeJson(R"({"type":"a","Type":"b","TYPE":"c"})", p));
  EXPECT_EQ(p.Type, "c");

  // A missing Health and a null one both leave the field unset, while an object sets it even if
  // its Status is empty.
  containerInspect absent, nulled, present;
  ASSERT_TRUE(decodeJson(R"({"State":{"Status":"running"}})", absent));
  ASSERT_TRUE(decodeJson(R"({"State":{"Health":null}})", nulled));
  ASSERT_TRUE(decodeJson(R"({"State":{"Health":{"Status":""}}})", present));
  EXPECT_FALSE(absent.State.Health);
  EXPECT_FALSE(nulled.State.Health);
  EXPECT_TRUE(present.State.Health);

  // The list starts with one element to show that null empties the target rather than leaving it
  // as it was.
  std::vector<dockerContainer> list{dockerContainer{}};
  ASSERT_TRUE(decodeJson("null", list));
  EXPECT_TRUE(list.empty());
}

TEST(JsonReader, Errors) {
  dockerPort p;
  // The rows are a negative port, one above 65535, a fraction, a string where a number belongs, a
  // number where a string belongs, an array in place of an object, an unclosed object, empty input
  // and a literal cut short.
  for (const char* bad : {R"({"PublicPort":-1})", R"({"PublicPort":70000})", R"({"PublicPort":1.5})",
                          R"({"PublicPort":"80"})", R"({"IP":5})", "[1]", R"({"IP":"x")", "", "nul"}) {
    dockerPort q;
    EXPECT_FALSE(decodeJson(bad, q)) << bad;
  }
  engineInfo info;
  // This is 2^64 - 1, the largest unsigned 64-bit number. It must come through exactly, without a
  // detour through a double, and one more must be refused rather than wrapped to 0.
  ASSERT_TRUE(decodeJson(R"({"Containers":18446744073709551615})", info));
  EXPECT_EQ(info.Containers, 18446744073709551615ull);
  EXPECT_FALSE(decodeJson(R"({"Containers":18446744073709551616})", info));

  // A value that does not end within the limit is truncated.
  auto r = parseFirstValue(R"({"a":"0123456789"})", 10);
  // The text has 18 characters, and the limit of 10 ends it after "0123", inside the string.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unexpected EOF");
  // The first object ends at character 7, so the limit of 8 does not hurt it and the unfinished
  // second object plays no part.
  EXPECT_TRUE(parseFirstValue(R"({"a":1} {"b":)", 8));
  EXPECT_TRUE(parseFirstValue("17", 2)) << "a number at the end of the input completes at finish";
}

TEST(JsonReader, FirstValueInGivenMemory) {
  // Fed in pieces into an arena: the same value as with the default memory, built in the arena.
  const std::string text = R"([{"Id":"abc","Names":["/web"],"Ports":[{"PrivatePort":80,"Type":"tcp"}],"Labels":{"k":"v"}},7] tail)";
  // The arena gives memory back only when it is destroyed, so it is declared before the parser and
  // the value that use it and outlives both.
  boost::json::monotonic_resource arena;
  firstValueParser p(text.size(), &arena);
  bool done = false;
  // Pieces of five bytes cut through tokens: the first is [{"Id, which stops inside a member name.
  // The loop ends once feed reports the value complete, which happens before the trailing text is
  // used up.
  for (std::size_t i = 0; i < text.size() && !done; i += 5) {
    auto fed = p.feed(std::string_view(text).substr(i, 5));
    ASSERT_TRUE(fed) << fed.error().message;
    done = *fed;
  }
  ASSERT_TRUE(done);
  auto v = p.finish();
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->storage().get(), &arena);
  EXPECT_EQ(*v, *parseFirstValue(text));
  std::vector<dockerContainer> list;
  // Only element 0 is converted, since element 1 is the bare number 7 and no container record.
  ASSERT_TRUE(readJson(v->as_array()[0], list.emplace_back()));
  EXPECT_EQ(list[0].Ports.at(0).PrivatePort, 80);
  EXPECT_EQ(list[0].Labels.at("k"), "v");
}

TEST(Text, AsciiCase) {
  // Only ASCII letters change case; other bytes, UTF-8 included, are compared as they are.
  struct {
    std::string_view a, b;
    std::string_view lowerA;
    bool fold;
  } cases[] = {
      {"Content-Length", "content-length", "content-length", true},
      {"AUTO", "auto", "auto", true},
      {"", "", "", true},
      {"chunked", "chunke", "chunked", false},
      {"[\\]^_`", "[\\]^_`", "[\\]^_`", true},  // the bytes between 'Z' and 'a' are no letters
      {"@", "`", "@", false},                     // 'A'-1 and 'a'-1 differ
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", "\xC3\x89t\xC3\x89", false},  // \u00c9 is not lowered
      {"PodMan", "podman", "podman", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asciiLower(c.a), c.lowerA) << c.a;
    EXPECT_EQ(equalFold(c.a, c.b), c.fold) << c.a << " " << c.b;
    EXPECT_EQ(equalFold(c.b, c.a), c.fold) << c.b << " " << c.a;
  }
}

TEST(Text, HexValue) {
  const std::string_view digits = "0123456789abcdefABCDEF";
  const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (std::size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(hexValue(digits[i]), values[i]) << digits[i];
  // The characters include the direct neighbours of the three ranges, such as '/' before '0', ':'
  // after '9' and 'G' after 'F'. The length 11 is given because the text contains a NUL, and
  // failures print the number because some of the bytes cannot be shown.
  for (char c : std::string_view("/:@G`gxX \0\xFF", 11)) EXPECT_EQ(hexValue(c), -1) << int(c);
}

TEST(Text, HexAndPercentEncoding) {
  const unsigned char bytes[] = {0x00, 0x09, 0x9f, 0xa0, 0xff};
  EXPECT_EQ(hexEncode(bytes), "00099fa0ff");
  EXPECT_EQ(hexEncode({}), "");
  auto letters = [](unsigned char c) { return c >= 'a' && c <= 'z'; };
  // The predicate names the bytes that stay. Each other byte becomes a percent sign and two
  // uppercase digits, so the two bytes of one accented letter give two escapes, and '%' itself
  // turns into %25.
  EXPECT_EQ(percentEscape("ab c/\xC3\xA9%", letters), "ab%20c%2F%C3%A9%25");
  EXPECT_EQ(percentEscape("", letters), "");
}

TEST(Text, Utf8Decoding) {
  // The first sequence of each text: its code point and length, 0 when it is not valid.
  struct {
    std::string_view text;
    char32_t rune;
    std::size_t length;
  } cases[] = {
      {"A\xFF", 'A', 1},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x90\xB3", 0x1F433, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},
      {"", 0, 0},
      {"\x80", 0, 0},               // continuation byte first
      {"\xC0\xAF", 0, 0},           // overlong
      {"\xE0\x80\xAF", 0, 0},       // overlong
      {"\xED\xA0\x80", 0, 0},       // surrogate
      {"\xF4\x90\x80\x80", 0, 0},   // beyond U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},   // no such lead byte
      {"\xE2\x82", 0, 0},           // cut short
      {"\xE2(\xAC", 0, 0},          // not a continuation
  };
  for (const auto& c : cases) {
    auto [rune, length] = decodeRune(c.text);
    EXPECT_EQ(length, c.length) << testing::PrintToString(std::string(c.text));
    if (c.length > 0) {
      EXPECT_EQ(rune, c.rune);
      // Encoding the code point again has to give back the very bytes it was decoded from.
      std::string encoded;
      appendRune(encoded, rune);
      EXPECT_EQ(encoded, c.text.substr(0, length));
    }
    // A text of one sequence is valid exactly when that sequence decodes.
    std::string_view whole = c.text.substr(0, c.length > 0 ? c.length : c.text.size());
    // For "A\xFF" only the "A" is checked, as the decoded length is 1, while a text that failed to
    // decode is checked in full. Empty text has length 0 but still counts as valid.
    EXPECT_EQ(validUtf8(whole), c.length > 0 || whole.empty()) << testing::PrintToString(std::string(whole));
  }
  EXPECT_TRUE(validUtf8("caf\xC3\xA9 \xE2\x82\xAC"));
  EXPECT_FALSE(validUtf8("caf\xC3\xA9 \xE2\x82"));
}

// What reaches a terminal or a log line: no byte of a control sequence gets through.
TEST(Text, UnixNanos) {
  constexpr std::int64_t s = 1'000'000'000;
  // Offsets are taken off to reach UTC: 00:19:14 at +01:00 is 23:19:14 on the day before. A tenth
  // fraction digit is dropped, not rounded. The row ending in 854775807 is the last nanosecond a
  // signed 64-bit count can hold, so one more gives no value, as do dates too far away on either
  // side and days that do not exist.
  struct Case { const char* text; std::optional<std::int64_t> want; } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-15T23:19:14.499181376Z", 1'797'376'754 * s + 499'181'376},
      {"2026-12-15T23:19:14.5Z", 1'797'376'754 * s + 500'000'000},
      {"2026-12-16T00:19:14+01:00", 1'797'376'754 * s},
      {"2026-12-15T22:49:14-00:30", 1'797'376'754 * s},
      {"2024-02-29T00:00:00Z", 1'709'164'800 * s},
      {"2026-12-15T23:19:14.1234567891Z", 1'797'376'754 * s + 123'456'789},
      {"2262-04-11T23:47:16.854775807Z", std::numeric_limits<std::int64_t>::max()},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-12-15 23:19:14Z", std::nullopt},
      {"2026-12-15T23:19:14", std::nullopt},
      {"2026-12-15T23:19:14.Z", std::nullopt},
      {"2026-12-15T24:00:00Z", std::nullopt},
      {"2026-12-15T23:19:14Zx", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unixNanos(c.text), c.want) << c.text;
}

TEST(Text, TerminalTextMakesControlsVisible) {
  struct Case { std::string in, want; } cases[] = {
      {"plain CN=a\\,b", "plain CN=a\\,b"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {std::string("nul\0tab\tnl\ncr\r", 14), "nul\\x00tab\\x09nl\\x0acr\\x0d"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b" "2J", "csi\\u009b2J"},           // U+009B, the C1 CSI
      {"c1 ends\xc2\x9f|\xc2\xa0", "c1 ends\\u009f|\xc2\xa0"},  // U+00A0 is printable
      {"raw\x9b" "2J", "raw\\x9b2J"},                   // not UTF-8: the byte
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"cut\xc3", "cut\\xc3"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(terminalText(c.in), c.want) << c.in;
}

TEST(JsonReader, InvalidUtf8ReadAsReplacementCharacters) {
  // Each byte that begins no valid sequence is one U+FFFD; valid sequences stay as they are.
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"web", "web"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x90\xB3", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x90\xB3"},
      {"a\xFF" "b", "a" + fffd + "b"},
      {"\xE2\x82", fffd + fffd},                       // cut short
      {"\xC0\xAF", fffd + fffd},                       // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},            // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd}, // beyond U+10FFFF
      {"\x80x\xC3", fffd + "x" + fffd},
  };
  for (const auto& [raw, stored] : cases) {
    EXPECT_EQ(replaceInvalidUtf8(raw), stored);
    // The raw bytes go into an array element, plain fields, a map key and a map value, so each of
    // these ways of reading a string is checked. They can be pasted in unescaped because no case
    // contains a quote, a backslash or a control character.
    std::string text = "{\"Names\":[\"/" + raw + "\"],\"Image\":\"" + raw + "\",\"Status\":\"" + raw +
                       "\",\"Labels\":{\"tidewharf." + raw + "\":\"" + raw + "\"}}";
    dockerContainer c;
    auto r = decodeJson(text, c);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(c.Names.at(0), "/" + stored);
    EXPECT_EQ(c.Image, stored);
    EXPECT_EQ(c.Status, stored);
    EXPECT_EQ(c.Labels, (std::map<std::string, std::string>{{"tidewharf." + stored, stored}}));
  }

  // Fed a byte at a time, the sequences split across pieces read the same.
  const std::string text = "[\"\xE2\x82\xAC\xFF\xE2\x82\"]";
  firstValueParser p(text.size());
  for (char ch : text) ASSERT_TRUE(p.feed(std::string_view(&ch, 1)));
  auto v = p.finish();
  ASSERT_TRUE(v) << v.error().message;
  std::vector<std::string> list;
  ASSERT_TRUE(readJson(*v, list));
  // The euro sign survives being split over three feeds. The byte FF gives one replacement, and
  // the E2 82 cut off by the closing quote gives two, which makes three.
  EXPECT_EQ(list, (std::vector<std::string>{"\xE2\x82\xAC" + fffd + fffd + fffd}));

  // Names that differ only in their bad bytes are one name once read: the last wins.
  std::map<std::string, std::string> labels;
  ASSERT_TRUE(decodeJson("{\"k\xFE\":\"1\",\"k\xFF\":\"2\"}", labels));
  EXPECT_EQ(labels, (std::map<std::string, std::string>{{"k" + fffd, "2"}}));
  // Control characters and broken syntax are still refused.
  EXPECT_FALSE(decodeJson("[\"a\x01\"]", list));
  // The closing quote is missing here, so the input ends inside the string.
  EXPECT_FALSE(decodeJson("[\"a\xFF]", list));
}

// The directory name holds the process id and the test name, so tests running at the same time in
// separate processes do not share files.
class AtomicWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tw-aw-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    // A test may have taken away write permission on the directory, and without it the entries
    // inside could not be deleted.
    fs::permissions(dir, fs::perms::owner_all);
    fs::remove_all(dir);
  }
  // The search goes into subdirectories because the temporary file is made beside its target,
  // which may lie deeper. The prefix must stay the one atomicWrite uses, or the count would be 0
  // whatever is left behind.
  int tempFiles() const {
    int n = 0;
    for (auto& e : fs::recursive_directory_iterator(dir))
      if (e.path().filename().string().starts_with(".tidewharf-agent-")) ++n;
    return n;
  }
  fs::path dir;
};

TEST_F(AtomicWriteTest, WritesModeAndCreatesDirectories) {
  std::string path = (dir / "a" / "b" / "file").string();
  ::umask(022);
  ASSERT_TRUE(atomicWrite(path, "hello", 0600));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  // Missing parent directories get mode 0750. The umask was fixed at 022, which removes no bit
  // from it, whereas an inherited 077 could have left 0700.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // Writing over an existing file gives it the newly requested mode instead of keeping 0600.
  ASSERT_TRUE(atomicWrite(path, "second", 0644));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(*readFile(path), "second");
  EXPECT_EQ(tempFiles(), 0);
}

TEST_F(AtomicWriteTest, FailuresLeaveNoTemporaryFile) {
  // rename onto a non-empty directory fails after the temporary file was written
  fs::create_directories(dir / "target" / "inner");
  auto r = atomicWrite((dir / "target").string(), "x", 0600);
  ASSERT_FALSE(r);
  // The prefix of the message tells which step failed: "rename " here means that the content had
  // already been written, and "mkdir " below that no file was begun.
  EXPECT_TRUE(r.error().message.starts_with("rename ")) << r.error().message;
  EXPECT_EQ(tempFiles(), 0);

  // a regular file where a directory is needed
  std::ofstream(dir / "plain") << "x";
  r = atomicWrite((dir / "plain" / "f").string(), "x", 0600);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("mkdir ")) << r.error().message;

  if (::geteuid() != 0) {  // root ignores directory permissions
    // Without write permission no temporary file can be created in the directory. Read and search
    // permission stay, so tempFiles() can still list it afterwards.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    r = atomicWrite((dir / "f").string(), "x", 0600);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error().kind, errorKind::permission);
  }
  EXPECT_EQ(tempFiles(), 0);
}

// With an owner, the file is the owner's before it takes its name: a link that someone puts
// at the name meanwhile is replaced by the rename, and its target keeps its owner.
TEST_F(AtomicWriteTest, OwnerIsSetThroughTheDescriptor) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string path = (dir / "owned").string();
  std::string victim = (dir / "victim").string();
  std::ofstream(victim) << "root's";
  fs::create_symlink(victim, path);
  // The two ids differ so that a swap of user and group would show.
  ASSERT_TRUE(atomicWrite(path, "data", 0640, fileOwner{65534, 65533}));
  struct stat st {};
  // lstat looks at the name itself: a link still in place would show as a link, where stat would
  // report on its target.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65533u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(tempFiles(), 0);
}

// Not root: giving the file away fails, and nothing is left behind.
TEST_F(AtomicWriteTest, RefusedOwnerLeavesNothing) {
  // Dropping root cannot be undone, so it happens in a child process. The child leaves through
  // _exit, which keeps it from running the rest of the test program, and its exit code tells the
  // outcome: 3 for failed preparation, 4 for a wrong result or message, 5 for a file left at the
  // final name, 0 for success.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The order matters: the directory is handed over while still root, so that the new user can
    // create files in it, and the group is changed before the user, because after giving up user 0
    // the process may no longer change its group.
    if (::geteuid() == 0 && (::chown(dir.c_str(), 65534, 65534) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                             ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(3);
    auto r = atomicWrite((dir / "f").string(), "x", 0600, fileOwner{0, 0});
    // The message has to name the temporary file, which shows that the owner was set before the
    // rename.
    if (r || !r.error().message.starts_with("chown " + dir.string() + "/.tidewharf-agent-")) ::_exit(4);
    ::_exit(fs::exists(dir / "f") ? 5 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(tempFiles(), 0);
}

// readFile never blocks in the open and reads only regular files; links are followed unless
// refused; the limit holds.
TEST_F(AtomicWriteTest, ReadFileRegularOnly) {
  ::alarm(20);  // a hang ends the program instead of waiting for the suite's time limit
  std::string file = (dir / "file").string(), fifo = (dir / "fifo").string(), link = (dir / "link").string();
  std::ofstream(file) << "12345";
  // Nobody opens this fifo for writing, so an ordinary blocking open for reading would wait
  // without end.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(file, link);
  struct {
    std::string path;
    // The limit is inclusive: the five bytes of the file pass with 5 and fail with 4.
    std::size_t limit;
    linkPolicy links;
    std::string want;  // content, or the error text after "!"
  } cases[] = {
      {file, 5, linkPolicy::refuse, "12345"},
      {file, 4, linkPolicy::follow, "!" + file + ": file too large"},
      {link, 5, linkPolicy::follow, "12345"},
      {link, 5, linkPolicy::refuse, "!open " + link + ": symbolic link not followed"},
      {fifo, 5, linkPolicy::follow, "!open " + fifo + ": not a regular file"},
      {"/dev/zero", 5, linkPolicy::follow, "!open /dev/zero: not a regular file"},
      {dir.string(), 5, linkPolicy::follow, "!open " + dir.string() + ": not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = readFile(c.path, c.limit, c.links);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message, c.want.substr(1));
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, c.want);
    }
  }
  auto missing = readFile((dir / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, errorKind::notFound);
  ::alarm(0);
}

TEST(UniqueFd, ClosesOnceWhoeverHoldsIt) {
  // F_GETFD fails on a number that is not open. The kernel hands out the lowest free number, so
  // the check only means something before another descriptor is opened and takes the number over.
  auto open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int pipes[2];
  ASSERT_EQ(::pipe2(pipes, O_CLOEXEC), 0);
  uniqueFd keep(pipes[1]);
  {
    // Ownership passes from first to moved to assigned. All three are destroyed at the end of the
    // block, but only assigned still holds the descriptor and closes it.
    uniqueFd first(pipes[0]);
    uniqueFd moved(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(moved.get(), pipes[0]);
    uniqueFd assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(open(pipes[0]));
  }
  EXPECT_FALSE(open(pipes[0]));  // closed by the last holder only
  int again = ::dup(pipes[1]);
  ASSERT_GE(again, 0);
  uniqueFd second(again);
  // The duplicate is made before the assignment closes the old descriptor, so both are open for a
  // moment and must have different numbers.
  second = uniqueFd(::dup(pipes[1]));  // assignment closes what was held
  EXPECT_NE(second.get(), again);
  EXPECT_FALSE(open(again));
  // release() gives up the descriptor without closing it, so the test has to close it itself.
  int raw = second.release();
  EXPECT_FALSE(second);
  EXPECT_TRUE(open(raw));
  ::close(raw);
  EXPECT_EQ(keep.close(), 0);
  EXPECT_FALSE(open(pipes[1]));
  EXPECT_EQ(keep.close(), -1);  // nothing held any more
}

TEST(Paths, CleanAndDirectory) {
  // The directory is what stands before the last slash, cleaned. A trailing slash therefore makes
  // the whole path the directory, as with "//a//b/../c/", and a name without a slash gives ".". A
  // leading ".." stays, as nothing before it can cancel it.
  struct Case { const char* in; const char* clean; const char* dir; } cases[] = {
      {"/var/lib/x/agent.key", "/var/lib/x/agent.key", "/var/lib/x"},
      {"agent.key", "agent.key", "."},
      {"//a//b/../c/", "/a/c", "/a/c"},
      {"/agent.key", "/agent.key", "/"},
      {"a/./b", "a/b", "a"},
      {"../x", "../x", ".."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(directoryOf(c.in), c.dir) << c.in;
  }
}

TEST(Context, CancelDeadlineAndSignal) {
  asio::io_context io;
  auto root = context::background();
  auto child = root.withCancel();
  // The hour cannot run out during the test, so only the cancel of root, passed down through
  // child, can end this context.
  auto grandchild = child.withTimeout(std::chrono::hours(1));
  EXPECT_FALSE(grandchild.done());
  root.cancel();
  EXPECT_TRUE(grandchild.done());
  EXPECT_EQ(grandchild.err().message, "context canceled");

  auto timed = context::background().withTimeout(std::chrono::milliseconds(20));
  broadcast never, fired;
  // Each flag starts as the opposite of its expected result, so a coroutine that did not run would
  // make the checks fail.
  bool waitedFired = false, waitedNever = true, slept = true;
  auto strand = asio::make_strand(io);
  asio::co_spawn(strand, [&]() -> awaitable<void> {
    // The wait ends false after about 20 ms, when the context runs out. The sleep then gets a
    // context that is already over and returns false without its five seconds, and the last wait
    // ends true when the other coroutine fires at about 50 ms.
    waitedNever = co_await waitFor(never, timed);
    slept = co_await sleepFor(std::chrono::seconds(5), timed);
    waitedFired = co_await waitFor(fired, context::background());
  }, asio::detached);
  asio::co_spawn(strand, [&]() -> awaitable<void> {
    co_await sleepFor(std::chrono::milliseconds(50), context::background());
    fired.fire();
  }, asio::detached);
  auto start = steadyClock::now();
  // run() returns once both coroutines have finished, so the flags they hold by reference are
  // settled before they are read.
  io.run();
  EXPECT_FALSE(waitedNever);
  EXPECT_FALSE(slept);
  EXPECT_TRUE(waitedFired);
  EXPECT_EQ(timed.err().message, "context deadline exceeded");
  // Three seconds is far above the expected 50 ms but below the five-second sleep, so a sleep that
  // ignored its context would be noticed.
  EXPECT_LT(steadyClock::now() - start, std::chrono::seconds(3));
}
