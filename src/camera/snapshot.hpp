// Where a camera keeps its pictures, and one snapshot: a plain GET of the
// snapshot path, or for Reolink cameras a Snap through the JSON interface's
// login, at a reduced size when the main stream is larger than 1920 × 1080.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "camera/client.hpp"

namespace vtr::camera {

// The largest snapshot body.
inline constexpr std::uint64_t kSnapshotLimit = 20971520;

struct CameraPaths {
    std::optional<std::string> stream;
    std::string snapshot;

    bool operator==(const CameraPaths&) const = default;
};

// The vendor's paths, or the camera's custom path for both.
CameraPaths camera_paths(const plants::Camera& camera);

// The snapshot size for a main stream of `size` ("2560*1440", "3840x2160").
SnapSize snap_size_for(std::string_view size);

// One JPEG picture. May run several times at once for the same client.
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> fetch_snapshot(std::shared_ptr<CameraClient> client);

}  // namespace vtr::camera
