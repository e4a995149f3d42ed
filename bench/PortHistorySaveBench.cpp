// How long the main thread is held while the port history is saved: a history
// of 200 entries, each with a favicon of the given size inline, loaded from the
// defaults file and saved again after a favicon changes. The defaults file
// itself is written by the defaults' own thread; this measures the caller's part.
// The peer is the JSON library serializing the same history once: the ratio says
// how many such serializations one save holds the main thread for.
//
//   PortHistorySaveBench [entries]

#include "app/session/PortForwards.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/values/Base64.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

using namespace wendar;

int main(int argc, char** argv) {
    const int entries = argc > 1 ? std::atoi(argv[1]) : 200;
    const auto folder =
        std::filesystem::temp_directory_path() / ("wendar-history-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    std::mt19937 random(42);
    std::printf("%d entries; main-thread time of one save (ms): median, max of 20; "
                "median against one serialization of the same history by the JSON library\n",
                entries);
    for (std::size_t iconBytes : {4u << 10, 16u << 10, 64u << 10, 256u << 10}) {
        const auto file = folder / ("defaults-" + std::to_string(iconBytes) + ".json");
        nlohmann::json array = nlohmann::json::array();
        {
            UserDefaults writer{UserDefaults::FileLocation{file}};
            for (int i = 0; i < entries; ++i) {
                // Noise does not compress: as large as such an icon's bytes get.
                Bytes icon(iconBytes);
                std::generate(icon.begin(), icon.end(), [&] { return std::uint8_t(random()); });
                array.push_back({{"endpoint", {{"host", "localhost"}, {"port", 3000 + i}}},
                                 {"localPort", 40000 + i},
                                 {"lastUsed", 800000000.0 - i},
                                 {"faviconData", base64Encoded(icon)},
                                 {"faviconSource", 2},
                                 {"title", "App " + std::to_string(i)},
                                 {"titleSource", 2}});
            }
            const std::string text = array.dump();
            writer.set(Bytes(text.begin(), text.end()), "PortForwardHistory_bench");
            writer.synchronize();
        }
        UserDefaults defaults{UserDefaults::FileLocation{file}};
        PortForwards forwards(defaults, "PortForwardHistory_bench", (folder / "favicons").string(),
                              [](const std::string&) {});
        forwards.loadHistory();
        std::vector<double> times;
        for (int round = 0; round < 20; ++round) {
            Bytes icon(iconBytes, std::uint8_t(round));
            const auto start = std::chrono::steady_clock::now();
            forwards.setFavicon({"localhost", 3000 + round}, icon, PortForwards::FaviconSource::startPage);
            times.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        defaults.synchronize();
        std::vector<double> peer;
        for (int round = 0; round < 20; ++round) {
            const auto start = std::chrono::steady_clock::now();
            const std::string text = array.dump();
            peer.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            if (text.empty()) {
                return 1;
            }
        }
        std::sort(times.begin(), times.end());
        std::sort(peer.begin(), peer.end());
        std::printf("icons of %4zu KiB (%5.1f MiB stored): %6.1f  %6.1f  ratio %5.2f\n", iconBytes >> 10,
                    double(std::filesystem::file_size(file)) / (1 << 20), times[times.size() / 2], times.back(),
                    times[times.size() / 2] / peer[peer.size() / 2]);
    }
    std::filesystem::remove_all(folder);
    return 0;
}
