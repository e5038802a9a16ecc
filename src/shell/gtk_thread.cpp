#include "shell/gtk_thread.hpp"

#include <glib.h>

namespace vtr::shell {

namespace {

using Task = std::function<void()>;

gboolean run_task(gpointer data) {
    (*static_cast<Task*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<Task*>(data); }

}  // namespace

void run_on_gtk(std::function<void()> fn) {
    // Before the window loop runs, g_main_context_invoke would run `fn` on a
    // calling worker thread; only the GTK thread runs it directly.
    if (std::this_thread::get_id() == gtk_thread()) {
        fn();
        return;
    }
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new Task(std::move(fn)), delete_task);
}

std::thread::id gtk_thread() {
    static const std::thread::id id = std::this_thread::get_id();
    return id;
}

}  // namespace vtr::shell
