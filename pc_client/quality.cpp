#include "quality.h"

namespace pc_client {

using std::chrono::milliseconds;

const std::map<std::string, quality> qualities = {
    {"低", {640, 55, milliseconds(33)}},
    {"中", {800, 70, milliseconds(33)}},
    {"高", {960, 85, milliseconds(33)}},
    {"超清", {1280, 85, milliseconds(16)}},
    {"手动", {960, 80, milliseconds(33)}},
};

const std::vector<std::string> qualityNames = {"低", "中", "高", "超清", "手动"};

const std::vector<int64_t> widthLadder = {640, 800, 960, 1280};

}  // namespace pc_client
