#include "runtime/runtime.hpp"

#include <pthread.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace vtr::runtime {

namespace {

unsigned worker_count() {
    if (const char* v = std::getenv("VANTIRO_WORKER_THREADS")) {
        try {
            unsigned long n = std::stoul(v);
            if (n > 0 && n <= 1024) return static_cast<unsigned>(n);
        } catch (...) {}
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
