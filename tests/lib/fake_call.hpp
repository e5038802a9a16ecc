// Drives commands through the command layer without a window.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/app.hpp"
#include "lib/app_state.hpp"
#include "lib/command_call.hpp"

namespace vtr::testing {

// What became of one command. When taken is false, nobody answered and body is empty.
struct CallResult {
    bool ok = false;
    std::string body;  // JSON text of the value, or the rejection text
    bool taken = true;
};

// Turns the single answer of a command into a value for the waiting thread. The promise is shared
// with call(), so it stays valid even if the answer arrives after call() has given up.
class FakeCall : public lib::CommandCall {
public:
    FakeCall(std::string name, std::string args, std::shared_ptr<std::promise<CallResult>> done)
        : name_(std::move(name)), args_(std::move(args)), done_(std::move(done)) {}

    const std::string& name() const override { return name_; }
    const std::string& args_json() const override { return args_; }
    const std::string& window_label() const override { return label_; }
    void resolve(std::string json) override { answer({true, std::move(json)}); }
    void reject(std::string text) override { answer({false, std::move(text)}); }

private:
    void answer(CallResult r) {
        // A command must resolve or reject exactly once. This check reports a second answer with a
        // clear text before the promise is touched.
        if (answered_) throw std::logic_error("call answered twice");
        answered_ = true;
        done_->set_value(std::move(r));
    }
    std::string name_, args_, label_ = "main";
    std::shared_ptr<std::promise<CallResult>> done_;
    bool answered_ = false;
};

// Dispatches one call and waits for its answer.
inline CallResult call(const std::shared_ptr<lib::AppState>& state, const std::string& name,
                       const std::string& args = "{}") {
    auto done = std::make_shared<std::promise<CallResult>>();
    auto future = done->get_future();
    std::unique_ptr<lib::CommandCall> c = std::make_unique<FakeCall>(name, args, done);
    // A name that is not taken returns here without waiting, since no answer would ever come.
    if (!lib::dispatch_command(state, c)) return {false, "", false};
    // The limit turns a forgotten answer into a test failure instead of a hang.
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        throw std::runtime_error("command " + name + " was not answered");
    return future.get();
}

// A shell that records what the commands asked of it.
class FakeApp : public lib::AppHandle {
public:
    void close_camera_windows() override {
        ++camera_closes;
        std::lock_guard lock(mutex);
        open_labels.clear();
    }
    void emit_to(const std::string&, const std::string&, const std::string&) override {}
    // Answers from another thread, as the window loop does; `window_failure`
    // makes the next window fail with that text.
    void open_camera_window(lib::CameraWindow window, std::function<void(std::optional<std::string>)> done) override {
        std::optional<std::string> outcome;
        {
            std::lock_guard lock(mutex);
            // Recorded even if the window is about to fail; only a successful one gets into
            // open_labels.
            windows.push_back(window);
            // Takes the text and clears it in one step, so a single failure is used up by a single
            // window.
            outcome = std::exchange(window_failure, std::nullopt);
            if (!outcome) open_labels.insert(window.label);
        }
        // Started after the lock is released, so the callback may use this object again without
        // blocking on the mutex.
        std::thread([done = std::move(done), outcome] { done(outcome); }).detach();
    }
    bool is_open(const std::string& label) {
        std::lock_guard lock(mutex);
        return open_labels.count(label) > 0;
    }
    std::atomic<int> camera_closes{0};
    // Taken by the methods here around the windows, the labels and the failure text. The counter
    // is atomic and does without it.
    std::mutex mutex;
    std::vector<lib::CameraWindow> windows;
    std::set<std::string> open_labels;
    std::optional<std::string> window_failure;
};

}  // namespace vtr::testing
