#include "shell/gtk/window_door.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "core/assets.hpp"
#include "core/locale.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "shell/gtk/app_icon.hpp"
#include "shell/gtk/rendering.hpp"
#include "shell/gtk/tray.hpp"

namespace quorin::shell_gtk {
namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 1440, kHeight = 900, kMinWidth = 1024, kMinHeight = 600;
const std::string kPagePrefix = std::string(kOrigin) + "/";

// The work area of the monitor the window opens on (the primary one, else the first);
// 0 × 0 when the display names none.
GdkRectangle work_area() {
    GdkRectangle area{0, 0, 0, 0};
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return area;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor) gdk_monitor_get_workarea(monitor, &area);
    return area;
}

std::string asset_text(const char* path) {
    const core::Asset* a = core::find_asset(path);
    return a ? std::string(a->bytes) : std::string();
}

// Runs `fn` on the main thread, from any thread.
void on_main(std::function<void()> fn) {
    auto* job = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

bool set_default_icon() {
    GdkPixbuf* pb = draw_app_icon(256);
    if (!pb) return false;
    gtk_window_set_default_icon(pb);
    g_object_unref(pb);
    return true;
}

// The embedded page, served under quorin://app/.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    char* unescaped = raw_path ? g_uri_unescape_string(raw_path, nullptr) : nullptr;
    std::string path = unescaped ? unescaped : "";
    g_free(unescaped);
    if (path.empty() || path == "/") path = "/index.html";
    const core::Asset* a = std::string_view(uri).starts_with(kPagePrefix) ? core::find_asset(path) : nullptr;
    if (!a) {
        GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        return;
    }
    // The bytes are part of the program and live as long as it does: no copy.
    GInputStream* stream = g_memory_input_stream_new_from_data(a->bytes.data(), static_cast<gssize>(a->bytes.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(a->bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    std::string mime(a->mime);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Only the program's own documents (and the blank, blob and data documents a page makes
// for itself) may load; links to the web go through app_open_external.
bool allowed_navigation(const char* uri) {
    if (!uri) return false;
    std::string_view u = uri;
    return u.starts_with(kPagePrefix) || u.starts_with("about:") || u.starts_with("blob:" + std::string(kOrigin) + "/") ||
           u.starts_with("data:");
}

}  // namespace

WindowSize window_size_for(int area_width, int area_height) {
    auto fit = [](int want, int area) { return area > 0 && area < want ? area : want; };
    return {fit(kWidth, area_width), fit(kHeight, area_height), fit(kMinWidth, area_width), fit(kMinHeight, area_height)};
}

// Static trampolines for the GTK and WebKit signals.
struct DoorCallbacks {
    static gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer self) {
        auto* door = static_cast<WindowDoor*>(self);
        if (door->tray_shown()) {
            gtk_widget_hide(w);
        } else {
            // Without a tray the user can see, a hidden window could never come back:
            // closing ends the program.
            if (door->tray_) core::log_line("app", "no tray host shows the tray icon: closing the window ends the program");
            door->request_quit(0);
        }
        return TRUE;
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self) {
        static_cast<WindowDoor*>(self)->on_script_message(value, reply);
        return TRUE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self) {
        static_cast<WindowDoor*>(self)->inject_page_adapter();
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        switch (type) {
            case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
                auto* action = webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                if (allowed_navigation(uri)) {
                    webkit_policy_decision_use(decision);
                } else {
                    core::log_line("app", "navigation refused");
                    webkit_policy_decision_ignore(decision);
                }
                return TRUE;
            }
            case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
                webkit_policy_decision_ignore(decision);
                return TRUE;
            case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
                auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
                if (!webkit_response_policy_decision_is_mime_type_supported(r)) webkit_policy_decision_download(decision);
                else webkit_policy_decision_use(decision);
                return TRUE;
            }
            default:
                return FALSE;
        }
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
        static_cast<WindowDoor*>(self)->show_script_dialog(dialog);
        return TRUE;
    }

    static gboolean on_run_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer self) {
        static_cast<WindowDoor*>(self)->choose_files(request);
        return TRUE;
    }

    static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
        std::string dest = WindowDoor::download_destination(suggested ? suggested : "");
        gchar* uri = g_filename_to_uri(dest.c_str(), nullptr, nullptr);
        if (uri) {
            webkit_download_set_destination(download, uri);
            g_free(uri);
        }
        return TRUE;
    }

    static void on_download_failed(WebKitDownload*, GError* error, gpointer) {
        core::log_line("app", std::string("download failed: ") + (error ? error->message : ""));
    }

    static void on_download_finished(WebKitDownload* download, gpointer) {
        if (const char* d = webkit_download_get_destination(download)) {
            gchar* file = g_filename_from_uri(d, nullptr, nullptr);
            if (file) core::log_line("app", std::string("download saved: ") + file);
            g_free(file);
        }
    }

    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
        g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), self);
        g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), self);
        g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), self);
    }
};

