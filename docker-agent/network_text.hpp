#pragma once
// Text helpers shared by the network sources only.
#include <string>
#include <string_view>

namespace tidewharf::netdetail {

// s without surrounding white space (ASCII and the Unicode spaces).
std::string_view trimSpaceText(std::string_view s);
// ASCII letters lowered; interface names are ASCII.
std::string asciiLower(std::string_view s);

}  // namespace tidewharf::netdetail
