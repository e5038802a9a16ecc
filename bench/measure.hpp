// What the benchmarks share: this process's CPU time and running one
// coroutine on the program's runtime from the benchmark's main thread.
#pragma once

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <future>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.hpp"

namespace vtr::bench {

// User and system seconds of this process so far, all threads.
inline double own_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the program's network thread so far (the thread that carries
// the stack, the tunnels and the relays).
inline double network_thread_cpu_seconds() {
    static const clockid_t clock = [] {
        std::promise<pthread_t> self;
        boost::asio::post(vtr::runtime::network_thread(), [&] { self.set_value(pthread_self()); });
        clockid_t id{};
        pthread_getcpuclockid(self.get_future().get(), &id);
        return id;
    }();
    timespec t{};
    clock_gettime(clock, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Runs `op` on the runtime and waits for its result.
template <typename T>
T run(boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(vtr::runtime::runtime(), std::move(op), boost::asio::use_future).get();
}

}  // namespace vtr::bench
