/*
 * Loads prefixed KEY=value settings from an environment file and keeps the Bearer token in that
 * same file. Each line is trimmed, loses a leading "export ", is filtered by key prefix and has
 * its value unquoted before it enters a map. Normal reading feeds the parser complete lines chunk
 * by chunk, while token provisioning loads the whole file, because it may have to write it back
 * with a new token. The settings class then layers the process environment over such a map.
 */
#include "credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>

#include "files.hpp"
#include "flags.hpp"
#include "text.hpp"

namespace tidewharf {

namespace {

constexpr std::string_view keyPrefix = "TIDEWHARF_DOCKER_";
constexpr std::string_view placeholderPrefix = "replace-with-";
constexpr std::size_t maxLine = 65535;                 // bytes before the line feed
constexpr std::size_t maxProvisionSize = 1 << 20;      // 1 MiB
constexpr std::size_t minTokenLength = 24;
constexpr std::string_view envTemplate =
    "# TideWharf Docker Agent: edit the listen address and firewall as needed.\n"
    "TIDEWHARF_DOCKER_AGENT_LISTEN=0.0.0.0:9876\n"
    "TIDEWHARF_DOCKER_AGENT_TLS=true\n";

// Only "export" followed by a space is removed. With a tab there, the key keeps the word and fails
// the prefix test in parseEnvironment.
std::string_view stripExport(std::string_view s) {
  if (s.starts_with("export ")) s.remove_prefix(7);
  return s;
}

// The value as written in the file: double quotes decoded, single quotes removed.
std::optional<std::string> unquoteValue(std::string_view v) {
  // The size test keeps a lone quote from serving as both ends. A value with a quote at one end
  // only falls through and is kept literally.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return unquoteDouble(v);
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  return std::string(v);
}

}  // namespace

bool envBoolValue(std::string_view raw, bool fallback) {
  std::string_view t = trimSpace(raw);
  if (t.empty()) return fallback;
  return parseBool(t).value_or(fallback);
}

std::optional<std::string> unquoteDouble(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  std::string_view in = q.substr(1, q.size() - 2);
  std::string out;
  out.reserve(in.size());
  while (!in.empty()) {
    unsigned char c = static_cast<unsigned char>(in[0]);
    // The outer quotes are already gone, so a bare quote here means text such as "a"b", which is
    // rejected.
    if (c == '"' || c == '\n') return std::nullopt;
    if (c >= 0x80) {
      // Raw text stays; an invalid byte becomes U+FFFD, as a string literal decoder does.
      std::size_t n = decodeRune(in).second;
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        in.remove_prefix(1);
      } else {
        out.append(in.substr(0, n));
        in.remove_prefix(n);
      }
      continue;
    }
    if (c != '\\') {
      out += static_cast<char>(c);
      in.remove_prefix(1);
      continue;
    }
    // A backslash with nothing after it had escaped the closing quote, as in "abc\", so the value
    // is unterminated.
    if (in.size() < 2) return std::nullopt;
    char e = in[1];
    in.remove_prefix(2);
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x':
      case 'u':
      case 'U': {
        std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (in.size() < n) return std::nullopt;
        char32_t v = 0;
        for (std::size_t k = 0; k < n; ++k) {
          int d = hexValue(in[k]);
          if (d < 0) return std::nullopt;
          // Each digit shifts in four bits: \x41 gives 4, then 0x41, the letter A. The eight
          // digits of \U fill the 32 bits exactly, so nothing is shifted out.
          v = (v << 4) | static_cast<char32_t>(d);
        }
        in.remove_prefix(n);
        if (e == 'x') {
          out += static_cast<char>(v);  // a raw byte, possibly not UTF-8
        } else {
          // Surrogates and values above U+10FFFF are not Unicode scalar values and have no valid
          // UTF-8 form.
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          appendRune(out, v);
        }
        break;
      }
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        // Octal escapes need exactly three digits: \101 goes 1, 8, 65, the letter A. Three digits
        // can reach 511, hence the check against 0377 (255) before the cast to one byte.
        unsigned v = static_cast<unsigned>(e - '0');
        if (in.size() < 2) return std::nullopt;
        for (std::size_t k = 0; k < 2; ++k) {
          if (in[k] < '0' || in[k] > '7') return std::nullopt;
          v = (v << 3) | static_cast<unsigned>(in[k] - '0');
        }
        in.remove_prefix(2);
        if (v > 0377) return std::nullopt;
        out += static_cast<char>(v);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

Result<std::string> requestedEnvFile(const std::vector<std::string>& args) {
  std::string path = defaultEnvFile;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--env-file" || a == "-env-file") {
      if (i + 1 >= args.size()) return fail("--env-file requires a path");
      // The next argument is taken as the path even if it looks like a flag, and the loop then
      // skips it.
      path = args[++i];
    } else if (a.starts_with("--env-file=") || a.starts_with("-env-file=")) {
      path = a.substr(a.find('=') + 1);
    }
  }
  // Tested after the loop, so an empty path given early is accepted if a later flag replaces it.
  if (path.empty()) return fail("--env-file cannot be empty");
  return path;
}

