// The command line and the settings sources turned into the chosen command and its settings.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "commandline.hpp"

using namespace tidewharf;

namespace {

using strings = std::vector<std::string>;
using environment = std::map<std::string, std::string>;

// Sources over fixed maps: the process environment, the content of the one environment file
// at /etc/tidewharf/docker-agent.env (or at "other.env"), and a host name.
struct sourcesFixture {
  // The lambdas from sources() look values up here at call time, so a test may fill the map before
  // or after calling sources().
  environment env;
  std::string fileContent;
  std::string otherContent;
  // Null means the file contents are parsed. When set, this function's result answers a read of
  // whatever path was asked for.
  Result<std::map<std::string, std::string>> (*fileError)() = nullptr;
  // Paths in the order they were asked for. A read that ends in fileError is recorded too, because
  // the path is stored before the error is checked.
  std::vector<std::string> readPaths;

  // The returned lambdas hold a pointer to this fixture, so the fixture must outlive the sources
  // and stay where it is.
  settingsSources sources() {
    settingsSources s;
    // A missing name gives no value, while a name set to "" gives an empty string. The case
    // "listen empty environment counts" depends on that difference: the empty variable beats the
    // file.
    s.environment = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    s.readFile = [this](const std::string& path) -> Result<std::map<std::string, std::string>> {
      readPaths.push_back(path);
      if (fileError) return fileError();
      // The content goes through the real parser, so these tests also cover how file lines become
      // settings.
      return parseEnvironment(path == "other.env" ? otherContent : fileContent, path);
    };
    s.hostName = "os-host";
    return s;
  }
};

// The error kind is what sets this failure apart from ioFailure: with a token in the environment,
// buildCommandLine carries on after a permission error.
Result<std::map<std::string, std::string>> permissionDenied() {
  return fail("open /etc/tidewharf/docker-agent.env: permission denied", errorKind::permission);
}
// No kind is passed, so fail() uses its default. The EnvironmentFile test expects this error to
// end the call even when the environment holds a token.
Result<std::map<std::string, std::string>> ioFailure() {
  return fail("read /etc/tidewharf/docker-agent.env: input/output error");
}

}  // namespace

