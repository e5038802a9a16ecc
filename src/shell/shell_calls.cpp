// The command bridge of window "main" and the shell calls it admits.
#include <spdlog/spdlog.h>

#include <atomic>

#include "lib/app.hpp"
#include "shell/desktop_shell.hpp"
#include "shell/process.hpp"

namespace vtr::shell {

namespace {

// One call from the page. The answer may come from any thread; it reaches
// WebKit on the GTK thread. A call dropped without an answer is rejected, so
// the page's promise never hangs.
class BridgeCall : public lib::CommandCall {
public:
    // Takes its own references on the JS context and the reply, because the answer may come long
    // after the signal handler that passed them in has returned. The references are dropped in the
    // closure that answer() queues.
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
    // The text must already be valid JSON, such as null or a quoted string. reply_ok receives it
    // without a check here.
    void resolve(std::string json_value) override { answer(reply_ok(json_value)); }
    void reject(std::string text) override { answer(reply_error(text)); }

private:
    // Both outcomes and the destructor end here. The first caller wins and later ones return
    // without effect, so the reply is answered and its references released exactly once.
    void answer(std::string reply_text) {
        // The atomic exchange settles a race between threads: of two simultaneous callers, just
        // one sees false and goes on.
        if (answered_.exchange(true)) return;
        // The closure copies the two pointers and the text instead of capturing this, since the
        // call object may be destroyed before the GTK thread runs it. It also takes over the
        // references the constructor acquired.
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

// State that outlives open_file_dialog while the dialog is on screen: the pending call, and
// whether the answer is shaped for several paths or for one.
struct FileDialogRun {
    std::unique_ptr<lib::CommandCall> call;
    bool multiple = false;
};

// Adds one chooser filter per entry, with one pattern per extension. The chooser takes ownership
// of each new filter, so none is released here.
void apply_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, case_insensitive_pattern(ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

}  // namespace

// Routes one page message. Malformed input is rejected at once, shell calls go through their own
// admission check to call_shell, and other commands go to the library's dispatcher. The origin is
// built from the window's record, not from anything the message says about itself; an unknown
// window gets an empty page URL.
void DesktopShell::on_bridge_message(WebKitUserContentManager* manager, JSCValue* value,
                                     WebKitScriptMessageReply* reply) {
    const std::string label = label_of(manager);
    auto found = windows_.find(label);
    // The calling page is the page the view shows; the program's own pages
    // frame only their own origin (default-src 'self').
    CallOrigin origin{found == windows_.end() ? std::string() : found->second.committed_uri, label};

    char* json_text = jsc_value_to_json(value, 0);
    // A null result from the JSON conversion is read as an empty text, which avoids building a
    // string from a null pointer.
    auto message = read_bridge_message(json_text ? json_text : "");
    g_free(json_text);
    JSCContext* js = jsc_value_get_context(value);
    if (!message) {
        // No command is known yet, so a temporary call with an empty name carries the rejection
        // back to the page.
        BridgeCall("", "{}", label, js, reply).reject(message.error().text());
        return;
    }
    auto call = std::make_unique<BridgeCall>(message->cmd, message->args_json, label, js, reply);

    // Shell calls are tested first, so a command that counts as one never reaches the library's
    // dispatcher, even when it is refused.
    if (is_shell_call(message->cmd)) {
        if (!is_shell_call_admitted(message->cmd, origin)) {
            spdlog::warn("shell call {} refused for window {} ({})", message->cmd, label, origin.page_url);
            call->reject(not_allowed_text(message->cmd));
            return;
        }
        call_shell(label, *message, std::move(call));
        return;
    }
    // Without application state a command is refused with the same text as one that is not
    // admitted, so dispatch_command runs only with state present.
    if (!is_command_admitted(origin) || !state_) {
        spdlog::warn("command {} refused for window {} ({})", message->cmd, label, origin.page_url);
        call->reject(not_allowed_text(message->cmd));
        return;
    }
    std::unique_ptr<lib::CommandCall> command = std::move(call);
    // A false result with the call still held here means nobody took it, and it is answered as not
    // found. If the call was moved out, its new holder owns the answer.
    if (!lib::dispatch_command(state_, command) && command) command->reject(not_found_text(message->cmd));
}

// Each branch either answers the call or passes its ownership on. Answers are JSON text: a
// subscription id goes out as a bare number such as 7, and success without a value as null.
void DesktopShell::call_shell(const std::string& label, const BridgeMessage& message,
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
        open_file_dialog(message.args_json, cmd == "plugin:dialog|save", std::move(call));
    } else if (cmd == "plugin:dialog|message") {
        show_message(message.args_json, std::move(call));
    } else if (cmd == "plugin:app|version") {
        // The quotes are added by hand to form a JSON string, which holds as long as kVersion has
        // no character that JSON must escape.
        call->resolve("\"" + std::string(kVersion) + "\"");
    } else if (cmd == "plugin:process|restart") {
        restart(std::move(call));
    } else {
        // Admitted by the authority but not provided by this shell (the updater).
        call->reject(not_found_text(cmd));
    }
}

// Shows the chooser without blocking and returns; the response handler answers the call later.
// Unreadable arguments reject the call before any dialog is created.
void DesktopShell::open_file_dialog(const std::string& args_json, bool save, std::unique_ptr<lib::CommandCall> call) {
    auto options = read_file_dialog_args(args_json);
    if (!options) {
        call->reject(options.error().text());
        return;
    }
    // The dialog belongs to the main window, whichever window asked. Without a main window it
    // opens with no parent.
    auto main = windows_.find(std::string(kMainWindowLabel));
    GtkWindow* parent = main == windows_.end() ? nullptr : main->second.window;
    // Saving takes precedence: with save set, the directory option has no effect.
    GtkFileChooserAction action = save                 ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : options->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                       : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(options->title ? options->title->c_str() : nullptr, parent, action,
                                    save ? "_Speichern" : "_Öffnen", "_Abbrechen");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    apply_filters(chooser, options->filters);
    // Multiple selection makes no sense for a save target, so the option is dropped there, and the
    // answer is shaped as for a single path.
    const bool multiple = !save && options->multiple;
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (options->default_path) {
        const std::string& path = *options->default_path;
        // An existing directory is tested first and becomes the start folder in each mode. A bare
        // name such as plan.pdf then only prefills the name field when saving, and is ignored when
        // opening.
        if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(chooser, path.c_str());
        } else if (path.find('/') == std::string::npos) {
            if (save) gtk_file_chooser_set_current_name(chooser, path.c_str());
        } else if (save) {
            // A save target may not exist yet, so the path is split: /home/u/plan.pdf gives the
            // folder /home/u and the suggested name plan.pdf.
            GFile* file = g_file_new_for_path(path.c_str());
            GFile* folder = g_file_get_parent(file);
            char* base = g_file_get_basename(file);
            if (folder) gtk_file_chooser_set_current_folder_file(chooser, folder, nullptr);
            if (base) gtk_file_chooser_set_current_name(chooser, base);
            g_free(base);
            if (folder) g_object_unref(folder);
            g_object_unref(file);
        } else {
            gtk_file_chooser_set_filename(chooser, path.c_str());
        }
    }
    // The signal carries a plain pointer, so the run is handed over raw, and the handler puts it
    // back into a unique_ptr that frees it after answering.
    auto* run = new FileDialogRun{std::move(call), multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                         std::unique_ptr<FileDialogRun> run(static_cast<FileDialogRun*>(data));
                         std::vector<std::string> paths;
                         // Cancelling or closing leaves the list empty. That still resolves the
                         // call, so the page sees a choice of nothing and not an error.
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                             for (GSList* f = files; f; f = f->next) {
                                 paths.emplace_back(static_cast<char*>(f->data));
                                 g_free(f->data);
                             }
                             g_slist_free(files);
                         }
                         run->call->resolve(dialog_answer(paths, run->multiple));
                         // Drops the reference gtk_file_chooser_native_new returned. It was kept
                         // until now because nothing else here keeps the native dialog alive while
                         // it is shown.
                         g_object_unref(d);
                     }),
                     run);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Shows a message box with a single OK button and resolves with null on any response, so the page
