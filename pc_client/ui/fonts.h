// Finding the fonts the window draws Chinese text with: a CJK face (regular)
// and, where one exists, its bold face. One implementation per platform:
// fonts_fontconfig.cpp, fonts_win32.cpp. Called once, on the UI thread.
#pragma once

#include <cstddef>
#include <memory>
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

// A font file's bytes, mapped read-only rather than read: the glyph builder
// touches only the tables and glyphs it needs of a large CJK collection.
class FontFile {
public:
    static std::unique_ptr<FontFile> open(const std::string& path);
    virtual ~FontFile() = default;
    virtual const void* data() const = 0;
    virtual size_t size() const = 0;
};

}  // namespace ui
