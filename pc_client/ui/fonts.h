// Finding the fonts the window draws Chinese text with: a CJK face (regular)
// and, where one exists, its bold face. One implementation per platform:
// fonts_fontconfig.cpp, fonts_win32.cpp. Called once, on the UI thread.
#pragma once

#include <optional>
#include <string>

namespace ui {

struct FontFace {
    std::string path;
    int index = 0;  // face number inside a collection (.ttc)
};

struct CjkFonts {
    std::optional<FontFace> regular;
    std::optional<FontFace> bold;  // absent: the toolkit thickens the regular face
};

CjkFonts findCjkFonts();

}  // namespace ui