WindowDoor::WindowDoor(int argc, char** argv) {
    int c = argc;
    char** v = argv;
    available_ = gtk_init_check(&c, &v);
    // The toolkit has just set the user's locale, also when no display could be opened and
    // the program serves over HTTP instead: files keep their full stops.
    core::keep_c_numeric_locale();
}

WindowDoor::~WindowDoor() {
    if (show_requests_) g_object_unref(show_requests_);
}

std::string WindowDoor::download_destination(const std::string& suggested) {
    // Only a file name is taken from the page: never a folder, never a way out of Downloads.
    return platform::free_download_path(suggested).string();
}

void WindowDoor::build_window() {
    if (!set_default_icon()) core::log_line("app", "the application icon could not be loaded");

    fs::path base = core::data_dir() / "webview";
    core::ensure_private_dir(base / "data");
    core::ensure_private_dir(base / "cache");
    std::string data_dir = (base / "data").string(), cache_dir = (base / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(context, kScheme, serve_asset, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    g_signal_connect(context, "download-started", G_CALLBACK(DoorCallbacks::on_download_started), this);

    content_ = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, "mv", nullptr);
    g_signal_connect(content_, "script-message-with-reply-received::mv", G_CALLBACK(DoorCallbacks::on_message), this);
    // The shell object and the adapter are in place before any page script runs; the
    // page-load hook evaluates the adapter again on every load, which its flag ignores.
    for (const char* path : {"/__mv/shell-events.js", "/__mv/bridge-window.js", "/__mv/adapter.js"}) {
        std::string src = asset_text(path);
        if (src.empty()) continue;
        WebKitUserScript* script = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_, script);
        webkit_user_script_unref(script);
    }

    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content_, nullptr));
    g_object_unref(context);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Where OpenGL is drawn in software, the page's animations (a spinner over a crawl)
    // would be composited on the processor frame by frame, on every core; plain drawing
    // repaints only what changed.
    if (renders_in_software()) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        core::log_line("app", "OpenGL is drawn in software: the page is drawn without accelerated compositing");
    }
    g_signal_connect(view_, "load-changed", G_CALLBACK(DoorCallbacks::on_load_changed), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(DoorCallbacks::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(DoorCallbacks::on_create), this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(DoorCallbacks::on_script_dialog), this);
    g_signal_connect(view_, "run-file-chooser", G_CALLBACK(DoorCallbacks::on_run_file_chooser), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window_, "main");
    gtk_window_set_title(GTK_WINDOW(window_), kTitle);
    const GdkRectangle area = work_area();
    const WindowSize size = window_size_for(area.width, area.height);
    gtk_window_set_default_size(GTK_WINDOW(window_), size.width, size.height);
    GdkGeometry hints{};
    hints.min_width = size.min_width;
    hints.min_height = size.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    // On a screen smaller than the window the window manager fits it, title bar included,
    // to the work area.
    if (size.width < kWidth || size.height < kHeight) gtk_window_maximize(GTK_WINDOW(window_));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(DoorCallbacks::on_delete), this);

    dialogs_.parent = GTK_WINDOW(window_);

    webkit_web_view_load_uri(view_, (kPagePrefix + "index.html#/").c_str());
    gtk_widget_show_all(window_);
}

// The program's own message box carries its name, in the title bar and for a screen
// reader: GTK names a message box by its kind ("Information", "Question", "Error") for
// assistive technology, whatever its title.
static void name_message_box(GtkWidget* box) {
    gtk_window_set_title(GTK_WINDOW(box), kTitle);
    atk_object_set_name(gtk_widget_get_accessible(box), kTitle);
}