Result<std::map<std::string, std::string>> parseEnvironment(std::string_view content, const std::string& path) {
  std::map<std::string, std::string> values;
  while (!content.empty()) {
    std::size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);
    // Measured before the carriage return and the outer white space are removed, so both count
    // towards the limit.
    if (line.size() > maxLine) return fail("read " + path + ": line too long");
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    line = stripExport(line);
    // The first '=' splits the line, so a value may itself contain '='.
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trimSpace(line.substr(0, eq));
    // Foreign keys are dropped before unquoting, so a malformed quote in one of them does not fail
    // the file.
    if (!key.starts_with(keyPrefix)) continue;
    auto value = unquoteValue(trimSpace(line.substr(eq + 1)));
    if (!value) return fail("invalid quoted environment value for " + std::string(key) + ": invalid syntax");
    // A later assignment of the same key replaces the earlier one. The merging in
    // readEnvironmentFile keeps this rule across chunks.
    values[std::string(key)] = std::move(*value);
  }
  return values;
}

Result<std::map<std::string, std::string>> readEnvironmentFile(const std::string& path) {
  auto opened = openRegular(path);
  if (!opened) {
    const Error& e = opened.error();
    if (e.code == ENOENT) return std::map<std::string, std::string>{};
    // A FIFO or device would block the reader or never end: refused like a non-regular file
    // for token creation. A directory keeps its plain read error.
    if (e.code == EINVAL) return fail("refusing non-regular environment file " + path);
    return std::unexpected(systemError("read " + path, e.code));
  }
  uniqueFd fd = std::move(*opened);
  // Read line by line so that an overlong line stops the reading early, whatever the file's size.
  std::map<std::string, std::string> values;
  // Holds the bytes not yet parsed. A chunk that ends in the middle of a line leaves its tail here
  // for the next read to complete.
  std::string pending;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("read " + path, errno));
    }
    if (n == 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t last = pending.rfind('\n');
    if (last == std::string::npos) {
      if (pending.size() > maxLine) return fail("read " + path + ": line too long");
      continue;
    }
    // Only text up to the last line feed is parsed; passing the unfinished tail too would cut a
    // key or value in two.
    auto part = parseEnvironment(std::string_view(pending).substr(0, last + 1), path);
    if (!part) return std::unexpected(part.error());
    for (auto& [k, v] : *part) values[k] = std::move(v);
    pending.erase(0, last + 1);
    if (pending.size() > maxLine) return fail("read " + path + ": line too long");
  }
  fd.reset();
  // A last line without a line feed is still pending here; if nothing is left, the parser returns
  // an empty map.
  auto part = parseEnvironment(pending, path);
  if (!part) return std::unexpected(part.error());
  for (auto& [k, v] : *part) values[k] = std::move(v);
  return values;
}

Result<std::string> makeToken() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // Zero means that OpenSSL queued no error, and the default text then stays.
    unsigned long code = ERR_get_error();
    char text[256] = "random source failed";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    return fail(std::string("generate token: ") + text);
  }
  return hexEncode(raw);
}

// A placeholder is refused at any length, while 24 characters is the shortest token accepted.
bool validToken(std::string_view token) {
  return token.size() >= minTokenLength && !token.starts_with(placeholderPrefix);
}

