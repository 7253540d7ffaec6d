#pragma once
// Small text helpers every area uses.
#include <string>
#include <string_view>
#include <vector>

namespace tidewharf {

// s without surrounding white space: ASCII white space and the Unicode spaces (U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), as Go's TrimSpace.
std::string_view trimSpace(std::string_view s);

// Pieces of text separated by runs of ASCII white space.
std::vector<std::string_view> splitFields(std::string_view text);

// ASCII letters lowered, every other byte kept.
std::string asciiLower(std::string_view s);

}  // namespace tidewharf
