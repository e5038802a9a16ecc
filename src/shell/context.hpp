// The application context that the shell is built from: configuration,
// embedded assets, default window icon and call authority. Built once on a
// thread of its own before the shell starts, read only afterwards.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>
#include <vector>

#include "shell/asset_store.hpp"
#include "shell/config.hpp"

namespace vtr::shell {

struct ShellContext {
    WindowConfig window;
    AssetStore assets;
    // The default icon of every window, largest last; empty when the icon
    // images could not be read (a warning says why).
    std::vector<GdkPixbuf*> default_icon;
    std::string updater_settings;
};

ShellContext make_context(AssetStore assets, std::span<const IconImage> icon_images);

}  // namespace vtr::shell
