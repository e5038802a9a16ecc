#include "shell/bridge.hpp"

#include <spdlog/spdlog.h>

#include <atomic>

#include "lib/app.hpp"
#include "shell/config.hpp"
#include "shell/gtk_thread.hpp"
#include "shell/process.hpp"

namespace vtr::shell {

namespace {

// One call from the page. The answer may come from any thread; it reaches
// WebKit on the GTK thread. A call dropped without an answer is rejected, so
// the page's promise never hangs.
class BridgeCall : public lib::CommandCall {
public:
    BridgeCall(std::string name, std::string args_json, std::string label, JSCContext* js,
               WebKitScriptMessageReply* reply)
        : name_(std::move(name)),
          args_json_(std::move(args_json)),
          label_(std::move(label)),
          js_(JSC_CONTEXT(g_object_ref(js))),
          reply_(webkit_script_message_reply_ref(reply)) {}
    ~BridgeCall() override {
        if (!answered_.load()) answer(reply_error("the call ended without an answer"));
    }

    const std::string& name() const override { return name_; }
    const std::string& args_json() const override { return args_json_; }
    const std::string& window_label() const override { return label_; }
    void resolve(std::string json_value) override { answer(reply_ok(json_value)); }
    void reject(std::string text) override { answer(reply_error(text)); }

private:
    void answer(std::string reply_text) {
        if (answered_.exchange(true)) return;
        run_on_gtk([js = js_, reply = reply_, text = std::move(reply_text)] {
            JSCValue* value = jsc_value_new_string(js, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    }

    std::string name_, args_json_, label_;
    JSCContext* js_;
    WebKitScriptMessageReply* reply_;
    std::atomic<bool> answered_{false};
};

}  // namespace

Bridge::Bridge(const Windows& windows, std::vector<std::string> args, std::string executable)
    : windows_(windows),
      args_(std::move(args)),
      executable_(std::move(executable)),
      updater_(
          UpdaterSettings{update_endpoints(), std::string(update_pubkey()), std::string(kVersion), executable_, {}},
          [this](std::string event, std::string payload) {
              run_on_gtk([this, event = std::move(event), payload = std::move(payload)] {
                  emit_to(std::string(kMainWindowLabel), event, payload);
              });
          }) {}

void Bridge::attach(WebKitUserContentManager* content) {
    const std::string handler(kBridgeHandlerName);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
    g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                         static_cast<Bridge*>(self)->on_message(manager, value, reply);
                         return TRUE;
                     }),
                     this);
}

void Bridge::on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply) {
    const std::string label = windows_.label_of(manager);
    // The calling page is the page the view shows; the program's own pages
    // frame only their own origin (default-src 'self').
    CallOrigin origin{windows_.shown_page(label), label};

    char* json_text = jsc_value_to_json(value, 0);
    auto message = read_bridge_message(json_text ? json_text : "");
    g_free(json_text);
    JSCContext* js = jsc_value_get_context(value);
    if (!message) {
        BridgeCall("", "{}", label, js, reply).reject(message.error().text());
        return;
    }
    auto call = std::make_unique<BridgeCall>(message->cmd, message->args_json, label, js, reply);

    if (is_shell_call(message->cmd)) {
        if (!is_shell_call_admitted(message->cmd, origin)) {
            spdlog::warn("shell call {} refused for window {} ({})", message->cmd, label, origin.page_url);
            call->reject(not_allowed_text(message->cmd));
            return;
        }
        call_shell(label, *message, std::move(call));
        return;
    }
    if (!is_command_admitted(origin) || !state_) {
        spdlog::warn("command {} refused for window {} ({})", message->cmd, label, origin.page_url);
        call->reject(not_allowed_text(message->cmd));
        return;
    }
    std::unique_ptr<lib::CommandCall> command = std::move(call);
    if (!lib::dispatch_command(state_, command) && command) command->reject(not_found_text(message->cmd));
}

