#include "shell/native_dialogs.hpp"

#include <memory>

#include "shell/config.hpp"
#include "text/controls.hpp"

namespace vtr::shell {

namespace {

struct FileDialogRun {
    std::function<void(std::vector<std::string>)> done;
};

struct MessageBoxRun {
    std::function<void()> closed;
};

void apply_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, case_insensitive_pattern(ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// A folder opens the dialog there; a bare name is what a save dialog
// offers; a path names the file to select or, for a save, its folder and
// name.
void apply_default_path(GtkFileChooser* chooser, const std::string& path, bool save) {
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (path.find('/') == std::string::npos) {
        if (save) gtk_file_chooser_set_current_name(chooser, path.c_str());
    } else if (save) {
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

}  // namespace

void show_file_dialog(GtkWindow* parent, FileDialogKind kind, const FileDialogOptions& options,
                      std::function<void(std::vector<std::string>)> done) {
    const bool save = kind == FileDialogKind::Save;
    GtkFileChooserAction action = save                ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::optional<std::string> title =
        options.title ? std::optional(text::single_line(*options.title)) : std::nullopt;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title ? title->c_str() : nullptr, parent, action,
                                                               save ? "_Speichern" : "_Öffnen", "_Abbrechen");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    apply_filters(chooser, options.filters);
    gtk_file_chooser_set_select_multiple(chooser, !save && options.multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (options.default_path) apply_default_path(chooser, *options.default_path, save);
    auto* run = new FileDialogRun{std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                         std::unique_ptr<FileDialogRun> run(static_cast<FileDialogRun*>(data));
                         std::vector<std::string> paths;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                             for (GSList* f = files; f; f = f->next) {
                                 paths.emplace_back(static_cast<char*>(f->data));
                                 g_free(f->data);
                             }
                             g_slist_free(files);
                         }
                         run->done(std::move(paths));
                         g_object_unref(d);
                     }),
                     run);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void show_message_box(GtkWindow* parent, const MessageDialogArgs& args, std::function<void()> closed) {
    GtkMessageType type = args.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                          : args.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                              : GTK_MESSAGE_INFO;
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               type, GTK_BUTTONS_OK, "%s", args.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), text::single_line(args.title ? *args.title : kProductName).c_str());
    auto* run = new MessageBoxRun{std::move(closed)};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                         std::unique_ptr<MessageBoxRun> run(static_cast<MessageBoxRun*>(data));
                         run->closed();
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     run);
    gtk_widget_show(dialog);
}

bool show_script_dialog(GtkWindow* parent, WebKitScriptDialog* dialog) {
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return false;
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
                         if (webkit_script_dialog_get_dialog_type(script_dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
                             webkit_script_dialog_confirm_set_confirmed(script_dialog, response == GTK_RESPONSE_OK);
                         webkit_script_dialog_close(script_dialog);
                         webkit_script_dialog_unref(script_dialog);
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     dialog);
    gtk_widget_show(box);
    return true;
}

}  // namespace vtr::shell
