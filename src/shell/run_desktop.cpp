#include <gtk/gtk.h>
#include <pthread.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "lib/app.hpp"
#include "shell/desktop_shell.hpp"
#include "shell/gtk_thread.hpp"
#include "shell/process.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"

namespace vtr::shell {

namespace {

constexpr size_t kContextThreadStack = 8 * 1024 * 1024;

[[noreturn]] void fail_start(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    end_process(101);
}

struct ContextJob {
    std::optional<ShellContext> context;
};

// Builds the context on a thread of its own with a fixed 8 MiB stack, so
// that the stack it gets does not depend on the main thread's limit; the
// main thread only waits.
std::optional<ShellContext> build_context_on_thread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextThreadStack);
    ContextJob job;
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            auto* job = static_cast<ContextJob*>(data);
            try {
                job->context.emplace(make_context(AssetStore(embedded_assets()), embedded_icon_images()));
            } catch (...) {
                job->context.reset();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fail_start("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    return std::move(job.context);
}

// The open list of a page's selection is the web view's own GTK pop-up: a
// window whose one child is a framed, scrolled list. The theme highlights a
// row there in white on #3584e4, 3.8:1; this darker blue gives the white text
// 6.3:1. The rule names that shape only, so the theme's other lists (those of
// the file dialogs among them) keep their look.
void darken_popup_list_selection() {
    static constexpr char kCss[] =
        "window > scrolledwindow.frame treeview.view:selected { background-color: #1a5fb4; color: #ffffff; }";
    GtkCssProvider* provider = gtk_css_provider_new();
    GError* error = nullptr;
    if (gtk_css_provider_load_from_data(provider, kCss, -1, &error)) {
        gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    } else {
        spdlog::warn("the pop-up lists keep the theme's selection colours: {}", error->message);
        g_error_free(error);
    }
    g_object_unref(provider);
}

std::string current_directory() {
    char* cwd = ::getcwd(nullptr, 0);
    std::string out = cwd ? cwd : "";
    std::free(cwd);
    return out;
}

}  // namespace

int run_desktop(const std::vector<std::string>& args) {
    gtk_thread();
    lib::init_logging();
    std::signal(SIGPIPE, SIG_IGN);

    // Read now: an update may replace the file under this path later.
    auto executable = own_executable();
    if (!executable) spdlog::warn("{}; restart is unavailable", executable.error().text());
    const bool automation = automation_requested(args);

    auto context = build_context_on_thread();
    if (!context) fail_start("the built-in configuration failed during its creation");

    // Building the application: a second start hands its command line over
    // and ends here, before it needs a display.
    auto folder = instance_folder();
    if (!folder) fail_start("Fehler beim Starten von Vantiro: " + folder.error().text());
    auto claim = claim_instance(*folder, SecondStart{args, current_directory()});
    if (!claim) fail_start("Fehler beim Starten von Vantiro: " + claim.error().text());
    if (claim->handed_over) end_process(0);

    g_set_prgname("vantiro");
    g_set_application_name(std::string(kProductName).c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        fail_start(std::string("Fehler beim Starten von Vantiro: cannot open display: ") + (display ? display : ""));
    }
    darken_popup_list_selection();

    auto* shell = new DesktopShell(std::move(*context), args, executable ? *executable : std::string(), automation);
    shell->create_main_window();

    auto state = lib::setup_app(args, shell->app_handle());
    if (!state) fail_start("error during the setup step: " + state.error().text());
    shell->set_app_state(std::move(*state));

    InstanceServer* server = claim->server.release();
    shell->set_instance_release([server] { server->release(); });
    server->start([shell](SecondStart start) {
        run_on_gtk([shell, start = std::move(start)] { shell->on_second_instance(start.args, start.cwd); });
    });

    gtk_main();
    end_process(0);
}

}  // namespace vtr::shell
