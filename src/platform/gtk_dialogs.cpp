#include <gtk/gtk.h>

#include "core/log.hpp"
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

std::optional<std::filesystem::path> run(GtkFileChooserNative* dialog) {
    std::optional<std::filesystem::path> out;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            out = std::filesystem::path(name);
            g_free(name);
        }
    }
    g_object_unref(dialog);
    return out;
}

}  // namespace

std::optional<std::filesystem::path> GtkFileDialogs::save(const SaveRequest& r) {
    if (!on_gtk_thread(r.title)) return std::nullopt;
    GtkFileChooserNative* d =
        gtk_file_chooser_native_new(r.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(d);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!r.proposed_name.empty()) gtk_file_chooser_set_current_name(chooser, r.proposed_name.c_str());
    add_filters(chooser, r.filters);
    return run(d);
}

std::optional<std::filesystem::path> GtkFileDialogs::open(const OpenRequest& r) {
    if (!on_gtk_thread(r.title)) return std::nullopt;
    GtkFileChooserNative* d =
        gtk_file_chooser_native_new(r.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    add_filters(GTK_FILE_CHOOSER(d), r.filters);
    return run(d);
}

std::optional<std::filesystem::path> GtkFileDialogs::folder(const FolderRequest& r) {
    if (!on_gtk_thread(r.title)) return std::nullopt;
    GtkFileChooserNative* d = gtk_file_chooser_native_new(r.title.c_str(), nullptr,
                                                          GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    return run(d);
}

}  // namespace quorin::platform
