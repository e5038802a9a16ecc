#include "shell/desktop_shell.hpp"

#include <nlohmann/json.hpp>

#include "lib/app.hpp"

namespace vtr::shell {

namespace {

class ShellAppHandle : public lib::AppHandle {
public:
    explicit ShellAppHandle(DesktopShell* shell) : shell_(shell) {}
    void close_camera_windows() override {
        run_on_gtk([shell = shell_] { shell->close_camera_windows(); });
    }
    void open_camera_window(lib::CameraWindow window, std::function<void(std::optional<std::string>)> done) override {
        run_on_gtk([shell = shell_, window = std::move(window), done = std::move(done)] {
            done(shell->open_camera_window(window));
        });
    }
    void emit_to(const std::string& label, const std::string& event, const std::string& json_payload) override {
        run_on_gtk([shell = shell_, label, event, json_payload] { shell->emit_to(label, event, json_payload); });
    }

private:
    DesktopShell* shell_;  // lives until the process ends
};

}  // namespace

DesktopShell::DesktopShell(ShellContext context, std::vector<std::string> args, std::string executable, bool automation)
    : context_(std::move(context)),
      windows_(context_, automation,
               WindowHooks{
                   // A page that loads again has subscribed to nothing yet.
                   .page_loaded = [this](const std::string& label) { bridge_.forget_listeners(label); },
                   .removed = [this](const std::string& label) { bridge_.forget_listeners(label); },
                   .event = [this](const std::string& label, WindowEvent event) { on_window_event(label, event); },
               }),
      bridge_(windows_, std::move(args), std::move(executable)),
      handle_(std::make_shared<ShellAppHandle>(this)) {}

std::shared_ptr<lib::AppHandle> DesktopShell::app_handle() { return handle_; }

void DesktopShell::create_main_window() {
    windows_.create_main_window([this](WebKitUserContentManager* content) { bridge_.attach(content); });
}

void DesktopShell::on_window_event(const std::string& label, WindowEvent event) {
    if (label == kMainWindowLabel && event == WindowEvent::Destroyed) handle_->close_camera_windows();
}

void DesktopShell::on_second_instance(const std::vector<std::string>& args, const std::string&) {
    const std::string main(kMainWindowLabel);
    windows_.present(main);
    auto file = lib::find_export_argument(args);
    if (!file) return;
    emit_to(main, "open-import", nlohmann::json(*file).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace vtr::shell