// Each case gets its own fixture, so no setting leaks into the next one. A failed ASSERT ends the
// whole test, while a failed EXPECT lets the remaining cases run.
TEST(CommandLine, SettingsPrecedence) {
  // One field per case, each through the chain flag > environment > file > default.
  struct Case {
    std::string name;
    strings args;
    // Values from here are trimmed: " :2 " is expected as ":2". An unrecognised TLS word such as
    // "yes" leaves TLS on.
    environment env;
    // For the socket, the variable's name ranks before its source: TIDEWHARF_DOCKER_SOCKET in the
    // file wins over TIDEWHARF_CONTAINER_SOCKET in the environment.
    std::string file;
    // Turns the field under test into text, so one string comparison serves strings, switches and
    // durations. The ttl is compared in nanoseconds: the default of 15 minutes is 900 s, or
    // 900000000000, and "1h" is 3600000000000.
    std::function<std::string(const commandLine&)> field;
    std::string want;
  } cases[] = {
      {"listen default", {}, {}, "", [](auto& l) { return l.cfg.Listen; }, "127.0.0.1:9876"},
      {"listen file", {}, {}, "TIDEWHARF_DOCKER_AGENT_LISTEN=0.0.0.0:1\n", [](auto& l) { return l.cfg.Listen; },
       "0.0.0.0:1"},
      {"listen environment over file", {}, {{"TIDEWHARF_DOCKER_AGENT_LISTEN", " :2 "}},
       "TIDEWHARF_DOCKER_AGENT_LISTEN=0.0.0.0:1\n", [](auto& l) { return l.cfg.Listen; }, ":2"},
      {"listen empty environment counts", {}, {{"TIDEWHARF_DOCKER_AGENT_LISTEN", ""}},
       "TIDEWHARF_DOCKER_AGENT_LISTEN=0.0.0.0:1\n", [](auto& l) { return l.cfg.Listen; }, ""},
      {"listen flag over environment", {"-listen", ":3"}, {{"TIDEWHARF_DOCKER_AGENT_LISTEN", ":2"}},
       "TIDEWHARF_DOCKER_AGENT_LISTEN=0.0.0.0:1\n", [](auto& l) { return l.cfg.Listen; }, ":3"},
      {"socket default", {}, {}, "", [](auto& l) { return l.cfg.DockerSock; }, "auto"},
      {"socket container variable", {}, {{"TIDEWHARF_CONTAINER_SOCKET", "/run/podman/podman.sock"}}, "",
       [](auto& l) { return l.cfg.DockerSock; }, "/run/podman/podman.sock"},
      {"socket file over container variable", {}, {{"TIDEWHARF_CONTAINER_SOCKET", "/run/podman/podman.sock"}},
       "TIDEWHARF_DOCKER_SOCKET=/var/run/docker.sock\n", [](auto& l) { return l.cfg.DockerSock; },
       "/var/run/docker.sock"},
      {"socket flag", {"--docker-socket=/s"}, {{"TIDEWHARF_DOCKER_SOCKET", "/e"}}, "",
       [](auto& l) { return l.cfg.DockerSock; }, "/s"},
      {"hostname from the system", {}, {}, "", [](auto& l) { return l.cfg.Hostname; }, "os-host"},
      {"hostname from the file", {}, {}, "TIDEWHARF_DOCKER_HOSTNAME=named\n",
       [](auto& l) { return l.cfg.Hostname; }, "named"},
      {"public ip url default", {}, {}, "", [](auto& l) { return l.cfg.PublicIPURL; }, "https://api.ipify.org"},
      {"cert file default", {}, {}, "", [](auto& l) { return l.cfg.CertFile; },
       "/var/lib/tidewharf-docker-agent/agent.crt"},
      {"key file environment", {}, {{"TIDEWHARF_DOCKER_AGENT_KEY_FILE", "/k"}}, "",
       [](auto& l) { return l.cfg.KeyFile; }, "/k"},
      {"advertise ip file", {}, {}, "TIDEWHARF_DOCKER_ADVERTISE_IP=192.0.2.1\n",
       [](auto& l) { return l.cfg.AdvertiseIP; }, "192.0.2.1"},
      {"endpoint host flag", {"-endpoint-host", "agent1.example.net"}, {{"TIDEWHARF_DOCKER_ENDPOINT_HOST", "e"}}, "",
       [](auto& l) { return l.inv.endpointHost; }, "agent1.example.net"},
      {"token from the file", {}, {}, "TIDEWHARF_DOCKER_AGENT_TOKEN=from-file\n", [](auto& l) { return l.cfg.Token; },
       "from-file"},
      {"token environment over file", {}, {{"TIDEWHARF_DOCKER_AGENT_TOKEN", "from-env"}},
       "TIDEWHARF_DOCKER_AGENT_TOKEN=from-file\n", [](auto& l) { return l.cfg.Token; }, "from-env"},
      {"token flag over environment", {"-token", "from-flag"}, {{"TIDEWHARF_DOCKER_AGENT_TOKEN", "from-env"}}, "",
       [](auto& l) { return l.cfg.Token; }, "from-flag"},
      {"empty token flag keeps the setting", {"-token="}, {{"TIDEWHARF_DOCKER_AGENT_TOKEN", "from-env"}}, "",
       [](auto& l) { return l.cfg.Token; }, "from-env"},
      {"tls yes falls back to on", {}, {{"TIDEWHARF_DOCKER_AGENT_TLS", "yes"}}, "",
       [](auto& l) { return std::string(l.cfg.TLS ? "on" : "off"); }, "on"},
      {"tls 0 in the file", {}, {}, "TIDEWHARF_DOCKER_AGENT_TLS=0\n",
       [](auto& l) { return std::string(l.cfg.TLS ? "on" : "off"); }, "off"},
      {"tls flag over setting", {"-tls=false"}, {{"TIDEWHARF_DOCKER_AGENT_TLS", "true"}}, "",
       [](auto& l) { return std::string(l.cfg.TLS ? "on" : "off"); }, "off"},
      {"system info false", {}, {{"TIDEWHARF_DOCKER_SYSTEM_INFO", "false"}}, "",
       [](auto& l) { return std::string(l.cfg.DisableSystemInfo ? "disabled" : "enabled"); }, "disabled"},
      {"system info empty", {}, {{"TIDEWHARF_DOCKER_SYSTEM_INFO", ""}}, "TIDEWHARF_DOCKER_SYSTEM_INFO=false\n",
       [](auto& l) { return std::string(l.cfg.DisableSystemInfo ? "disabled" : "enabled"); }, "enabled"},
      {"no-system-info flag", {"--no-system-info"}, {}, "",
       [](auto& l) { return std::string(l.cfg.DisableSystemInfo ? "disabled" : "enabled"); }, "disabled"},
      {"ttl default", {}, {}, "", [](auto& l) { return std::to_string(l.inv.ttl.count()); }, "900000000000"},
      {"ttl flag", {"provision-code", "--ttl", "1h"}, {}, "",
       [](auto& l) { return std::to_string(l.inv.ttl.count()); }, "3600000000000"},
      {"env file default", {}, {}, "", [](auto& l) { return l.inv.envFile; }, "/etc/tidewharf/docker-agent.env"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sourcesFixture f;
    f.env = c.env;
    f.fileContent = c.file;
    auto line = buildCommandLine(c.args, f.sources());
    ASSERT_TRUE(line) << line.error().message;
    // A bad flag also comes back as a successful result, so success alone does not prove that the
    // settings were filled in.
    ASSERT_EQ(line->what, commandLine::action::run);
    EXPECT_EQ(c.field(*line), c.want);
    // Building the command line leaves the fingerprint empty, whatever the flags and settings say.
    EXPECT_EQ(line->cfg.Fingerprint, "");
  }
}

// The words help and version win before flags are parsed, so "--bogus" after them does no harm,
// while "-nope" on its own is a flag error. Of the two certificate switches -print-fingerprint
// wins in either order, and a switch replaces the command word: "info -init-cert" runs cert-init.
TEST(CommandLine, ChosenCommand) {
  using act = commandLine::action;
  struct Case {
    strings args;
    act what;
    std::string command;  // for run
  } cases[] = {
      {{}, act::run, "serve"},
      {{"-listen", ":9000"}, act::run, "serve"},
      {{"info", "--show-token", "--json"}, act::run, "info"},
      {{"help", "--bogus"}, act::usage, ""},
      {{"version", "--bogus"}, act::version, ""},
      {{"-version"}, act::version, ""},
      {{"info", "-version"}, act::version, ""},
      {{"-init-cert"}, act::run, "cert-init"},
      {{"-print-fingerprint", "-init-cert"}, act::run, "print-fingerprint"},
      {{"-init-cert", "-print-fingerprint"}, act::run, "print-fingerprint"},
      {{"info", "-init-cert"}, act::run, "cert-init"},
      {{"provision-code", "--static", "--", }, act::run, "provision-code"},
      {{"-h"}, act::flagHelp, ""},
      {{"info", "--help"}, act::flagHelp, ""},
      {{"-ttl", "90"}, act::flagError, ""},
      {{"-nope"}, act::flagError, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    sourcesFixture f;
    auto line = buildCommandLine(c.args, f.sources());
    // Help, version and flag errors are all values of a successful result. Only the problems
    // listed in the Errors test fail it.
    ASSERT_TRUE(line) << line.error().message;
    EXPECT_EQ(line->what, c.what);
    if (c.what == act::run) {
      EXPECT_EQ(line->command, c.command);
    }
  }
}

// Flag parsing stops at the first plain word or at "--", and what is left over is reported: "info
// --json a -b" leaves "a -b". A leading flag means that no command word was given, so in
// "--show-token info" the word info is left over. Control bytes are escaped in the message, so
// they don't reach the terminal raw.
TEST(CommandLine, Errors) {
  struct Case {
    strings args;
    std::string want;
  } cases[] = {
      {{"init-cert"}, "unknown command \"init-cert\" (use 'help')"},
      {{""}, "unknown command \"\" (use 'help')"},
      {{"bad\x01name"}, "unknown command \"bad\\x01name\" (use 'help')"},
      {{"--show-token", "info"}, "unexpected arguments: info"},
      {{"info", "--json", "a", "-b"}, "unexpected arguments: a -b"},
      {{"info", "--", "-json"}, "unexpected arguments: -json"},
      {{"info", "--env-file"}, "--env-file requires a path"},
      {{"info", "--env-file="}, "--env-file cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    sourcesFixture f;
    auto line = buildCommandLine(c.args, f.sources());
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().message, c.want);
  }
}

TEST(CommandLine, FlagProblemsCarryTheHelp) {
  sourcesFixture f;
  f.fileContent = "TIDEWHARF_DOCKER_AGENT_LISTEN=0.0.0.0:7\nTIDEWHARF_DOCKER_AGENT_TOKEN=secret-token-value-0123456789\n";
  // "90" has no unit, which makes it an invalid duration. The settings file was read before that,
  // so its values can appear in the help text.
  auto line = buildCommandLine({"info", "-ttl", "90"}, f.sources());
  ASSERT_TRUE(line);
  ASSERT_EQ(line->what, commandLine::action::flagError);
  EXPECT_EQ(line->error.message, "invalid value \"90\" for flag -ttl: parse error");
  EXPECT_TRUE(line->help.starts_with("TideWharf Docker Agent commands:\n  serve (default)"));
  // The listing shows the defaults the settings produced, never the token.
  EXPECT_NE(line->help.find("  -listen string\n    \tlisten address (default \"0.0.0.0:7\")\n"), std::string::npos)
      << line->help;
  // Nothing sets a host name here, so the default shown is the one from the sources' hostName.
  EXPECT_NE(line->help.find("  -hostname string\n    \treported host name (default \"os-host\")\n"), std::string::npos);
  EXPECT_NE(line->help.find("  -ttl duration\n    \tprovision-code: lifetime of a one-time code (default 15m0s)\n"),
            std::string::npos);
  // Searching for the first part of the token would also catch a listing that showed it cut short.
  EXPECT_EQ(line->help.find("secret-token-value"), std::string::npos);
}

TEST(CommandLine, EnvironmentFile) {
  {
    SCOPED_TRACE("the chosen file is the one read; help and version read none");
    sourcesFixture f;
    f.otherContent = "TIDEWHARF_DOCKER_AGENT_LISTEN=:5\n";
    auto line = buildCommandLine({"info", "--env-file", "other.env"}, f.sources());
    ASSERT_TRUE(line);
    EXPECT_EQ(line->inv.envFile, "other.env");
    EXPECT_EQ(line->cfg.Listen, ":5");
    // Exactly one read: the chosen file replaces the default one and is not merged with it.
    EXPECT_EQ(f.readPaths, strings{"other.env"});
    ASSERT_TRUE(buildCommandLine({"help"}, f.sources()));
    // An empty --env-file is an error for info, but the word version is acted on before that flag
    // is looked at.
    ASSERT_TRUE(buildCommandLine({"version", "--env-file="}, f.sources()));
    // The fixture is shared by all three calls, so the count of one is still the read made for
    // info.
    EXPECT_EQ(f.readPaths.size(), 1u);
  }
  struct Case {
    std::string name;
    Result<std::map<std::string, std::string>> (*fileError)();
    // Only a token that is not empty makes up for an unreadable file. An empty one does not,
    // although an empty listen variable does count as set.
    environment env;
    // The flags -h and -version are parsed after the file is read and so fail with it, unlike the
    // words help and version.
    strings args;
    std::string wantError;  // empty: success with the environment's token
  } cases[] = {
      {"permission error with a token in the environment", permissionDenied,
       {{"TIDEWHARF_DOCKER_AGENT_TOKEN", "env-token"}}, {"show-token"}, ""},
      {"permission error without a token", permissionDenied, {}, {"show-token"},
       "open /etc/tidewharf/docker-agent.env: permission denied"},
      {"permission error with an empty token", permissionDenied, {{"TIDEWHARF_DOCKER_AGENT_TOKEN", ""}},
       {"show-token"}, "open /etc/tidewharf/docker-agent.env: permission denied"},
      {"other errors are never forgiven", ioFailure, {{"TIDEWHARF_DOCKER_AGENT_TOKEN", "env-token"}}, {"show-token"},
       "read /etc/tidewharf/docker-agent.env: input/output error"},
      {"flag help comes after the file", permissionDenied, {}, {"-h"},
       "open /etc/tidewharf/docker-agent.env: permission denied"},
      {"so does the version flag", ioFailure, {}, {"-version"},
       "read /etc/tidewharf/docker-agent.env: input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sourcesFixture f;
    f.fileError = c.fileError;
    f.env = c.env;
    auto line = buildCommandLine(c.args, f.sources());
    if (c.wantError.empty()) {
      ASSERT_TRUE(line) << line.error().message;
      // The file gave nothing, so the token can only have come from the environment.
      EXPECT_EQ(line->cfg.Token, "env-token");
    } else {
      ASSERT_FALSE(line);
      EXPECT_EQ(line.error().message, c.wantError);
    }
  }
}
