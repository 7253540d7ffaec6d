// The environment file, the settings lookup and the token.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "credentials.hpp"
#include "temp_dir.hpp"

using namespace tidewharf;
using tidewharf::testing::tempDir;
namespace fs = std::filesystem;

namespace {

// The stream is a temporary, so it is flushed and closed at the end of its statement, before chmod
// runs. Setting the mode by chmod makes it exact whatever the umask, and sets it again when a test
// rewrites an existing path.
void writeBytes(const std::string& path, std::string_view bytes, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
}

// Iterates over the raw stream buffer, so blanks, CR bytes and final newlines survive and files
// can be compared byte for byte. A path that cannot be opened reads as an empty string.
std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Follows a symbolic link and reports the target's mode. The mask drops the file type bits,
// leaving a value comparable with 0600u; st starts zeroed, so a failed stat gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// regex_match must cover the whole string, so a 65th digit, an upper-case digit or a trailing
// newline fails. This is the shape of a generated token, which is stricter than what validToken
// accepts.
bool tokenShape(const std::string& t) { return std::regex_match(t, std::regex("[0-9a-f]{64}")); }

const std::string tokenKeyText = "TIDEWHARF_DOCKER_AGENT_TOKEN";
// Long enough for the 24-character minimum, and its letters past f keep it from passing
// tokenShape, so it cannot be confused with a generated token.
const std::string validStored = "abcdefghijklmnopqrstuvwxyz0123456789";  // 36 bytes

}  // namespace

// In the rows with a recognised word the fallback is the opposite of the wanted value, so a parser
// that just returned the fallback would fail them. Unrecognised text such as "yes", "no" or "tRUE"
// gives back the fallback, as do empty and blank input; "no" with fallback true therefore stays
// true.
TEST(EnvBoolValue, Forms) {
  struct Case { const char* raw; bool fallback, want; } cases[] = {
      {"true", false, true},   {"  True\t", false, true}, {"1", false, true},      {"T", false, true},
      {"TRUE", false, true},   {"t", false, true},        {"false", true, false},  {" 0 ", true, false},
      {"F", true, false},      {"FALSE", true, false},    {"False", true, false},  {"f", true, false},
      {"", true, true},        {"", false, false},        {"   ", false, false},   {"yes", true, true},
      {"yes", false, false},   {"no", true, true},        {"tRUE", false, false},  {"on", true, true},
  };
  // The failure message quotes the raw text so that rows differing in blanks can be told apart.
  for (const auto& c : cases) EXPECT_EQ(envBoolValue(c.raw, c.fallback), c.want) << '"' << c.raw << '"' << c.fallback;
}

