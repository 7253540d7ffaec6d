// Stand-in for libFuzzer's main when the targets are built with g++: replays every input file
// given (files or directories, recursively), then mutates those inputs at random until the
// time is up. The targets keep libFuzzer's entry point so that a clang build links them as is.
//
//   fuzz_<target> [-seconds=N] [-seed=N] [-max_len=N] [-crash_dir=DIR] PATH...
#include <sanitizer/common_interface_defs.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

// Drives this entry point from main: collect loads the corpus into memory, runOne passes each
// input to the target, and mutate derives new inputs from corpus entries, which themselves stay
// unchanged. The two globals tie this to crash handling: runOne records the input in current
// before the call, and saveCurrent, registered as the sanitizer's death callback, writes it under
// crashDir. A target reports failure by ending the process, so reaching the summary line means
// that no run did so.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::string current;  // the input being run, saved if it kills the process
std::string crashDir = ".";

// The name depends only on the content, so the same failing input overwrites its earlier file
// instead of adding another.
void saveCurrent() {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a, for a stable file name
  for (unsigned char c : current) h = (h ^ c) * 1099511628211ull;
  char name[64];
  std::snprintf(name, sizeof name, "/crash-%016llx", static_cast<unsigned long long>(h));
  std::string path = crashDir + name;
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(current.data(), 1, current.size(), f);
    std::fclose(f);
    std::fprintf(stderr, "fuzz: input that failed saved in %s\n", path.c_str());
  }
}

void runOne(const std::string& input) {
  // Must precede the call: if the target kills the process, this is what saveCurrent writes.
  current = input;
  // A private copy of exactly the input's size, so that ASan sees reads past its end.
  std::vector<std::uint8_t> copy(input.begin(), input.end());
  // An empty input arrives as a null pointer with size 0, so targets must not read data without
  // checking size.
  LLVMFuzzerTestOneInput(copy.empty() ? nullptr : copy.data(), copy.size());
}

// Fragments that random bytes would rarely form, many at a limit: 18446744073709551616 is 2^64 and
// 9223372036854775808 is 2^63, each one past a 64-bit maximum. The NUL needs the count
// constructor, as the literal "\0" would convert to an empty string.
const std::vector<std::string> tokens = {
    "\"", "\\", "{", "}", "[", "]", ",", ":", "=", "%", "%2", "%zz", "/", "..", "./", "//", "\n", "\r\n", " ",
    "\t", std::string(1, '\0'), "\xff", "\xc3\xa9", "\xed\xa0\x80", "0", "-1", "1e309", "-0", "18446744073709551616",
    "9223372036854775808", "null", "true", "\"\"", "{}", "[]", "#", "'", "export ", "--", "-", "=-", "h", "ms",
    "-----BEGIN CERTIFICATE-----\n", "-----END CERTIFICATE-----\n", "00000000", "ffffffff", "|--", "+--", "/32 host LOCAL",
};

std::string mutate(std::string s, const std::vector<std::string>& corpus, std::mt19937_64& rng, std::size_t maxLen) {
  // Gives 0 to n - 1; the test for 0 avoids a division by zero.
  auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(rng() % n); };
  int rounds = 1 + static_cast<int>(pick(4));
  for (int i = 0; i < rounds; ++i) {
    switch (pick(9)) {
      case 0:
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 1:
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
        break;
      case 2:
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(pick(s.size() + 1)), static_cast<char>(rng()));
        break;
      case 3:
        if (!s.empty()) {
          std::size_t at = pick(s.size());
          // Removes 1 to 16 bytes without passing the end: with size 10 and at 7, min(3, 16)
          // allows 1 to 3.
          s.erase(at, 1 + pick(std::min<std::size_t>(s.size() - at, 16)));
        }
        break;
      case 4:
        if (!s.empty()) {
          std::size_t at = pick(s.size());
          std::size_t n = 1 + pick(std::min<std::size_t>(s.size() - at, 64));
          s.insert(pick(s.size() + 1), s.substr(at, n));
        }
        break;
      // Two of the nine cases, so token insertion is drawn twice as often as each other edit.
      case 5:
      case 6:
        s.insert(pick(s.size() + 1), tokens[pick(tokens.size())]);
        break;
      case 7:
        if (!corpus.empty()) {
          const std::string& other = corpus[pick(corpus.size())];
          std::size_t at = pick(other.size() + 1);
          s = s.substr(0, pick(s.size() + 1)) + other.substr(at);
        }
        break;
      case 8:
        // pick stays below the size, so this cuts at least one byte.
        if (!s.empty()) s.resize(pick(s.size()));
        break;
    }
  }
  // Applied after all rounds, since several edits lengthen s. Replayed files do not pass here and
  // run at full length.
  if (s.size() > maxLen) s.resize(maxLen);
  return s;
}

void collect(const std::filesystem::path& p, std::vector<std::string>& out) {
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) {
    std::vector<std::filesystem::path> entries;
    for (const auto& e : std::filesystem::recursive_directory_iterator(p, ec))
      if (e.is_regular_file()) entries.push_back(e.path());
    // Directory iteration has no fixed order; sorting keeps the replay order, and the corpus index
    // a seed leads to, the same between runs.
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) collect(e, out);
    return;
  }
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::cerr << "fuzz: cannot read " << p << "\n";
    std::exit(2);
  }
  out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  // With 0 the mutation loop never starts, so the default is replay only.
  double seconds = 0;
  std::uint64_t seed = std::random_device{}();
  std::size_t maxLen = 8192;
  std::vector<std::string> corpus;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("-seconds=")) {
      seconds = std::atof(argv[i] + 9);
    } else if (a.starts_with("-max_total_time=")) {  // libFuzzer's spelling
      seconds = std::atof(argv[i] + 16);
    } else if (a.starts_with("-seed=")) {
      seed = std::strtoull(argv[i] + 6, nullptr, 10);
    } else if (a.starts_with("-max_len=")) {
      maxLen = std::strtoull(argv[i] + 9, nullptr, 10);
    } else if (a.starts_with("-crash_dir=")) {
      crashDir = std::string(a.substr(11));
    } else if (a.starts_with("-")) {
      // Must follow the known options, which also start with "-". A path that begins with "-" is
      // refused here too.
      std::cerr << "fuzz: unknown option " << a << "\n";
      return 2;
    } else {
      collect(argv[i], corpus);
    }
  }
  // Registered after the options are read, so crashDir is already final.
  __sanitizer_set_death_callback(saveCurrent);

  std::uint64_t runs = 0;
  for (const auto& input : corpus) {
    runOne(input);
    ++runs;
  }
  runOne("");
  ++runs;
  std::size_t replayed = runs;

  std::mt19937_64 rng(seed);
  auto start = std::chrono::steady_clock::now();
  auto limit = std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() - start < limit) {
    // Reads the clock once per 64 runs to keep its cost low; the time limit can be overrun by up
    // to one batch.
    for (int batch = 0; batch < 64; ++batch) {
      std::string base = corpus.empty() ? std::string() : corpus[rng() % corpus.size()];
      runOne(mutate(std::move(base), corpus, rng, maxLen));
      ++runs;
    }
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "fuzz: " << argv[0] << ": " << runs << " runs (" << replayed << " replayed inputs), seed " << seed
            << ", " << took << " s of mutation, " << static_cast<std::uint64_t>(took > 0 ? (runs - replayed) / took : 0)
            << " exec/s\n";
  return 0;
}
