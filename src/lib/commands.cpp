#include "lib/commands.hpp"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "lib/app.hpp"
#include "log/log.hpp"
#include "plants/model.hpp"
#include "platform/random.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"

namespace vtr::lib {

std::string error_text(ErrorChain e) { return e.text(); }

std::string random_hex(std::size_t n) { return platform::random_hex(n); }

Answer Answer::value(const nlohmann::ordered_json& j) { return {true, plants::dump(j)}; }

std::span<const CommandEntry> command_table() {
    static constexpr std::array table{
        CommandEntry{"list_plants", &list_plants, nullptr},
        CommandEntry{"save_plant", nullptr, &save_plant},
        CommandEntry{"delete_plant", &delete_plant, nullptr},
        CommandEntry{"connect", nullptr, &connect},
        CommandEntry{"disconnect", nullptr, &disconnect},
        CommandEntry{"close_vnc", nullptr, &close_vnc},
        CommandEntry{"status", nullptr, &status},
        CommandEntry{"export_plants", nullptr, &export_plants},
        CommandEntry{"import_open", nullptr, &import_open},
        CommandEntry{"import_apply", nullptr, nullptr, &import_apply},
        CommandEntry{"take_startup_file", &take_startup_file, nullptr},
        CommandEntry{"camera_open", nullptr, &camera_open},
        CommandEntry{"camera_check", nullptr, &camera_check},
        CommandEntry{"camera_web", nullptr, &camera_web},
        CommandEntry{"camera_ptz", nullptr, &camera_ptz},
        CommandEntry{"camera_ptz_presets", nullptr, &camera_ptz_presets},
        CommandEntry{"service_info", nullptr, &service_info},
        CommandEntry{"service_start", nullptr, &service_start},
        CommandEntry{"service_stop", nullptr, &service_stop},
    };
    return table;
}

namespace {

constexpr const char* kInternalError = "Interner Fehler";

// Answers a call exactly once; a call that is dropped unanswered (its task
// ended without an answer) is rejected rather than left hanging.
class CallAnswer {
public:
    explicit CallAnswer(std::unique_ptr<CommandCall> call) : call_(std::move(call)) {}
    CallAnswer(const CallAnswer&) = delete;
    CallAnswer& operator=(const CallAnswer&) = delete;
    ~CallAnswer() {
        if (call_) call_->reject(kInternalError);
    }

    void send(Answer a) {
        if (!call_) return;
        auto call = std::move(call_);
        if (a.ok)
            call->resolve(std::move(a.body));
        else
            call->reject(std::move(a.body));
    }

private:
    std::unique_ptr<CommandCall> call_;
};

Answer internal_error(const std::exception& e) {
    log::get(log::kApp)->error("Befehl fehlgeschlagen: {}", e.what());
    return Answer::error(std::string(kInternalError) + ": " + e.what());
}

// The answer of one body, with its argument errors and exceptions as answers.
template <typename Body>
Answer answer_of(Body&& body) {
    try {
        return body();
    } catch (const ArgError& e) {
        return Answer::error(e.what());
    } catch (const std::exception& e) {
        return internal_error(e);
    }
}

Result<Args> read_args(const CommandCall& call) {
    auto parsed = json::parse(call.args_json());
    if (!parsed) return ErrorChain("invalid args for command `" + call.name() + "`: " + parsed.error().text());
    if (parsed->kind != json::Kind::Object)
        return ErrorChain("invalid args for command `" + call.name() +
                          "`: " + "invalid type: " + json::describe(parsed.value()) + ", expected a map");
    return Args(call.name(), std::move(parsed).value());
}

}  // namespace

bool dispatch_command(const std::shared_ptr<AppState>& state, std::unique_ptr<CommandCall>& call) {
    const CommandEntry* entry = nullptr;
    for (const auto& e : command_table())
        if (e.name == call->name()) entry = &e;
    if (!entry) return false;

    auto args = read_args(*call);
    auto answer = std::make_shared<CallAnswer>(std::move(call));
    if (!args) {
        answer->send(Answer::error(std::move(args).error()));
        return true;
    }

    if (entry->in_handler) {
        answer->send(answer_of([&] { return entry->in_handler(*state, args.value()); }));
        return true;
    }

    if (entry->in_handler_then_pool) {
        BlockingWork work;
        Answer handled = answer_of([&] {
            work = entry->in_handler_then_pool(*state, args.value());
            return Answer::null();
        });
        if (!work) {
            answer->send(std::move(handled));
            return true;
        }
        boost::asio::post(runtime::blocking_pool(),
                          [state, work = std::move(work), answer] { answer->send(answer_of(work)); });
        return true;
    }

    TaskBody body = entry->task;
    runtime::spawn_task(
        runtime::runtime().get_executor(), std::string(entry->name),
        [state, body, args = std::move(args).value(), answer]() mutable -> boost::asio::awaitable<void> {
            Answer a;
            try {
                a = co_await body(state, std::move(args));
            } catch (const ArgError& e) {
                a = Answer::error(e.what());
            } catch (const std::exception& e) {
                a = internal_error(e);
            }
            answer->send(std::move(a));
        });
    return true;
}

Answer take_startup_file(AppState& state, const Args&) {
    auto path = state.startup_file.take();
    if (!path) return Answer::null();
    return Answer::value(nlohmann::ordered_json(*path));
}

}  // namespace vtr::lib