// learns that the box was answered but not how.
void DesktopShell::show_message(const std::string& args_json, std::unique_ptr<lib::CommandCall> call) {
    auto args = read_message_dialog_args(args_json);
    if (!args) {
        call->reject(args.error().text());
        return;
    }
    auto main = windows_.find(std::string(kMainWindowLabel));
    GtkWindow* parent = main == windows_.end() ? nullptr : main->second.window;
    GtkMessageType type = args->kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                          : args->kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                               : GTK_MESSAGE_INFO;
    // The message is passed as an argument to "%s", so a percent sign in the page's text is shown
    // as it is and not read as a format directive.
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               type, GTK_BUTTONS_OK, "%s", args->message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), args->title ? args->title->c_str() : std::string(kProductName).c_str());
    // Ownership moves into the signal's data pointer; the handler wraps it again before resolving.
    auto* pending = call.release();
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                         std::unique_ptr<lib::CommandCall> call(static_cast<lib::CommandCall*>(data));
                         call->resolve("null");
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     pending);
    gtk_widget_show(dialog);
}

// Starts the executable again with the stored arguments and then ends this process. On success the
// page gets no answer, because the process ends first.
void DesktopShell::restart(std::unique_ptr<lib::CommandCall> call) {
    if (executable_.empty()) {
        call->reject("cannot restart: the program's executable is unknown");
        return;
    }
    // The new program must find the lock free, or it would hand itself over
    // to this one, which is about to end.
    if (release_instance_) release_instance_();
    auto child = spawn_program(executable_, args_);
    if (!child) {
        spdlog::error("{}", child.error().text());
        call->reject(child.error().text());
        return;
    }
    end_process(0);
}

// Replaces WebKit's own alert and confirm boxes with GTK ones titled with the product name.
// Returning FALSE for other types, such as prompt, leaves them to WebKit's default handling.
gboolean DesktopShell::on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    // For a view that is not inside a window, GTK returns the topmost widget it finds, so the type
    // is checked before the cast.
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWindow* parent = GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
    const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    GtkWidget* box = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
        webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), std::string(kProductName).c_str());
    // The page waits for the box without blocking the window loop.
    webkit_script_dialog_ref(dialog);
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                         auto* script_dialog = static_cast<WebKitScriptDialog*>(data);
                         // Setting the confirmed flag is valid for confirm dialogs only. Anything
                         // but OK, including closing the box, counts as not confirmed.
                         if (webkit_script_dialog_get_dialog_type(script_dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
                             webkit_script_dialog_confirm_set_confirmed(script_dialog, response == GTK_RESPONSE_OK);
                         webkit_script_dialog_close(script_dialog);
                         webkit_script_dialog_unref(script_dialog);
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     dialog);
    gtk_widget_show(box);
    return TRUE;
}

}  // namespace vtr::shell
