// Loads a PNG file into an RGBA picture (tests and benchmarks only).
#pragma once

#include <optional>
#include <string>

#include "core/picture.h"

namespace testsupport {
std::optional<pc_client::Picture> loadPng(const std::string& path);
}
