#include "shell/context.hpp"

#include <spdlog/spdlog.h>

namespace vtr::shell {

namespace {

GdkPixbuf* load_png(const IconImage& image, std::string& error) {
    GInputStream* stream =
        g_memory_input_stream_new_from_data(image.png.data(), static_cast<gssize>(image.png.size()), nullptr);
    GError* err = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, &err);
    g_object_unref(stream);
    if (!pixbuf) {
        error = err ? err->message : "unreadable image";
        g_clear_error(&err);
        return nullptr;
    }
    if (!gdk_pixbuf_get_has_alpha(pixbuf)) {
        GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
        g_object_unref(pixbuf);
        pixbuf = with_alpha;
    }
    return pixbuf;
}

}  // namespace

ShellContext make_context(AssetStore assets, std::span<const IconImage> icon_images) {
    ShellContext context{main_window_config(), assets, {}, updater_settings_json()};
    std::string error = icon_images.empty() ? "the program carries no icon images" : "";
    for (const auto& image : icon_images) {
        GdkPixbuf* pixbuf = load_png(image, error);
        if (!pixbuf) break;
        context.default_icon.push_back(pixbuf);
    }
    if (!error.empty()) {
        spdlog::warn("failed to load the default window icon from the application icon resource: {}", error);
        for (auto* p : context.default_icon) g_object_unref(p);
        context.default_icon.clear();
    }
    return context;
}

}  // namespace vtr::shell
