// The desktop front door: one GTK window "main" with a WebKitGTK view of the embedded
// page, served from the program's own secure scheme (quorin://app/). Commands arrive
// through the script-message handler "mv" and are answered with a reply; events reach
// the page by evaluating script on the main thread. Closing the window hides it to the
// tray while a tray host shows the tray icon, and otherwise ends the program with status
// 0; the tray's quit entry ends the program with status 0.
#pragma once
#include <atomic>
#include <memory>
#include <string>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "core/shell.hpp"
#include "platform/gtk_desktop.hpp"
#include "shell/gtk/main_executor.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCValue JSCValue;
typedef struct _GApplication GApplication;
typedef struct _WebKitScriptDialog WebKitScriptDialog;
typedef struct _WebKitFileChooserRequest WebKitFileChooserRequest;

namespace quorin::shell_gtk {

class Tray;

inline constexpr const char* kScheme = "quorin";
inline constexpr const char* kOrigin = "quorin://app";
inline constexpr const char* kTitle = "Quorin工作台";

// The window's size at opening and the smallest it can be made: 1440 × 900 and
// 1024 × 600, each cut to the monitor's work area (the screen less panels and docks) where
// that is smaller, so the window never opens past the screen's edge. An area of 0 × 0
// (none known) leaves the sizes as they are.
struct WindowSize {
    int width, height, min_width, min_height;
};
WindowSize window_size_for(int area_width, int area_height);

class WindowDoor final : public core::FrontDoor, public core::Shell {
public:
    // Initialises GTK; available() tells whether a display could be opened.
    WindowDoor(int argc, char** argv);
    ~WindowDoor() override;
    bool available() const { return available_; }

    core::Shell& shell() override { return *this; }
    core::Executor& main_executor() override { return executor_; }
    // Builds the window and the tray and runs the GTK main loop until quit.
    int run(core::Dispatcher& dispatcher, core::Services& services) override;
    // Through the session bus, where there is one: the program holding our data folder
    // registered a GApplication named after that folder, and its activation shows its window.
    bool ask_holder_to_show() override;
    // Shows why the program cannot start in a message dialog and waits for it to be closed.
    void refuse_to_start(const std::string& reason) override;

    // Shell: callable from any thread.
    void emit(const std::string& event, const json& payload) override;
    void show_main_window() override;
    void request_quit(int code) override;

    // For the window's own tests: the widgets behind the door and the tray's entries.
    GtkWidget* window() const { return window_; }
    WebKitWebView* web_view() const { return view_; }
    bool tray_built() const;
    bool tray_shown() const;  // a tray host shows the icon: closing hides the window
    void activate_tray_entry(const std::string& id);  // "show" or "quit"
    void tray_secondary_activate();
    // The window's file dialogs, where a test puts the stand-in that answers them.
    platform::GtkFileDialogs& file_dialogs() { return dialogs_; }

    // Where the window saves downloads: the user's Downloads folder, with a free name.
    static std::string download_destination(const std::string& suggested_name);

private:
    void build_window();
    void on_script_message(JSCValue* value, WebKitScriptMessageReply* reply);
    void inject_page_adapter();
    void show_script_dialog(WebKitScriptDialog* dialog);
    void choose_files(WebKitFileChooserRequest* request);
    void present(bool restore);

    friend struct DoorCallbacks;
    bool available_ = false;
    GtkMainExecutor executor_;
    core::Dispatcher* dispatcher_ = nullptr;
    core::Services* services_ = nullptr;
    GtkWidget* window_ = nullptr;
    GtkWidget* refusal_ = nullptr;  // the start-failure dialog while it is on screen (main thread only)
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    std::unique_ptr<Tray> tray_;
    GApplication* show_requests_ = nullptr;  // answers a later start's request to show us
    platform::GtkSystemClipboard clipboard_;
    platform::GtkFileDialogs dialogs_;
    std::atomic<int> exit_code_{0};
    std::atomic<bool> quitting_{false};
};

}  // namespace quorin::shell_gtk