// The page's alert, confirm and prompt as the program's own dialogs: titled with its name
// and with Chinese buttons, where WebKit's would show the page's address and "Close".
// Shown without a nested main loop; the page waits until the dialog is answered.
void WindowDoor::show_script_dialog(WebKitScriptDialog* dialog) {
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    const bool leave = type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM;
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(window_), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                                            GTK_BUTTONS_NONE, "%s", webkit_script_dialog_get_message(dialog));
    name_message_box(box);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT)
        gtk_dialog_add_button(GTK_DIALOG(box), leave ? "留在此页" : "取消", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(box), leave ? "离开此页" : "确定", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
        GtkWidget* entry = gtk_entry_new();
        gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(dialog));
        gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
        gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))), entry);
        g_object_set_data(G_OBJECT(box), "entry", entry);
    }
    webkit_script_dialog_ref(dialog);
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* box, gint response, gpointer p) {
                         auto* dialog = static_cast<WebKitScriptDialog*>(p);
                         const bool ok = response == GTK_RESPONSE_OK;
                         switch (webkit_script_dialog_get_dialog_type(dialog)) {
                             case WEBKIT_SCRIPT_DIALOG_CONFIRM:
                             case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
                                 webkit_script_dialog_confirm_set_confirmed(dialog, ok);
                                 break;
                             case WEBKIT_SCRIPT_DIALOG_PROMPT:
                                 // A cancelled prompt answers null: no text is set.
                                 if (ok) {
                                     auto* entry = GTK_ENTRY(g_object_get_data(G_OBJECT(box), "entry"));
                                     webkit_script_dialog_prompt_set_text(dialog, gtk_entry_get_text(entry));
                                 }
                                 break;
                             default:
                                 break;
                         }
                         webkit_script_dialog_close(dialog);
                         webkit_script_dialog_unref(dialog);
                         gtk_widget_destroy(GTK_WIDGET(box));
                     }),
                     dialog);
    gtk_widget_show_all(box);
}

namespace {

// Hands the chosen files to the page's file input, or tells it nothing was chosen.
void answer_file_input(WebKitFileChooserRequest* request, GSList* files) {
    if (!files) {
        webkit_file_chooser_request_cancel(request);
        return;
    }
    std::vector<const gchar*> names;
    for (GSList* f = files; f; f = f->next) names.push_back(static_cast<const gchar*>(f->data));
    names.push_back(nullptr);
    webkit_file_chooser_request_select_files(request, names.data());
}

}  // namespace

// The page's file inputs open the window's own chooser, in the Downloads folder like
// every other dialog of the window.
void WindowDoor::choose_files(WebKitFileChooserRequest* request) {
    GtkFileChooserNative* d = platform::new_file_chooser("选择文件", GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_OPEN);
    auto* chooser = GTK_FILE_CHOOSER(d);
    gtk_file_chooser_set_select_multiple(chooser, webkit_file_chooser_request_get_select_multiple(request));
    // The request owns its filter; the chooser takes a reference of its own.
    if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request))
        gtk_file_chooser_add_filter(chooser, filter);
    if (dialogs_.show) {
        auto chosen = dialogs_.show(chooser);
        GSList* files = chosen ? g_slist_append(nullptr, g_strdup(chosen->c_str())) : nullptr;
        answer_file_input(request, files);
        g_slist_free_full(files, g_free);
        platform::release_file_chooser(d);
        return;
    }
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                         auto* request = WEBKIT_FILE_CHOOSER_REQUEST(p);
                         GSList* files = response == GTK_RESPONSE_ACCEPT
                                             ? gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d))
                                             : nullptr;
                         answer_file_input(request, files);
                         g_slist_free_full(files, g_free);
                         g_object_unref(request);
                         platform::release_file_chooser(GTK_FILE_CHOOSER_NATIVE(d));
                     }),
                     g_object_ref(request));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
}