void Bridge::call_shell(const std::string& label, const BridgeMessage& message,
                        std::unique_ptr<lib::CommandCall> call) {
    const std::string& cmd = message.cmd;
    if (cmd == "plugin:event|listen") {
        auto id = subscriptions_.listen(label, message.args_json);
        if (id) {
            call->resolve(std::to_string(*id));
        } else {
            call->reject(id.error().text());
        }
    } else if (cmd == "plugin:event|unlisten") {
        auto done = subscriptions_.unlisten(label, message.args_json);
        if (done) {
            call->resolve("null");
        } else {
            call->reject(done.error().text());
        }
    } else if (cmd == "plugin:dialog|open" || cmd == "plugin:dialog|save") {
        open_file_dialog(message.args_json, cmd == "plugin:dialog|save" ? FileDialogKind::Save : FileDialogKind::Open,
                         std::move(call));
    } else if (cmd == "plugin:dialog|message") {
        show_message(message.args_json, std::move(call));
    } else if (cmd == "plugin:app|version") {
        call->resolve("\"" + std::string(kVersion) + "\"");
    } else if (cmd == "plugin:process|restart") {
        restart(std::move(call));
    } else if (cmd == "plugin:updater|check") {
        updater_.check(message.args_json, std::move(call));
    } else if (cmd == "plugin:updater|download_and_install") {
        updater_.download_and_install(std::move(call));
    } else {
        call->reject(not_found_text(cmd));
    }
}

void Bridge::open_file_dialog(const std::string& args_json, FileDialogKind kind,
                              std::unique_ptr<lib::CommandCall> call) {
    auto options = read_file_dialog_args(args_json);
    if (!options) {
        call->reject(options.error().text());
        return;
    }
    const bool multiple = kind == FileDialogKind::Open && options->multiple;
    show_file_dialog(windows_.window(std::string(kMainWindowLabel)), kind, *options,
                     [call = std::shared_ptr<lib::CommandCall>(std::move(call)),
                      multiple](std::vector<std::string> paths) { call->resolve(dialog_answer(paths, multiple)); });
}

void Bridge::show_message(const std::string& args_json, std::unique_ptr<lib::CommandCall> call) {
    auto args = read_message_dialog_args(args_json);
    if (!args) {
        call->reject(args.error().text());
        return;
    }
    show_message_box(windows_.window(std::string(kMainWindowLabel)), *args,
                     [call = std::shared_ptr<lib::CommandCall>(std::move(call))] { call->resolve("null"); });
}

void Bridge::restart(std::unique_ptr<lib::CommandCall> call) {
    if (executable_.empty()) {
        call->reject("Neustart nicht möglich: der Pfad des Programms ist unbekannt");
        return;
    }
    // The new program must find the lock free, or it would hand itself over
    // to this one, which is about to end.
    if (release_instance_) release_instance_();
    auto child = spawn_program(executable_, restart_arguments(args_));
    if (!child) {
        spdlog::error("{}", child.error().text());
        call->reject(child.error().text());
        return;
    }
    end_process(0);
}

void Bridge::emit_to(const std::string& label, const std::string& event, const std::string& json_payload) {
    WebKitWebView* view = windows_.view(label);
    if (!view || !subscriptions_.has_listener(label, event)) return;
    if (!g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr) ||
        !g_utf8_validate(json_payload.data(), static_cast<gssize>(json_payload.size()), nullptr)) {
        spdlog::warn("event {} not sent: not UTF-8", label);
        return;
    }
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "eventName", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&builder, "{sv}", "payloadJson", g_variant_new_string(json_payload.c_str()));
    const std::string body(kEventFunctionBody);
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), static_cast<gssize>(body.size()), g_variant_builder_end(&builder), nullptr, nullptr,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (error) {
                spdlog::debug("event delivery failed: {}", error->message);
                g_error_free(error);
            }
            if (value) g_object_unref(value);
        },
        nullptr);
}

}  // namespace vtr::shell
