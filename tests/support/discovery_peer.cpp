// A program that finds senders the way the real one does, for tests that run
// it inside a network namespace of its own (one "machine" each):
//   discovery_peer send TCPPORT   sends (and so announces) until stdin ends
//   discovery_peer listen SECONDS prints "ADDRESS PORT NAME" for the first
//                                 sender heard and exits 0; 1 if none was
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "app.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string mode = argv[1];
    auto app = pc_client::NewApp();
    app->StartDiscovery(sharing::kAnnouncePort);
    if (mode == "send") {
        const std::string line = app->StartSend(std::stoi(argv[2]), "中", false);
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
        app->StopSend();
        return 0;
    }
    if (mode == "listen") {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(argv[2]));
        while (std::chrono::steady_clock::now() < until) {
            const auto heard = app->Status().senders;
            if (!heard.empty()) {
                std::printf("%s %d %s\n", heard[0].address.c_str(), heard[0].port, heard[0].name.c_str());
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 1;
    }
    return 2;
}
