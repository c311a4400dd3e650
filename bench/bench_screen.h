// Benchmark fixture: a private 1920x1080 Xvfb showing a realistic desktop
// picture (the PNG named by PC_BENCH_DESKTOP, or the project's default
// fixture, or a generated pattern when neither exists).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "picture_window.h"
#include "png_file.h"
#include "xvfb.h"

namespace bench {

inline pc_client::Picture desktopPicture() {
    const char* env = std::getenv("PC_BENCH_DESKTOP");
    const std::string path = env ? env : PC_DEFAULT_DESKTOP;
    if (auto p = testsupport::loadPng(path)) return *p;
    std::fprintf(stderr, "note: %s not found, using a generated pattern\n", path.c_str());
    return testsupport::patternPicture(1920, 1080);
}

struct DesktopScreen {
    std::unique_ptr<testsupport::Xvfb> xvfb;
    std::unique_ptr<testsupport::PictureWindow> window;
    pc_client::Picture picture;

    DesktopScreen() : picture(desktopPicture()) {
        xvfb = testsupport::startXvfbAsDisplay(1920, 1080);
        if (!xvfb) {
            std::fprintf(stderr, "cannot start Xvfb\n");
            std::exit(1);
        }
        window = std::make_unique<testsupport::PictureWindow>(picture, 0, 0);
    }
};

}  // namespace bench
