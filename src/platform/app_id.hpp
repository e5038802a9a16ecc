// The application identifier: the name of the program's folders under the
// user's data folders. It never changes, or users lose their plant list.
#pragma once

#include <string_view>

namespace vtr::platform {

inline constexpr std::string_view kAppId = "de.vantiro.app";

}  // namespace vtr::platform
