#include <gtk/gtk.h>

#include <vector>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/gtk_desktop.hpp"

namespace quorin::platform {
namespace {

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.label.c_str());
        for (const auto& ext : f.extensions) {
            // Patterns are case-sensitive; accept "x.CSV" as readily as "x.csv".
            std::string pattern = "*.";
            for (char c : ext) {
                // ASCII letters only: the window runs under the user's locale.
                const char lower = core::ascii_lower(c);
                if (lower >= 'a' && lower <= 'z') {
                    pattern += '[';
                    pattern += lower;
                    pattern += static_cast<char>(lower - 'a' + 'A');
                    pattern += ']';
                } else {
                    pattern += c;
                }
            }
            gtk_file_filter_add_pattern(filter, pattern.c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
}

// GTK may only be used from the thread that runs its main loop.
bool on_gtk_thread(const std::string& title) {
    if (g_main_context_is_owner(g_main_context_default())) return true;
    core::log_line("app", "dialog \"" + title + "\" asked for outside the main thread; taken as cancelled");
    return false;
}

// The file dialogs on screen, each waiting in a loop of its own, and whether the program
// is stopping (GTK thread only). gtk_native_dialog_run's own loop is one that a stop
// (gtk_main_quit) cannot end: a logout would wait on a dialog nobody answers.
struct DialogRun {
    GMainLoop* loop;
    int response = GTK_RESPONSE_CANCEL;
};
std::vector<DialogRun*> g_dialog_runs;
bool g_dialogs_stopping = false;

void on_dialog_response(GtkNativeDialog*, int response, gpointer p) {
    auto* run = static_cast<DialogRun*>(p);
    run->response = response;
    g_main_loop_quit(run->loop);
}

std::optional<std::filesystem::path> run_native(GtkFileChooser* chooser) {
    std::optional<std::filesystem::path> out;
    if (g_dialogs_stopping) return out;
    DialogRun run{g_main_loop_new(nullptr, FALSE)};
    const gulong handler = g_signal_connect(chooser, "response", G_CALLBACK(on_dialog_response), &run);
    g_dialog_runs.push_back(&run);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    g_main_loop_run(run.loop);
    std::erase(g_dialog_runs, &run);
    g_signal_handler_disconnect(chooser, handler);
    g_main_loop_unref(run.loop);
    if (run.response == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
            out = std::filesystem::path(name);
            g_free(name);
        }
    }
    return out;
}

// The folder every dialog opens in: Downloads (made when missing, as a save will need
// it), else the home folder.
std::filesystem::path start_folder() {
    std::error_code ec;
    std::filesystem::path dir = core::downloads_dir();
    std::filesystem::create_directories(dir, ec);
    if (std::filesystem::is_directory(dir, ec)) return dir;
    return core::user_profile_dir();
}

}  // namespace

void allow_file_dialogs() { g_dialogs_stopping = false; }

void cancel_file_dialogs() {
    g_dialogs_stopping = true;
    for (DialogRun* run : g_dialog_runs) {
        run->response = GTK_RESPONSE_CANCEL;
        g_main_loop_quit(run->loop);
    }
}

GtkFileChooserNative* new_file_chooser(const std::string& title, GtkWindow* parent, int action) {
    GtkFileChooserNative* d = gtk_file_chooser_native_new(title.c_str(), parent,
                                                          static_cast<GtkFileChooserAction>(action), nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), parent != nullptr);
    const std::string folder = start_folder().string();
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), folder.c_str());
    return d;
}

void release_file_chooser(GtkFileChooserNative* chooser) {
    // At idle priority: the input still queued for the closed dialog goes first, to a
    // dialog that is hidden but still there.
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(chooser));
    g_idle_add_full(G_PRIORITY_LOW, [](gpointer p) -> gboolean {
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(p));
        g_object_unref(p);
        return G_SOURCE_REMOVE;
    }, chooser, nullptr);
}

namespace {

std::optional<std::filesystem::path> run(GtkFileDialogs& self, GtkFileChooserNative* dialog) {
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    std::optional<std::filesystem::path> out = self.show ? self.show(chooser) : run_native(chooser);
    release_file_chooser(dialog);
    return out;
}

}  // namespace

std::optional<std::filesystem::path> GtkFileDialogs::save(const SaveRequest& r) {
    if (!on_gtk_thread(r.title)) return std::nullopt;
    GtkFileChooserNative* d = new_file_chooser(r.title, parent, GTK_FILE_CHOOSER_ACTION_SAVE);
    auto* chooser = GTK_FILE_CHOOSER(d);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!r.proposed_name.empty()) gtk_file_chooser_set_current_name(chooser, r.proposed_name.c_str());
    add_filters(chooser, r.filters);
    return run(*this, d);
}

std::optional<std::filesystem::path> GtkFileDialogs::open(const OpenRequest& r) {
    if (!on_gtk_thread(r.title)) return std::nullopt;
    GtkFileChooserNative* d = new_file_chooser(r.title, parent, GTK_FILE_CHOOSER_ACTION_OPEN);
    add_filters(GTK_FILE_CHOOSER(d), r.filters);
    return run(*this, d);
}

std::optional<std::filesystem::path> GtkFileDialogs::folder(const FolderRequest& r) {
    if (!on_gtk_thread(r.title)) return std::nullopt;
    return run(*this, new_file_chooser(r.title, parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER));
}

}  // namespace quorin::platform
