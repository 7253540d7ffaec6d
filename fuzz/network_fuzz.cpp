// The proc fallback for addresses: if_inet6, route and fib_trie (parts separated by 0x1e),
// and the address text parser.
#include "fuzz_util.hpp"
#include "network.hpp"

using namespace tidewharf;

// Runs the same three parts twice, first as scratch files that procAddresses reads back, so the
// writes must come first, then directly through each parser; only address text has its result
// checked.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzzing::bytes(data, size);
  auto parts = fuzzing::split(text, 3);
  fuzzing::writeScratch("if_inet6", parts[0]);
  fuzzing::writeScratch("route", parts[1]);
  fuzzing::writeScratch("fib_trie", parts[2]);
  auto found = procAddresses(fuzzing::scratchDir());
  for (bool bridges : {false, true}) {
    auto list = procInterfaceAddresses(found, bridges, "proc");
    sortHostAddresses(list);
  }
  (void)parseIfInet6(parts[0]);
  for (const auto& r : parseIPv4Routes(parts[1])) (void)maskPrefixLength(r.mask);
  (void)parseFibTrieLocal(parts[2]);

  // Input may spell one address in several ways, so the check compares canonical forms: canonical
  // text must parse and yield itself again.
  if (auto ip = parseIP(text)) {
    auto again = parseIP(ip->canonical());
    TW_FUZZ_CHECK(again && again->canonical() == ip->canonical());
    (void)ipScope(*ip);
  }
  (void)validIP(text);
  (void)skipInterface(text);
  (void)bridgeInterface(text);
  return 0;
}
