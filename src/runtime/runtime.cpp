#include "runtime/runtime.hpp"

#include <pthread.h>

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace vtr::runtime {

namespace {

unsigned worker_count() {
    if (const char* v = std::getenv("VANTIRO_WORKER_THREADS")) {
        unsigned n = 0;
        const std::string_view text(v);
        auto r = std::from_chars(text.data(), text.data() + text.size(), n);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size() && n > 0 && n <= 1024) return n;
    }
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

struct Runtime {
    Runtime() : work(io.get_executor()) {
        unsigned n = worker_count();
        for (unsigned i = 0; i < n; ++i)
            std::thread([this] {
                ::pthread_setname_np(::pthread_self(), "vtr-worker");
                io.run();
            }).detach();
    }
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
};

}  // namespace

boost::asio::io_context& runtime() {
    // Never destroyed: its threads run until the process ends with _exit.
    static Runtime* rt = new Runtime();
    return rt->io;
}

boost::asio::io_context& network_thread() {
    static auto* io = [] {
        auto* ctx = new boost::asio::io_context(1);
        std::thread([ctx] {
            // Named so that top -H and perf tell it from the workers.
            ::pthread_setname_np(::pthread_self(), "vtr-network");
            auto work = boost::asio::make_work_guard(*ctx);
            ctx->run();
        }).detach();
        return ctx;
    }();
    return *io;
}

boost::asio::thread_pool& blocking_pool() {
    static auto* pool = new boost::asio::thread_pool(4);
    return *pool;
}

}  // namespace vtr::runtime
