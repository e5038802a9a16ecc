// The import of the largest exchange file that the size limit admits: as many
// plants of one name as fit, each with a camera and a visualisation, opened
// (decryption, reading, preview) and applied with every plant kept, first
// into an empty plant list, then once more into the list that now holds them
// all, where every name is taken. Wall seconds of each step.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "lib/commands.hpp"
#include "measure.hpp"
#include "plants/fake_sealer.hpp"
#include "transfer/exchange.hpp"
#include "transfer/files.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vtr::bench::run;

namespace {

const std::string kWgConfig =
    "[Interface]\nPrivateKey = AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\nAddress = 10.8.0.2/24\n"
    "[Peer]\nPublicKey = ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=\nEndpoint = 127.0.0.1:51820\n"
    "AllowedIPs = 10.8.0.0/24\n";
const std::string kPassword = "geheim123";

vtr::transfer::ExportedPlant record() {
    vtr::plants::Plant p;
    p.name = "Werk";
    p.wg_config = kWgConfig;
    p.vnc_host = "10.8.0.10";
    p.vnc_port = 5900;
    p.vnc_password = "vnc-pw";
    p.visus.push_back({"v", "Halle", "10.8.0.11", 5900, "visu-pw", false});
    p.cameras.push_back(vtr::plants::Camera{
        "c", "Tor", vtr::plants::CameraVendor::Axis, "10.8.0.20", 80, "admin", "cam-pw", false, {}});
    return vtr::transfer::to_exported_plant(p, true);
}

// Writes an export file of `n` plants and returns its size.
std::uintmax_t write_file(const fs::path& path, std::size_t n) {
    auto written = run(vtr::transfer::export_plants(std::vector(n, record()), path.string(), kPassword));
    if (!written) throw std::runtime_error(written.error().text());
    return fs::file_size(path);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / ("vtr-import-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path file = dir / "anlagen.vantiro";

    // The largest count whose file stays within the limit.
    constexpr std::size_t kSample = 1000;
    const double per_plant = static_cast<double>(write_file(file, kSample)) / kSample;
    auto n = static_cast<std::size_t>(vtr::transfer::kMaxImportFileSize / per_plant);
    while (write_file(file, n) > vtr::transfer::kMaxImportFileSize) n -= n / 100 + 1;
    const double mib = static_cast<double>(fs::file_size(file)) / (1024 * 1024);

    vtr::plants::PlantStore store{dir / "plants.dat", dir / "plants.json",
                                  std::make_shared<vtr::testing::FakeSealer>()};
    auto state = std::make_shared<vtr::lib::AppState>(store, std::nullopt, nullptr);
    std::string choices = "[";
    for (std::size_t i = 0; i < n; ++i) choices += (i ? ",[" : "[") + std::to_string(i) + ",\"keep\"]";
    choices += "]";
    const auto open_args = vtr::json::parse(R"({"path":")" + file.string() + R"(","password":")" + kPassword + "\"}");
    const auto apply_args = vtr::json::parse(R"({"choices":)" + choices + "}");

    std::printf("file: %zu plants of one name, %.2f MiB (limit %.0f MiB)\n", n, mib,
                static_cast<double>(vtr::transfer::kMaxImportFileSize) / (1024 * 1024));
    for (const char* into : {"an empty list", "a list of all of them"}) {
        auto start = Clock::now();
        auto opened = run(vtr::lib::import_open(state, vtr::lib::Args("import_open", open_args.value())));
        const double open_s = seconds_since(start);
        if (!opened.ok) throw std::runtime_error(opened.body);
        start = Clock::now();
        auto applied = vtr::lib::import_apply(*state, vtr::lib::Args("import_apply", apply_args.value()))();
        const double apply_s = seconds_since(start);
        if (!applied.ok) throw std::runtime_error(applied.body);
        std::printf("into %s: import_open %.2f s, import_apply (all kept) %.2f s\n", into, open_s, apply_s);
    }
    fs::remove_all(dir);
    return 0;
}
