// Windows text conversion between the system's UTF-16 and the program's
// UTF-8, for every Windows file that meets a wide string. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace sharing {

std::string utf8FromWide(std::wstring_view w);
std::wstring wideFromUtf8(std::string_view s);

}  // namespace sharing
