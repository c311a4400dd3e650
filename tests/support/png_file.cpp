/*
 * Reads a PNG through libpng's simplified API, asking for 8-bit RGBA so every colour type is
 * converted, straight into a blank picture's pixels using its stride; nullopt if the file cannot
 * be opened or decoded.
 */
#include "png_file.h"

#include <png.h>

#include <cstring>

namespace testsupport {

std::optional<pc_client::Picture> loadPng(const std::string& path) {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return std::nullopt;
    img.format = PNG_FORMAT_RGBA;
    pc_client::Picture p = pc_client::Picture::blank(img.width, img.height);
    if (!png_image_finish_read(&img, nullptr, p.pix.data(), static_cast<png_int_32>(p.stride), nullptr)) {
        png_image_free(&img);
        return std::nullopt;
    }
    return p;
}

}  // namespace testsupport
