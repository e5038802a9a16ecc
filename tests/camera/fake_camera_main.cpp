// The fake camera as a program of its own, for the tests in the real window:
//
//   vtr_fake_camera PICTURE_DIR LOG_FILE VENDOR[:USER:PASSWORD[:AUTH]]...
//
// starts one camera per VENDOR argument (axis, reolink, mobotix, other) on
// 127.0.0.1, each serving the *.jpg files of PICTURE_DIR in name order as its
// pictures; AUTH is basic, md5, sha256 or both (Digest offering both), none
// without it. Prints "ports P1 P2 …" on one line once they listen, then
// appends to LOG_FILE one JSON line per request a camera reads
// ({"camera": index, "method", "target", "cmd", "param"}) and one
// ({"open": [connections per camera]}) whenever the open connections change.
// Runs until it is ended by a signal or its standard input closes.
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "camera/fake_camera.hpp"

namespace {

using vtr::testing::FakeCamera;
namespace fs = std::filesystem;

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
        auto at = s.find(sep, from);
        out.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return out;
        from = at + 1;
    }
}

std::optional<vtr::plants::CameraVendor> vendor_of(const std::string& name) {
    using V = vtr::plants::CameraVendor;
    if (name == "axis") return V::Axis;
    if (name == "reolink") return V::Reolink;
    if (name == "mobotix") return V::Mobotix;
    if (name == "other") return V::Other;
    return std::nullopt;
}

std::optional<FakeCamera::Auth> auth_of(const std::string& name) {
    using A = FakeCamera::Auth;
    if (name.empty() || name == "none") return A::None;
    if (name == "basic") return A::Basic;
    if (name == "md5") return A::DigestMd5;
    if (name == "sha256") return A::DigestSha256;
    if (name == "both") return A::DigestBoth;
    return std::nullopt;
}

std::vector<std::string> read_pictures(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".jpg") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

bool input_closed() {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::read(STDIN_FILENO, &c, 1) <= 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: vtr_fake_camera PICTURE_DIR LOG_FILE VENDOR[:USER:PASSWORD[:AUTH]]...\n";
        return 2;
    }
    const auto pictures = read_pictures(argv[1]);
    if (pictures.empty()) {
        std::cerr << "no *.jpg in " << argv[1] << "\n";
        return 2;
    }
    std::vector<std::unique_ptr<FakeCamera>> cameras;
    for (int i = 3; i < argc; ++i) {
        auto parts = split(argv[i], ':');
        parts.resize(std::max<std::size_t>(parts.size(), 4));
        auto vendor = vendor_of(parts[0]);
        auto auth = auth_of(parts[3]);
        if (!vendor || !auth) {
            std::cerr << "unknown camera " << argv[i] << "\n";
            return 2;
        }
        auto cam = std::make_unique<FakeCamera>(*vendor, parts[1], parts[2]);
        cam->require(*auth);
        cam->serve_pictures(pictures, std::chrono::milliseconds(100));
        cameras.push_back(std::move(cam));
    }
    std::cout << "ports";
    for (const auto& c : cameras) std::cout << ' ' << c->port();
    std::cout << std::endl;

    std::ofstream log(argv[2], std::ios::app);
    std::vector<std::size_t> logged(cameras.size(), 0);
    std::vector<int> open(cameras.size(), 0);
    while (!input_closed()) {
        std::vector<int> now;
        for (std::size_t i = 0; i < cameras.size(); ++i) {
            auto requests = cameras[i]->requests();
            for (std::size_t k = logged[i]; k < requests.size(); ++k) {
                const auto& r = requests[k];
                nlohmann::json line = {{"camera", i},
                                       {"method", r.method},
                                       {"target", r.target},
                                       {"cmd", r.reolink_cmd},
                                       {"param", r.reolink_param}};
                log << line.dump() << '\n';
            }
            logged[i] = requests.size();
            now.push_back(cameras[i]->open_connections());
        }
        if (now != open) {
            open = now;
            log << nlohmann::json({{"open", open}}).dump() << '\n';
        }
        log.flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}