namespace {

// The bytes of a regular file that lstat found, read without following a link that was put
// in its place since.
Result<std::string> readRegular(const std::string& path) {
  auto fd = openRegular(path, linkPolicy::refuse);
  if (!fd) {
    int code = fd.error().code;
    // These codes are given the same message as the file type check in provisionToken, so a path
    // swapped after lstat reads the same to the user.
    if (code == ELOOP || code == EINVAL || code == EISDIR) return fail("refusing non-regular environment file " + path);
    return std::unexpected(fd.error());
  }
  auto bytes = readAll(std::move(*fd), path, maxProvisionSize);
  // The file can grow between lstat and the read, so the limit is enforced here again.
  if (!bytes && bytes.error().code == EFBIG) return fail("environment file too large: " + path);
  return bytes;
}

// Finds the key by the same steps as parseEnvironment, so a line the parser would take as the
// token is also one the rewrite drops. A commented-out token has '#' in its key and is kept.
bool assignsToken(std::string_view line) {
  std::string_view s = trimSpace(stripExport(trimSpace(line)));
  std::size_t eq = s.find('=');
  return eq != std::string_view::npos && trimSpace(s.substr(0, eq)) == tokenKey;
}

}  // namespace

Result<provisionedToken> provisionToken(const std::string& path, bool rotate) {
  std::string content;
  struct stat st {};
  // lstat examines a symbolic link itself, so a link is refused below even when it leads to a
  // regular file. A missing file leaves content empty and goes on to creation.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(systemError("lstat " + path, errno));
  } else {
    if (!S_ISREG(st.st_mode)) return fail("refusing non-regular environment file " + path);
    if (static_cast<std::uint64_t>(st.st_size) > maxProvisionSize) return fail("environment file too large: " + path);
    auto bytes = readRegular(path);
    if (!bytes) return std::unexpected(bytes.error());
    content = std::move(*bytes);
  }

  auto values = parseEnvironment(content, path);
  if (!values) return std::unexpected(values.error());
  std::string current;
  if (auto it = values->find(tokenKey); it != values->end()) current = it->second;

  if (!rotate && !current.empty() && !current.starts_with(placeholderPrefix)) {
    // A short token that is not a placeholder is reported instead of replaced; only rotate
    // overrides it.
    if (current.size() < minTokenLength)
      return fail("configured Bearer token is shorter than 24 characters; use rotate-token");
    return provisionedToken{current, false};
  }

  auto token = makeToken();
  if (!token) return std::unexpected(token.error());

  // A missing file and an empty one both start from the template. base is a view, so content must
  // stay unchanged until the loop ends.
  std::string_view base = content.empty() ? envTemplate : std::string_view(content);
  while (base.ends_with('\n')) base.remove_suffix(1);
  std::string out;
  // The additions come to at most 95 bytes: a line feed after the old text, the 28-character key,
  // '=', 64 hex digits and the final line feed.
  out.reserve(base.size() + 100);
  for (;;) {
    std::size_t nl = base.find('\n');
    std::string_view line = base.substr(0, nl);
    // Dropping every old assignment leaves the appended token as the only one, and no former token
    // remains in the file.
    if (!assignsToken(line)) {
      out.append(line);
      out += '\n';
    }
    if (nl == std::string_view::npos) break;
    base.remove_prefix(nl + 1);
  }
  out += tokenKey;
  out += '=';
  out += *token;
  out += '\n';

  // The write comes last, after all parsing and token generation has succeeded. Mode 0600 limits
  // the file to its owner, since it holds the token.
  if (auto w = atomicWrite(path, out, 0600); !w) return std::unexpected(w.error());
  return provisionedToken{std::move(*token), true};
}

settings::settings(std::map<std::string, std::string> file, getenvFn env) : file_(std::move(file)), env_(std::move(env)) {}

std::optional<std::string> settings::processEnvironment(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // Unset and empty differ: an empty variable is returned as a string, and lookup then stops there
  // without trying the file or the fallback.
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string settings::lookup(const std::string& name, const std::string& fallback) const {
  if (auto v = env_(name)) return std::string(trimSpace(*v));
  if (auto it = file_.find(name); it != file_.end()) return std::string(trimSpace(it->second));
  return fallback;
}

}  // namespace tidewharf
