// The GTK thread: the one thread that may touch GTK and WebKit objects.
#pragma once

#include <functional>
#include <thread>

namespace vtr::shell {

// Runs `fn` on the GTK thread: at once when called there, else from the
// main loop.
void run_on_gtk(std::function<void()> fn);
// The GTK thread: the thread that first asks (run_desktop does, at start).
std::thread::id gtk_thread();

}  // namespace vtr::shell