// Trimming has to work on decoded characters, not bytes: 0xA0 is a space when it follows 0xC2 as
// U+00A0 but stays when it stands alone. In the last row the leading blank goes and the cut-off
// lead byte 0xC2 is kept. Inner blanks are untouched, as in "a b".
TEST(TrimSpace, AsciiAndUnicodeSpaces) {
  struct Case { std::string in, want; } cases[] = {
      {"", ""},
      {"  a b \t\r\n", "a b"},
      {"\v\fx\f", "x"},
      {"\xc2\xa0x\xc2\xa0", "x"},                // no-break space
      {"\xe3\x80\x80x\xe2\x80\x83", "x"},        // ideographic space, em space
      {"\xc2\x85x\xe2\x80\xa8", "x"},            // next line, line separator
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},        // zero width space is not white space
      {"x\xc3\xa9", "x\xc3\xa9"},
      {"\xa0x\xa0", "\xa0x\xa0"},                // stray bytes are not spaces
      {" \xc2", "\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

// The rows fix the scanning rules: one or two dashes are accepted but not three, the last
// occurrence wins, and "--" does not end the scan. The argument after a bare flag is its path even
// if it looks like a flag, so in {"--env-file", "--env-file", "/x"} the second item is the path
// and "/x" is ignored.
TEST(RequestedEnvFile, Selection) {
  struct Case { std::vector<std::string> args; std::string want; } cases[] = {
      {{}, "/etc/tidewharf/docker-agent.env"},
      {{"-listen", ":1"}, "/etc/tidewharf/docker-agent.env"},
      {{"--env-file", "/a"}, "/a"},
      {{"-env-file", "-listen"}, "-listen"},
      {{"--env-file=/a=b"}, "/a=b"},
      {{"-env-file=/b"}, "/b"},
      {{"--env-file", "/a", "--env-file=/c"}, "/c"},
      {{"--", "x", "--env-file", "/after"}, "/after"},
      {{"--env-file", "--env-file", "/x"}, "--env-file"},  // the path is skipped, not scanned
      {{"---env-file=/x"}, "/etc/tidewharf/docker-agent.env"},
      {{"-env-file", "", "--env-file=/ok"}, "/ok"},  // only the final path must be non-empty
  };
  for (const auto& c : cases) {
    auto got = requestedEnvFile(c.args);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(*got, c.want);
  }
  // A flag with no path after it is an error even when an earlier one supplied a path, while
  // emptiness is judged on the final choice. The messages spell the flag with two dashes whichever
  // form was given.
  struct Bad { std::vector<std::string> args; std::string message; } bad[] = {
      {{"--env-file"}, "--env-file requires a path"},
      {{"--env-file=/a", "-env-file"}, "--env-file requires a path"},
      {{"--env-file="}, "--env-file cannot be empty"},
      {{"-env-file", ""}, "--env-file cannot be empty"},
  };
  for (const auto& b : bad) {
    auto got = requestedEnvFile(b.args);
    ASSERT_FALSE(got.has_value()) << ::testing::PrintToString(b.args);
    EXPECT_EQ(got.error().message, b.message);
  }
}

TEST(UnquoteDouble, Escapes) {
  struct Case { std::string in, want; } cases[] = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("a\tb")", "a\tb"},
      {R"("\a\b\f\n\r\t\v\\\"")", "\a\b\f\n\r\t\v\\\""},
      {R"("\101\060")", "A0"},
      {R"("\377")", "\xff"},
      {R"("\000")", std::string("\0", 1)},
      {R"("\x41\xff")", "A\xff"},
      {R"("\u00e9")", "\xc3\xa9"},
      {R"("\U0001F600")", "\xf0\x9f\x98\x80"},
      {R"("\u0041")", "A"},
      {"\"caf\xc3\xa9 'x' #y\"", "caf\xc3\xa9 'x' #y"},
      {"\"a\xffz\"", "a\xef\xbf\xbdz"},  // an invalid byte decodes as U+FFFD
  };
  for (const auto& c : cases) {
    auto got = unquoteDouble(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  for (const std::string& bad : std::vector<std::string>{R"(")", R"("a"b")", R"("\")", R"("\'")", R"("\q")", R"("\400")", R"("\12")", R"("\8")",
                          R"("\x4")", R"("\xg0")", R"("\u12")", R"("\uD800")", R"("\U00110000")", R"("\U0000004")",
                          std::string("\"a\nb\""), R"(x")", R"("x)"}) {
    EXPECT_FALSE(unquoteDouble(bad).has_value()) << bad;
  }
}

// Puts the line rules into one input: comments, blanks around key and value, quoting, CRLF,
// duplicates, foreign keys and a last line without a newline.
TEST(ParseEnvironment, Lines) {
  std::string content =
      "# comment TIDEWHARF_DOCKER_AGENT_HIDDEN=1\n"
      "   # indented comment\n"
      "\n"
      "export TIDEWHARF_DOCKER_AGENT_LISTEN=0.0.0.0:1234\n"
      "TIDEWHARF_DOCKER_AGENT_TLS='false'\n"
      "TIDEWHARF_DOCKER_HOSTNAME=\"a\\tb\"\n"
      "TIDEWHARF_DOCKER_ADVERTISE_IP=value # note\n"
      "export\tTIDEWHARF_DOCKER_SYSTEM_INFO=false\n"
      "TIDEWHARF_CONTAINER_SOCKET=/run/x.sock\n"
      "OTHER_PROGRAM=1\n"
      "no assignment here\n"
      "  TIDEWHARF_DOCKER_SOCKET  =  /run/docker.sock  \r\n"
      "TIDEWHARF_DOCKER_ENDPOINT_HOST=first\n"
      "TIDEWHARF_DOCKER_ENDPOINT_HOST=second\n"
      "TIDEWHARF_DOCKER_PUBLIC_IP_URL='https://x/?a=b'\n"
      "TIDEWHARF_DOCKER_AGENT_CERT_FILE=\"\n"
      "TIDEWHARF_DOCKER_AGENT_KEY_FILE=' spaced '\n"
      "tidewharf_docker_agent_token=lower\n"
      "export export TIDEWHARF_DOCKER_X=1\n"
      "TIDEWHARF_DOCKER_EMPTY=\n"
      "TIDEWHARF_DOCKER_LAST=no newline";
  auto got = parseEnvironment(content, "/f");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // What is absent matters as much as what is present. "export" followed by a tab is not taken as
  // a prefix, and one "export " is removed at most, so neither of those keys appears.
  // TIDEWHARF_CONTAINER_SOCKET and the lower-case key fall outside the accepted names. "# note"
  // stays part of its unquoted value, a lone quote is kept as text, and blanks inside single
  // quotes survive.
  std::map<std::string, std::string> want = {
      {"TIDEWHARF_DOCKER_AGENT_LISTEN", "0.0.0.0:1234"},
      {"TIDEWHARF_DOCKER_AGENT_TLS", "false"},
      {"TIDEWHARF_DOCKER_HOSTNAME", "a\tb"},
      {"TIDEWHARF_DOCKER_ADVERTISE_IP", "value # note"},
      {"TIDEWHARF_DOCKER_SOCKET", "/run/docker.sock"},
      {"TIDEWHARF_DOCKER_ENDPOINT_HOST", "second"},
      {"TIDEWHARF_DOCKER_PUBLIC_IP_URL", "https://x/?a=b"},
      {"TIDEWHARF_DOCKER_AGENT_CERT_FILE", "\""},
      {"TIDEWHARF_DOCKER_AGENT_KEY_FILE", " spaced "},
      {"TIDEWHARF_DOCKER_EMPTY", ""},
      {"TIDEWHARF_DOCKER_LAST", "no newline"},
  };
  // Comparing whole maps also catches a key that should have been skipped.
  EXPECT_EQ(*got, want);
}

// One undecodable value discards the lines already read: the first row has a good assignment
// before the bad one and still yields an error. The second row shows that the message names the
// key after "export" and the blanks have been removed.
TEST(ParseEnvironment, BadQuotedValueFailsWholeRead) {
  struct Case { std::string content, message; } cases[] = {
      {"TIDEWHARF_DOCKER_A=ok\nTIDEWHARF_DOCKER_HOSTNAME=\"a\"b\"\n",
       "invalid quoted environment value for TIDEWHARF_DOCKER_HOSTNAME: invalid syntax"},
      {"  export TIDEWHARF_DOCKER_X = \"\\q\"  \n", "invalid quoted environment value for TIDEWHARF_DOCKER_X: invalid syntax"},
  };
  for (const auto& c : cases) {
    auto got = parseEnvironment(c.content, "/f");
    ASSERT_FALSE(got.has_value()) << c.content;
    EXPECT_EQ(got.error().message, c.message);
  }
  // Keys the agent does not take are not decoded at all.
  auto other = parseEnvironment("OTHER=\"a\"b\"\n", "/f");
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->empty());
}

// A missing file counts as an empty configuration, not as an error, which lets the agent's
// settings fall through to other sources.
TEST(ReadEnvironmentFile, FilesOnDisk) {
  tempDir dir;
  auto missing = readEnvironmentFile(dir / "missing.env");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());

  // The key and "=" take 19 bytes, so the value gets 65516 and the line, without its newline, is
  // exactly 65535 bytes long. That is the longest line accepted.
  std::string longest(65535 - std::string("TIDEWHARF_DOCKER_A=").size(), 'x');
  writeBytes(dir / "limit.env", "TIDEWHARF_DOCKER_A=" + longest + "\nTIDEWHARF_DOCKER_B=2\n");
  auto limit = readEnvironmentFile(dir / "limit.env");
  ASSERT_TRUE(limit.has_value()) << limit.error().message;
  EXPECT_EQ(limit->at("TIDEWHARF_DOCKER_A"), longest);
  EXPECT_EQ(limit->at("TIDEWHARF_DOCKER_B"), "2");

  for (std::string tail : {std::string("\n"), std::string("")}) {
    std::string path = dir / "long.env";
    writeBytes(path, "TIDEWHARF_DOCKER_B=2\nTIDEWHARF_DOCKER_A=" + longest + "y" + tail);
    auto tooLong = readEnvironmentFile(path);
    ASSERT_FALSE(tooLong.has_value());
    EXPECT_EQ(tooLong.error().message, "read " + path + ": line too long");
  }

  // A line of 200000 bytes is several times the limit, so it must be refused however the file is
  // divided into reads.
  std::string huge = "TIDEWHARF_DOCKER_A=1\n" + std::string(200000, 'z');
  writeBytes(dir / "huge.env", huge);
  auto hugeRead = readEnvironmentFile(dir / "huge.env");
  ASSERT_FALSE(hugeRead.has_value());
  EXPECT_EQ(hugeRead.error().message, "read " + (dir / "huge.env") + ": line too long");

  // The message differs from provisionToken's, which refuses a directory as a non-regular file.
  auto isDir = readEnvironmentFile(dir / "");
  ASSERT_FALSE(isDir.has_value());
  EXPECT_EQ(isDir.error().message, "read " + (dir / "") + ": is a directory");

  // A FIFO or device is refused at once: a blocking open would wait for a writer for ever.
  ::alarm(20);
  // Should an open block after all, the alarm set above ends the process after 20 seconds;
  // alarm(0) after the loop disarms it.
  ASSERT_EQ(::mkfifo((dir / "fifo.env").c_str(), 0600), 0);
  for (std::string path : {dir / "fifo.env", std::string("/dev/null")}) {
    auto refused = readEnvironmentFile(path);
    ASSERT_FALSE(refused.has_value()) << path;
    EXPECT_EQ(refused.error().message, "refusing non-regular environment file " + path);
    // Rotation is requested here to show that it does not override the file type check.
    auto token = provisionToken(path, true);
    ASSERT_FALSE(token.has_value()) << path;
    EXPECT_EQ(token.error().message, "refusing non-regular environment file " + path);
  }
  ::alarm(0);

  // Reading follows a symbolic link.
  writeBytes(dir / "target.env", "TIDEWHARF_DOCKER_AGENT_LISTEN=:1\r\n");
  // provisionToken, in contrast, refuses a link. The target also ends its line with CRLF, and the
  // CR must not end up in the value.
  fs::create_symlink(dir / "target.env", dir / "link.env");
  auto linked = readEnvironmentFile(dir / "link.env");
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(linked->at("TIDEWHARF_DOCKER_AGENT_LISTEN"), ":1");

  // Many lines across read chunks.
  std::string many;
  // The file comes to 142780 bytes, more than twice the longest line allowed, so this also shows
  // that the limit is per line and not per file.
  for (int i = 0; i < 5000; ++i) many += "TIDEWHARF_DOCKER_K" + std::to_string(i) + "=v" + std::to_string(i) + "\n";
  writeBytes(dir / "many.env", many);
  auto manyRead = readEnvironmentFile(dir / "many.env");
  ASSERT_TRUE(manyRead.has_value());
  EXPECT_EQ(manyRead->size(), 5000u);
  EXPECT_EQ(manyRead->at("TIDEWHARF_DOCKER_K4321"), "v4321");
}

