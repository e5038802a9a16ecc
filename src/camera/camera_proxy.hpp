// The local camera stream proxy of the current connection, as the core sees
// it: save_plant hands it a plant's new camera list.
#pragma once

#include <vector>

#include "plants/model.hpp"

namespace vtr::camera {

class CameraProxy {
public:
    virtual ~CameraProxy() = default;
    // Replaces the proxy's cameras; does not wait and does not fail.
    virtual void set_cameras(const std::vector<plants::Camera>& cameras) = 0;
};

}  // namespace vtr::camera
