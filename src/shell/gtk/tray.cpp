#include "shell/gtk/tray.hpp"

#include <gtk/gtk.h>
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
#include <libayatana-appindicator/app-indicator.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include <filesystem>

#include "core/paths.hpp"
#include "shell/gtk/window_door.hpp"

namespace quorin::shell_gtk {
namespace {

constexpr const char* kTrayId = "main-tray";
constexpr const char* kIconName = "quorin-tray";

void on_item(GtkMenuItem*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }

// The indicator takes an icon by name from a theme folder: the application's default
// window icon, saved as a PNG into a private folder of our own.
bool write_icon(std::filesystem::path& dir, std::string& error) {
    GList* icons = gtk_window_get_default_icon_list();
    if (!icons) {
        error = "asset not found: default_window_icon";
        return false;
    }
    GdkPixbuf* best = nullptr;
    for (GList* l = icons; l; l = l->next) {
        auto* pb = GDK_PIXBUF(l->data);
        if (!best || gdk_pixbuf_get_width(pb) > gdk_pixbuf_get_width(best)) best = pb;
    }
    dir = core::data_dir() / "icons";
    core::ensure_private_dir(dir);
    GError* err = nullptr;
    std::string file = (dir / (std::string(kIconName) + ".png")).string();
    bool ok = gdk_pixbuf_save(best, file.c_str(), "png", &err, nullptr);
    g_list_free(icons);
    if (!ok) {
        error = err ? err->message : "cannot save the tray icon";
        if (err) g_error_free(err);
    }
    return ok;
}

}  // namespace

std::unique_ptr<Tray> Tray::build(Handlers handlers, std::string& error) {
    std::unique_ptr<Tray> t(new Tray());
    t->handlers_ = std::move(handlers);

    t->menu_ = gtk_menu_new();
    g_object_ref_sink(t->menu_);
    t->show_item_ = gtk_menu_item_new_with_label("显示主窗口");
    t->quit_item_ = gtk_menu_item_new_with_label("退出");
    if (!t->menu_ || !t->show_item_ || !t->quit_item_) {
        error = "cannot create the tray menu";
        return nullptr;
    }
    g_signal_connect(t->show_item_, "activate", G_CALLBACK(on_item), &t->handlers_.show);
    g_signal_connect(t->quit_item_, "activate", G_CALLBACK(on_item), &t->handlers_.quit);
    gtk_menu_shell_append(GTK_MENU_SHELL(t->menu_), t->show_item_);
    gtk_menu_shell_append(GTK_MENU_SHELL(t->menu_), t->quit_item_);
    gtk_widget_show_all(t->menu_);

    std::filesystem::path icon_dir;
    if (!write_icon(icon_dir, error)) return nullptr;

    // Without a tray host the indicator falls back to a status icon, and on the way looks
    // for its icon folder in the icon theme's search path with a loop that runs past the
    // end of that list when the folder is missing. Listing the folder first keeps it there.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_dir.c_str());

    // The indicator watches for the tray host and asks for the session bus at the same
    // time; when the host's answer comes back before the bus does, it never registers and
    // the icon stays unseen. Holding the bus open first makes the bus come first.
    GError* bus_error = nullptr;
    t->bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error);
    if (bus_error) g_error_free(bus_error);

    t->indicator_ = app_indicator_new_with_path(kTrayId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                icon_dir.c_str());
    if (!t->indicator_) {
        error = "cannot create the tray icon";
        return nullptr;
    }
    app_indicator_set_title(t->indicator_, kTitle);
    app_indicator_set_menu(t->indicator_, GTK_MENU(t->menu_));
    // There is no left-click signal: the secondary activation brings the window up.
    app_indicator_set_secondary_activate_target(t->indicator_, t->show_item_);
    app_indicator_set_status(t->indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return t;
}

Tray::~Tray() {
    if (indicator_) g_object_unref(indicator_);
    if (menu_) g_object_unref(menu_);
    if (bus_) g_object_unref(bus_);
}

void Tray::activate(const std::string& id) {
    if (id == "show") gtk_menu_item_activate(GTK_MENU_ITEM(show_item_));
    else if (id == "quit") gtk_menu_item_activate(GTK_MENU_ITEM(quit_item_));
}

void Tray::secondary_activate() { gtk_menu_item_activate(GTK_MENU_ITEM(show_item_)); }

bool Tray::shown() const {
    // The library keeps this up to date from the watcher's answers and its name owner.
    gboolean connected = FALSE;
    if (indicator_) g_object_get(indicator_, "connected", &connected, nullptr);
    return connected != FALSE;
}

}  // namespace quorin::shell_gtk