// Lookup order is environment, then file, then fallback. A variable set to the empty string counts
// as set and hides the file's value. Values from the environment and the file are trimmed, even
// blanks that quoting preserved in the file, but the fallback is returned as it was passed.
TEST(Settings, Precedence) {
  std::map<std::string, std::string> env = {{"SET_EMPTY", ""}, {"SET_PADDED", "  env value \t"}, {"BOTH", "env"}};
  // The lambda stands in for the process environment and refers to env, which is declared first
  // and so outlives the settings object. Returning nullopt means unset; an empty string means set.
  settings s({{"BOTH", "file"}, {"SET_EMPTY", "file"}, {"FILE_ONLY", "  quoted blanks  "}},
             [&](const std::string& name) -> std::optional<std::string> {
               if (auto it = env.find(name); it != env.end()) return it->second;
               return std::nullopt;
             });
  EXPECT_EQ(s.lookup("SET_EMPTY", "fallback"), "");
  EXPECT_EQ(s.lookup("SET_PADDED", "fallback"), "env value");
  EXPECT_EQ(s.lookup("BOTH", "fallback"), "env");
  EXPECT_EQ(s.lookup("FILE_ONLY", "fallback"), "quoted blanks");
  EXPECT_EQ(s.lookup("NOWHERE", "  fallback kept  "), "  fallback kept  ");
}

