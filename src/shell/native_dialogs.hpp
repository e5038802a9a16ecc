// The native dialogs: file open and save, message boxes, and the boxes that
// stand in for the page's alert and confirm. Each is modal to the parent
// window it is given (none: a free-standing dialog) and answers through its
// callback once the user has closed it; none blocks the window loop.
//
// GTK thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

#include "shell/bridge_protocol.hpp"

namespace vtr::shell {

enum class FileDialogKind { Open, Save };

// `chosen` receives the paths the user chose; none when the dialog was
// cancelled or closed. A save dialog never offers several files and asks
// before it overwrites one.
void show_file_dialog(GtkWindow* parent, FileDialogKind kind, const FileDialogOptions& options,
                      std::function<void(std::vector<std::string> chosen)> done);

// A message box with an OK button; the title is the product name when the
// arguments give none.
void show_message_box(GtkWindow* parent, const MessageDialogArgs& args, std::function<void()> closed);

// Answers an alert or confirm of the page with a native box; confirm learns
// whether OK was chosen. False for the dialog kinds left to WebKit (prompt,
// before-unload).
bool show_script_dialog(GtkWindow* parent, WebKitScriptDialog* dialog);

}  // namespace vtr::shell
