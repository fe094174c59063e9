// The tray icon "main-tray" (AppIndicator): a menu with "显示主窗口" and "退出". The
// indicator has no left-click signal; its secondary activation (middle click on most
// hosts) shows and focuses the window.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _AppIndicator AppIndicator;
typedef struct _GDBusConnection GDBusConnection;

namespace quorin::shell_gtk {

class Tray {
public:
    struct Handlers {
        std::function<void()> show;        // menu entry "show": show, restore, focus
        std::function<void()> quit;        // menu entry "quit"
    };
    // Builds the tray; on failure returns nullopt and sets `error`.
    static std::unique_ptr<Tray> build(Handlers handlers, std::string& error);
    ~Tray();
    void activate(const std::string& id);  // the menu entry of that id, as if chosen
    void secondary_activate();
    // Whether a tray host (a StatusNotifierWatcher on the session bus) has taken the
    // indicator in, so the user can see it. The library builds the indicator even when no
    // host runs, and then nothing shows it.
    bool shown() const;

private:
    Tray() = default;
    Handlers handlers_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    GtkWidget* show_item_ = nullptr;
    GtkWidget* quit_item_ = nullptr;
    GDBusConnection* bus_ = nullptr;  // none when there is no session bus
};

}  // namespace quorin::shell_gtk