TEST(Settings, ProcessEnvironmentTellsUnsetFromEmpty) {
  ::setenv("TW_CREDENTIALS_TEST_EMPTY", "", 1);
  ::unsetenv("TW_CREDENTIALS_TEST_UNSET");
  EXPECT_EQ(settings::processEnvironment("TW_CREDENTIALS_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(settings::processEnvironment("TW_CREDENTIALS_TEST_UNSET"), std::nullopt);
  // Without a lookup function the object consults the real process environment, so the empty
  // variable set above must win over "file".
  settings s(std::map<std::string, std::string>{{"TW_CREDENTIALS_TEST_EMPTY", "file"}});
  EXPECT_EQ(s.lookup("TW_CREDENTIALS_TEST_EMPTY", "x"), "");
  ::unsetenv("TW_CREDENTIALS_TEST_EMPTY");
}

// Generated tokens must satisfy validToken as well, or provisionToken would not keep its own token
// on the next run.
TEST(Token, MakeAndValid) {
  auto a = makeToken();
  auto b = makeToken();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(tokenShape(*a)) << *a;
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(validToken(*a));

  // The length limit lies between 23 and 24 characters. The placeholder test is case-sensitive and
  // looks at the start of the text: "replace-with-" plus 40 characters is refused although it is
  // 53 long, while a capital R or a leading x makes it an ordinary token.
  struct Case { std::string token; bool valid; } cases[] = {
      {"", false},
      {std::string(23, 'a'), false},
      {std::string(24, 'a'), true},
      {"replace-with-" + std::string(40, 'x'), false},
      {"replace-with", false},
      {"Replace-with-" + std::string(40, 'x'), true},
      {"xreplace-with-" + std::string(20, 'x'), true},
  };
  for (const auto& c : cases) EXPECT_EQ(validToken(c.token), c.valid) << c.token;
}

// A missing file and an empty one must give the same result: the template, then the token line,
// with mode 0600.
TEST(ProvisionToken, CreatesFromTemplate) {
  tempDir dir;
  const std::string templ =
      "# TideWharf Docker Agent: edit the listen address and firewall as needed.\n"
      "TIDEWHARF_DOCKER_AGENT_LISTEN=0.0.0.0:9876\n"
      "TIDEWHARF_DOCKER_AGENT_TLS=true\n";
  for (bool existsEmpty : {false, true}) {
    // Neither "missing" nor "sub" exists, so provisionToken has to create the parent directories
    // itself.
    std::string path = dir / (existsEmpty ? "empty/agent.env" : "missing/sub/agent.env");
    if (existsEmpty) {
      fs::create_directories(dir / "empty");
      writeBytes(path, "", 0644);
    }
    auto got = provisionToken(path, false);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_TRUE(got->created);
    EXPECT_TRUE(tokenShape(got->token));
    EXPECT_EQ(readBytes(path), templ + tokenKeyText + "=" + got->token + "\n");
    // The empty file started as 0644, so this also checks that writing a token tightens an
    // existing mode.
    EXPECT_EQ(modeOf(path), 0600u);
    auto reread = readEnvironmentFile(path);
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(reread->at(tokenKeyText), got->token);

    // A second run keeps the token and writes nothing.
    std::string before = readBytes(path);
    auto again = provisionToken(path, false);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->created);
    EXPECT_EQ(again->token, got->token);
    EXPECT_EQ(readBytes(path), before);
  }
}

// The stored value is in single quotes, so it has to be decoded before it is judged. Mode 0640
// must survive: permissions change when a token is written, not when one is merely found.
TEST(ProvisionToken, KeepsExistingToken) {
  tempDir dir;
  std::string path = dir / "agent.env";
  std::string content = "TIDEWHARF_DOCKER_AGENT_TOKEN='" + validStored + "'\n";
  writeBytes(path, content, 0640);
  auto got = provisionToken(path, false);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->created);
  EXPECT_EQ(got->token, validStored);
  EXPECT_EQ(readBytes(path), content);
  EXPECT_EQ(modeOf(path), 0640u);
}