void WindowDoor::inject_page_adapter() {
    static const std::string adapter = asset_text("/__mv/adapter.js");
    if (adapter.empty() || !view_) return;
    // Result and errors are of no interest: the script's flag makes repeats harmless.
    webkit_web_view_evaluate_javascript(view_, adapter.c_str(), static_cast<gssize>(adapter.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void WindowDoor::on_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    auto answer_now = [&](const std::string& text) {
        JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
    };
    // Only the program's own documents may call commands.
    const char* uri = webkit_web_view_get_uri(view_);
    if (!uri || !std::string_view(uri).starts_with(kPagePrefix)) {
        answer_now(core::to_json_text(json{{"e", "refused: not the program's page"}}));
        return;
    }
    json call;
    if (jsc_value_is_string(value)) {
        gchar* s = jsc_value_to_string(value);
        if (auto parsed = core::parse_json_bounded(s ? s : "")) call = std::move(*parsed);
        g_free(s);
    }
    if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
        answer_now(core::to_json_text(json{{"e", core::kMalformedCallText}}));
        return;
    }
    json args = call.contains("args") ? std::move(call["args"]) : json::object();

    // The answer may come from any thread; the reply goes back on the main thread.
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    auto sink = [context, reply](bool resolved, std::string text) {
        std::string out = resolved ? "{\"r\":" + text + "}" : core::to_json_text(json{{"e", text}});
        on_main([context, reply, out = std::move(out)] {
            JSCValue* v = jsc_value_new_string(context, out.c_str());
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(v);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    };
    dispatcher_->invoke(call["cmd"].get<std::string>(), std::move(args), std::make_shared<core::Reply>(sink));
}

void WindowDoor::emit(const std::string& event, const json& payload) {
    std::string js = "window.__MV_DELIVER__&&window.__MV_DELIVER__(" + core::to_json_text(json(event)) + "," +
                     core::to_json_text(payload) + ")";
    on_main([this, js = std::move(js)] {
        if (view_)
            webkit_web_view_evaluate_javascript(view_, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
    });
}

void WindowDoor::present(bool restore) {
    if (!window_) return;
    gtk_widget_show(window_);
    if (restore) gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
}

void WindowDoor::show_main_window() {
    on_main([this] { present(true); });
}

void WindowDoor::request_quit(int code) {
    exit_code_ = code;
    quitting_ = true;
    on_main([this] {
        // A file dialog on screen waits in a loop of its own: it is answered as cancelled,
        // so its command replies and the window's loop can end. So does the dialog saying
        // why the program cannot start: a logout must not wait for someone to close it.
        platform::cancel_file_dialogs();
        if (refusal_) gtk_dialog_response(GTK_DIALOG(refusal_), GTK_RESPONSE_CLOSE);
        if (gtk_main_level() > 0) gtk_main_quit();
    });
}

bool WindowDoor::tray_built() const { return tray_ != nullptr; }
bool WindowDoor::tray_shown() const { return tray_ && tray_->shown(); }
void WindowDoor::activate_tray_entry(const std::string& id) {
    if (tray_) tray_->activate(id);
}
void WindowDoor::tray_secondary_activate() {
    if (tray_) tray_->secondary_activate();
}

namespace {

// One bus name per data folder: a program on another folder is another program.
std::string show_request_name() {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a of the folder's path
    for (unsigned char ch : core::data_dir().string()) h = (h ^ ch) * 1099511628211ull;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return std::string("org.quorin.Workbench.f") + hex;
}

}  // namespace

bool WindowDoor::ask_holder_to_show() {
    std::string name = show_request_name();
    GApplication* app = g_application_new(name.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    bool asked = false;
    if (g_application_register(app, nullptr, &error) && g_application_get_is_remote(app)) {
        g_application_activate(app);  // the holder's "activate": it shows its window
        GDBusConnection* bus = g_application_get_dbus_connection(app);
        asked = bus && g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    if (error) g_error_free(error);
    g_object_unref(app);
    return asked;
}

void WindowDoor::refuse_to_start(const std::string& reason) {
    // Asked to stop already: the reason is on standard error and in the log.
    if (!available_ || quitting_) return;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                               "Quorin工作台无法启动");
    gtk_dialog_add_button(GTK_DIALOG(dialog), "关闭", GTK_RESPONSE_CLOSE);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", reason.c_str());
    name_message_box(dialog);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    // A stop asked for from here on is answered from the dialog's own loop, which runs
    // what request_quit queues.
    refusal_ = dialog;
    gtk_dialog_run(GTK_DIALOG(dialog));
    refusal_ = nullptr;
    gtk_widget_destroy(dialog);
}

int WindowDoor::run(core::Dispatcher& dispatcher, core::Services& services) {
    dispatcher_ = &dispatcher;
    services_ = &services;
    services.provide<platform::Clipboard>(clipboard_);
    services.provide<platform::Dialogs>(dialogs_);
    platform::allow_file_dialogs();
    build_window();

    // The tray comes last, after the background work the setup hooks started.
    std::string error;
    tray_ = Tray::build({[this] { present(true); }, [this] { request_quit(0); }}, error);
    if (!tray_) core::log_line("app", "托盘初始化失败: " + error);

    // A second start on our folder asks us, through this, to show the window.
    std::string name = show_request_name();
    show_requests_ = g_application_new(name.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(show_requests_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                         static_cast<WindowDoor*>(self)->present(true);
                     }),
                     this);
    GError* bus_error = nullptr;
    if (!g_application_register(show_requests_, nullptr, &bus_error))
        core::log_line("app", std::string("a second start cannot ask for the window: ") +
                                  (bus_error ? bus_error->message : "no session bus"));
    if (bus_error) g_error_free(bus_error);

    if (!quitting_) gtk_main();
    return exit_code_.load();
}

}  // namespace quorin::shell_gtk
