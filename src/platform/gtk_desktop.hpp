// The GTK clipboard and file dialogs. GTK is single-threaded: both are used only on the
// thread that runs the GTK main loop (the window's main thread, where synchronous
// commands run).
#pragma once
#include <functional>

#include "platform/clipboard.hpp"
#include "platform/dialogs.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkFileChooser GtkFileChooser;
typedef struct _GtkFileChooserNative GtkFileChooserNative;

namespace quorin::platform {

class GtkSystemClipboard final : public Clipboard {
public:
    std::optional<std::string> set_text(const std::string& text) override;
    std::optional<std::string> set_image(const RgbaImage& image) override;
};

// A file chooser of the window: modal over `parent` (when there is one yet) and opening in
// the user's Downloads folder, not in whatever folder the program was started from. The
// page's own file inputs use it as well.
GtkFileChooserNative* new_file_chooser(const std::string& title, GtkWindow* parent, int action);

// Releases a chooser once the events still queued for it (the release of the click or
// key that closed it) have been delivered, instead of tearing it down under them.
void release_file_chooser(GtkFileChooserNative* chooser);

// For a stop of the program: every file dialog on screen is answered as cancelled, and
// none opens from then on. GTK thread only.
void cancel_file_dialogs();
// A window loop that starts (again) takes dialogs again.
void allow_file_dialogs();

class GtkFileDialogs final : public Dialogs {
public:
    std::optional<std::filesystem::path> save(const SaveRequest& request) override;
    std::optional<std::filesystem::path> open(const OpenRequest& request) override;
    std::optional<std::filesystem::path> folder(const FolderRequest& request) override;

    // The window the dialogs belong to; none before it is built.
    GtkWindow* parent = nullptr;
    // Shows a prepared chooser and answers the chosen path, nullopt when cancelled: the
    // native dialog, or for the window's tests a stand-in that looks at the chooser (its
    // folder, name and filters) and answers as a person would.
    std::function<std::optional<std::filesystem::path>(GtkFileChooser*)> show;
};

}  // namespace quorin::platform