TEST(ProvisionToken, RewriteKeepsOtherLinesByteForByte) {
  tempDir dir;
  std::string path = dir / "agent.env";
  std::string kept =
      "# comment\n"
      "\n"
      "   indented line\r\n"
      "OTHER_PROGRAM=1\r\n"
      "#TIDEWHARF_DOCKER_AGENT_TOKEN=commented-out-token-000000000\n"
      "TIDEWHARF_DOCKER_AGENT_TOKEN_FILE=/x\n"
      "\texport TIDEWHARF_DOCKER_AGENT_LISTEN=:1\n";
  // Three lines assign the token, in plain, exported and empty form, and all three must go. The
  // commented-out one and the _FILE key resemble them and must stay, as must CR bytes and
  // indentation.
  std::string content =
      "# comment\n"
      "\n"
      "TIDEWHARF_DOCKER_AGENT_TOKEN=" + validStored + "\n"
      "   indented line\r\n"
      "OTHER_PROGRAM=1\r\n"
      "#TIDEWHARF_DOCKER_AGENT_TOKEN=commented-out-token-000000000\n"
      "  export   TIDEWHARF_DOCKER_AGENT_TOKEN = old-two-000000000000000000 \r\n"
      "TIDEWHARF_DOCKER_AGENT_TOKEN_FILE=/x\n"
      "\texport TIDEWHARF_DOCKER_AGENT_LISTEN=:1\n"
      "TIDEWHARF_DOCKER_AGENT_TOKEN=\n"
      "\n\n\n";
  writeBytes(path, content, 0644);
  auto got = provisionToken(path, true);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_TRUE(got->created);
  EXPECT_NE(got->token, validStored);
  // Blank lines at the end are dropped before the new token line is added, but the blank line near
  // the top remains. The token moves to the end wherever it stood before.
  EXPECT_EQ(readBytes(path), kept + tokenKeyText + "=" + got->token + "\n");
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(ProvisionToken, PlaceholderAndShortTokens) {
  tempDir dir;
  std::string path = dir / "agent.env";

  // This value has 14 characters and would also fail the length check, so the placeholder test
  // must come first: a placeholder is replaced, a short token is reported.
  writeBytes(path, "TIDEWHARF_DOCKER_AGENT_TOKEN=replace-with-x\n");
  auto placeholder = provisionToken(path, false);
  ASSERT_TRUE(placeholder.has_value());
  EXPECT_TRUE(placeholder->created);
  // Removing the token line leaves nothing, yet the template is not added; that is for a file that
  // was missing or empty at the start.
  EXPECT_EQ(readBytes(path), tokenKeyText + "=" + placeholder->token + "\n");

  // 20 characters is below the minimum of 24. A short token may be one that clients already use,
  // so without rotation it is an error and the file and its mode stay as they were.
  std::string shortContent = "A=1\nTIDEWHARF_DOCKER_AGENT_TOKEN=" + std::string(20, 'k') + "\n";
  writeBytes(path, shortContent, 0644);
  auto shortToken = provisionToken(path, false);
  ASSERT_FALSE(shortToken.has_value());
  EXPECT_EQ(shortToken.error().message, "configured Bearer token is shorter than 24 characters; use rotate-token");
  EXPECT_EQ(readBytes(path), shortContent);
  EXPECT_EQ(modeOf(path), 0644u);

  auto rotated = provisionToken(path, true);
  ASSERT_TRUE(rotated.has_value());
  EXPECT_EQ(readBytes(path), "A=1\n" + tokenKeyText + "=" + rotated->token + "\n");
  EXPECT_EQ(modeOf(path), 0600u);
}

// Groups the inputs that provisionToken must refuse with or without rotation, then checks that
// none of them was changed.
TEST(ProvisionToken, RefusalsLeaveTheFileUnchanged) {
  tempDir dir;
  std::string target = dir / "target.env";
  std::string targetContent = "TIDEWHARF_DOCKER_AGENT_TOKEN=" + validStored + "\n";
  writeBytes(target, targetContent, 0644);

  std::string link = dir / "link.env";
  fs::create_symlink(target, link);
  std::string sub = dir / "dir.env";
  fs::create_directory(sub);
  std::string fifo = dir / "fifo.env";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string big = dir / "big.env";
  // 1048577 bytes, one more than the largest accepted size, which OneMebibyteIsAccepted tests from
  // the other side.
  writeBytes(big, std::string((1 << 20) + 1, '#'), 0644);
  std::string badQuote = dir / "quote.env";
  // The broken value belongs to another key, but parsing fails as a whole, so the token cannot be
  // provisioned either.
  std::string badQuoteContent = "TIDEWHARF_DOCKER_HOSTNAME=\"a\"b\"\n";
  writeBytes(badQuote, badQuoteContent, 0644);

  struct Case { std::string path, message; } cases[] = {
      {link, "refusing non-regular environment file " + link},
      {sub, "refusing non-regular environment file " + sub},
      {fifo, "refusing non-regular environment file " + fifo},
      {"/dev/null", "refusing non-regular environment file /dev/null"},
      {big, "environment file too large: " + big},
      {badQuote, "invalid quoted environment value for TIDEWHARF_DOCKER_HOSTNAME: invalid syntax"},
  };
  for (bool rotate : {false, true}) {
    for (const auto& c : cases) {
      auto got = provisionToken(c.path, rotate);
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error().message, c.message);
    }
  }
  // Replacing the file by a rename would turn the link itself into a regular file and leave the
  // target intact, so link and target are checked separately.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(readBytes(target), targetContent);
  EXPECT_EQ(modeOf(target), 0644u);
  EXPECT_TRUE(fs::is_directory(sub));
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(fs::file_size(big), (1u << 20) + 1);
  EXPECT_EQ(readBytes(badQuote), badQuoteContent);
  // No temporary file was left behind.
  for (const auto& entry : fs::directory_iterator(dir / ""))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tidewharf-agent-")) << entry.path();
}

TEST(ProvisionToken, OneMebibyteIsAccepted) {
  tempDir dir;
  std::string path = dir / "agent.env";
  // "#", 1022 characters and the newline make 1024 bytes, and 1024 such lines make exactly
  // 1048576. Splitting the content into short comment lines keeps the 65535-byte line limit out of
  // play.
  std::string line = "#" + std::string(1022, 'c') + "\n";  // 1 KiB
  std::string content;
  for (int i = 0; i < 1024; ++i) content += line;
  ASSERT_EQ(content.size(), 1u << 20);
  writeBytes(path, content);
  auto got = provisionToken(path, false);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_TRUE(got->created);
  EXPECT_EQ(readBytes(path), content + tokenKeyText + "=" + got->token + "\n");
}
