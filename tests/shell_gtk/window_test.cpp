// The real window: page loaded from the program's scheme, a command through the
// script-message bridge, an event pushed into the page, a picture of the page, close to
// hide while a tray host shows the icon, the tray's entries to show and to quit. Run
// under Xvfb with a session bus of its own.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "core/paths.hpp"
#include "core/schema.hpp"
#include "desktop/app_commands.hpp"
#include "shell/gtk/window_door.hpp"
#include "page_script.hpp"
#include "support/harness.hpp"
#include "tray_host.hpp"

namespace quorin::shell_gtk {
namespace {
namespace fs = std::filesystem;

// Iterates the main loop until `done` or the time is up: generous, as the web process
// takes long to come up on a machine busy with other suites; only a failing wait uses it all.
bool pump_until(const std::function<bool()>& done, int ms = 120000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs `fn` once on the main loop when it is next idle: a test's steps, inside the loop the
// door's run turns.
void queue_on_idle(std::function<void()> fn) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

core::Connection program_database() {
    core::ensure_private_dir(core::data_dir());
    auto conn = core::Connection::open(core::db_path());
    core::ensure_core_tables(conn);
    core::ensure_program_tables(conn);
    return conn;
}

// The program's database and the window door wired to its commands, as start-up wires
// them, in the data folder the environment names.
struct WindowRig {
    char arg0[16] = "test_shell_gtk";
    char* argv[2] = {arg0, nullptr};
    core::Db db{program_database()};
    WindowDoor door{1, argv};
    core::AsyncRuntime runtime;
    core::App app{db, door.shell(), runtime};
    core::Services services{app};
    core::Dispatcher dispatcher{app, door.main_executor()};
    WindowRig() { register_app_commands(dispatcher, services); }
    int run() { return door.run(dispatcher, services); }
};

using page_script::JsResult;

// Runs `body` as an async function in the page and returns its JSON value.
JsResult js(WebKitWebView* view, const std::string& body) {
    JsResult r;
    page_script::start(view, body, r);
    EXPECT_TRUE(pump_until([&] { return r.done; })) << body;
    return r;
}

bool page_ready(WebKitWebView* view) {
    // The page-load hook also runs in the blank document that precedes the first load,
    // so the address tells whether this is the program's page yet.
    auto r = js(view, "return location.href.startsWith('quorin://app/') && document.readyState === 'complete' && "
                      "!!window.__MV_SHELL__ && !!window.__MV_ADAPTER_LOADED__ && !!window.mv");
    return r.value == true;
}

// The visible toplevel of `type` other than the main window, or nullptr.
GtkWidget* shown_dialog(GType type) {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        auto* w = GTK_WIDGET(l->data);
        if (G_TYPE_CHECK_INSTANCE_TYPE(w, type) && gtk_widget_get_mapped(w)) found = w;
    }
    g_list_free(all);
    return found;
}

std::string button_label(GtkWidget* dialog, int response) {
    GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    return b ? gtk_button_get_label(GTK_BUTTON(b)) : "";
}

// Counts GTK's critical warnings (a failed assertion in GTK is a fault of its caller).
struct GtkCriticals {
    int count = 0;
    guint id = 0;
    GtkCriticals() {
        id = g_log_set_handler("Gtk", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL),
                               [](const gchar*, GLogLevelFlags, const gchar* message, gpointer self) {
                                   ++static_cast<GtkCriticals*>(self)->count;
                                   std::fprintf(stderr, "Gtk-CRITICAL: %s\n", message);
                               },
                               this);
    }
    ~GtkCriticals() { g_log_remove_handler("Gtk", id); }
};

// Saves a picture of a shown toplevel for a person to look at.
void picture_of(GtkWidget* w, const char* name, int drawn_ms) {
    const char* out = std::getenv("QUORIN_SNAPSHOT_DIR");
    if (!out) return;
    pump_until([] { return false; }, drawn_ms);  // a picture only: the widget's first frames drawn
    GdkWindow* win = gtk_widget_get_window(w);
    if (!win) return;
    GdkPixbuf* pb = gdk_pixbuf_get_from_window(win, 0, 0, gdk_window_get_width(win), gdk_window_get_height(win));
    if (!pb) return;
    gdk_pixbuf_save(pb, (fs::path(out) / name).c_str(), "png", nullptr, nullptr);
    g_object_unref(pb);
}

struct Snapshot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
};

TEST(Window, PageBridgeEventsTrayAndQuit) {
    test::TempDataDir dir;
    fs::path downloads = dir.root() / "Downloads";
    ::setenv("XDG_DOWNLOAD_DIR", downloads.c_str(), 1);
    test::TrayHost host;
    ASSERT_TRUE(host.owned()) << "no session bus: run under dbus-run-session";
    WindowRig rig;
    WindowDoor& door = rig.door;
    ASSERT_TRUE(door.available()) << "no display: run under xvfb-run";

    bool scenario_done = false;
    auto scenario = [&] {
        WebKitWebView* view = door.web_view();
        GtkWidget* window = door.window();
        ASSERT_NE(view, nullptr);
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "Quorin工作台");
        EXPECT_STREQ(gtk_widget_get_name(window), "main");
        int w = 0, h = 0;
        gtk_window_get_default_size(GTK_WINDOW(window), &w, &h);
        EXPECT_EQ(w, 1440);
        EXPECT_EQ(h, 900);

        ASSERT_TRUE(pump_until([&] { return page_ready(view); }, 300000)) << "the page never became ready";
        EXPECT_EQ(std::string(webkit_web_view_get_uri(view)).rfind("quorin://app/", 0), 0u);

        // A command round trip through the real bridge.
        auto info = js(view, "return await window.app.getDataInfo()");
        ASSERT_TRUE(info.error.empty()) << info.error;
        EXPECT_EQ(info.value["ok"], true);
        EXPECT_EQ(info.value["data"]["dbPath"], core::db_path().string());
        // A name no command has is rejected with the dispatcher's text.
        auto unknown = js(view, "try { await window.__MV_SHELL__.invoke('no_such_cmd', {}); return 'resolved'; } "
                                "catch (e) { return String(e); }");
        EXPECT_EQ(unknown.value, "未知命令 no_such_cmd，未执行");
        // An argument failure is rejected as well.
        auto bad = js(view, "try { await window.app.copyText(5); return 'resolved'; } catch (e) { return String(e); }");
        EXPECT_EQ(bad.value.get<std::string>().rfind("参数 `text` 无效（命令 app_copy_text）", 0), 0u)
            << bad.value;

        // An event sent from another thread reaches the page's subscription.
        js(view, "window.__got = []; await window.update.onEvent(p => window.__got.push(p)); return true");
        std::thread([&] { door.emit("update-event", json{{"type", "none"}, {"n", 1}}); }).join();
        ASSERT_TRUE(pump_until([&] { return js(view, "return window.__got.length").value == 1; }));
        EXPECT_EQ(js(view, "return window.__got[0]").value, (json{{"n", 1}, {"type", "none"}}));

        // The real clipboard: text, and a picture from a data URL.
        EXPECT_EQ(js(view, "return await window.app.copyText('剪贴板 text')").value, (json{{"ok", true}}));
        {
            gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
            ASSERT_NE(text, nullptr);
            EXPECT_STREQ(text, "剪贴板 text");
            g_free(text);
        }
        auto copied = js(view, R"(
            const c = document.createElement('canvas'); c.width = 30; c.height = 20;
            const g = c.getContext('2d'); g.fillStyle = 'rgba(255, 0, 0, 0.5)'; g.fillRect(0, 0, 30, 20);
            return await window.app.copyImage(c.toDataURL('image/png'));)");
        EXPECT_EQ(copied.value, (json{{"ok", true}})) << copied.error;
        {
            GdkPixbuf* pb = gtk_clipboard_wait_for_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
            ASSERT_NE(pb, nullptr);
            EXPECT_EQ(gdk_pixbuf_get_width(pb), 30);
            EXPECT_EQ(gdk_pixbuf_get_height(pb), 20);
            EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pb));
            g_object_unref(pb);
        }

        // A download the page starts lands in the Downloads folder, under a free name
        // numbered as every save without a dialog is: " (2)", " (3)"…
        const char* download_js = R"(
            const a = document.createElement('a');
            a.href = URL.createObjectURL(new Blob(['\ufeff名称,数量\r\n'], { type: 'text/csv' }));
            a.download = '导出.csv';
            document.body.appendChild(a); a.click(); a.remove();
            return true;)";
        js(view, download_js);
        ASSERT_TRUE(pump_until([&] { return fs::exists(downloads / "导出.csv") && fs::file_size(downloads / "导出.csv") > 0; }));
        js(view, download_js);
        ASSERT_TRUE(pump_until([&] { return fs::exists(downloads / "导出 (2).csv") && fs::file_size(downloads / "导出 (2).csv") > 0; }));
        {
            std::ifstream in(downloads / "导出.csv", std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(bytes, "\xEF\xBB\xBF名称,数量\r\n");
        }

        // A link to another site does not replace the page.
        js(view, "location.href = 'https://example.invalid/'; return true");
        pump_until([] { return false; }, 300);
        EXPECT_EQ(std::string(webkit_web_view_get_uri(view)).rfind("quorin://app/", 0), 0u);

        // Local storage works on the program's scheme.
        EXPECT_EQ(js(view, "localStorage.setItem('k', 'v'); sessionStorage.setItem('s', '1'); "
                           "return localStorage.getItem('k') + sessionStorage.getItem('s')")
                      .value,
                  "v1");

        // After a reload the adapter is there again, and a second evaluation keeps it.
        js(view, "window.__before = window.db.getAll; return true");
        webkit_web_view_reload(view);
        ASSERT_TRUE(pump_until([&] { return js(view, "return window.__before === undefined").value == true; }));
        ASSERT_TRUE(pump_until([&] { return page_ready(view); }, 300000));
        EXPECT_EQ(js(view, "const f = window.db.getAll; return typeof f === 'function'").value, true);

        // A picture of the page: not a blank surface.
        Snapshot snap;
        webkit_web_view_get_snapshot(
            view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* o, GAsyncResult* res, gpointer p) {
                auto* s = static_cast<Snapshot*>(p);
                s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(o), res, nullptr);
                s->done = true;
            },
            &snap);
        ASSERT_TRUE(pump_until([&] { return snap.done; }));
        ASSERT_NE(snap.surface, nullptr);
        cairo_surface_flush(snap.surface);
        int sw = cairo_image_surface_get_width(snap.surface), sh = cairo_image_surface_get_height(snap.surface);
        EXPECT_GT(sw, 1000);
        EXPECT_GT(sh, 600);
        const unsigned char* px = cairo_image_surface_get_data(snap.surface);
        int stride = cairo_image_surface_get_stride(snap.surface);
        std::set<std::uint32_t> colours;
        for (int y = 0; y < sh; y += 7)
            for (int x = 0; x < sw; x += 7) colours.insert(*reinterpret_cast<const std::uint32_t*>(px + y * stride + x * 4));
        EXPECT_GT(colours.size(), 3u) << "the page looks blank";
        if (const char* out = std::getenv("QUORIN_SNAPSHOT_DIR"))
            cairo_surface_write_to_png(snap.surface, (fs::path(out) / "window.png").c_str());
        cairo_surface_destroy(snap.surface);

        // ---- the window's own dialogs
        {
            GtkCriticals criticals;
            // Every file dialog opens in the Downloads folder. The stand-in shows the real
            // dialog, reads the folder it shows once it is up, as a person would see it,
            // closes it and answers; GTK has nothing to complain about meanwhile.
            struct Seen {
                std::string folder, name;
                GtkFileChooserAction action;
            };
            std::vector<Seen> seen;
            fs::path answer = dir.root() / "chosen" / "模板.csv";
            fs::create_directories(answer.parent_path());
            door.file_dialogs().show = [&](GtkFileChooser* c) -> std::optional<fs::path> {
                gtk_native_dialog_show(GTK_NATIVE_DIALOG(c));
                std::string folder;
                GtkWidget* d = nullptr;
                EXPECT_TRUE(pump_until([&] {
                    d = shown_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
                    gchar* f = d ? gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(d)) : nullptr;
                    folder = f ? f : "";
                    g_free(f);
                    return !folder.empty();
                }));
                gchar* name = gtk_file_chooser_get_action(c) == GTK_FILE_CHOOSER_ACTION_SAVE
                                  ? gtk_file_chooser_get_current_name(c)
                                  : nullptr;
                seen.push_back({folder, name ? name : "", gtk_file_chooser_get_action(c)});
                g_free(name);
                if (d && seen.size() == 1) {
                    picture_of(d, "save-dialog.png", 500);
                }
                gtk_native_dialog_hide(GTK_NATIVE_DIALOG(c));
                return answer;
            };
            auto saved = js(view, "return await window.app.saveTextFile({defaultName: '客户凭证导入模板.csv', content: 'a,b'})");
            EXPECT_EQ(saved.value, (json{{"data", {{"path", answer.string()}}}, {"ok", true}})) << saved.error;
            EXPECT_EQ(door.file_dialogs().open({"选择文件", {{"表格", {"xlsx"}}}}), answer);
            EXPECT_EQ(door.file_dialogs().folder({"选择目录"}), answer);
            ASSERT_EQ(seen.size(), 3u);
            const GtkFileChooserAction actions[] = {GTK_FILE_CHOOSER_ACTION_SAVE, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER};
            for (size_t i = 0; i < seen.size(); ++i) {
                EXPECT_EQ(seen[i].folder, downloads.string()) << i;
                EXPECT_EQ(seen[i].action, actions[i]) << i;
            }
            EXPECT_EQ(seen[0].name, "客户凭证导入模板.csv");
            EXPECT_TRUE(pump_until([] { return shown_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG) == nullptr; }));
            door.file_dialogs().show = nullptr;

            // Alerts, confirms and prompts: titled with the program's name, Chinese buttons.
            struct Case {
                const char* script;
                const char* text;
                std::vector<std::pair<int, std::string>> buttons;
                int response;
                json result;
                const char* picture;
            };
            const Case cases[] = {
                {"alert('无法打开链接：系统未能打开')", "无法打开链接：系统未能打开", {{GTK_RESPONSE_OK, "确定"}},
                 GTK_RESPONSE_OK, nullptr, "alert-dialog.png"},
                {"confirm('确定删除该客户？')", "确定删除该客户？", {{GTK_RESPONSE_CANCEL, "取消"}, {GTK_RESPONSE_OK, "确定"}},
                 GTK_RESPONSE_OK, true, "confirm-dialog.png"},
                {"confirm('确定删除该客户？')", "确定删除该客户？", {{GTK_RESPONSE_CANCEL, "取消"}}, GTK_RESPONSE_CANCEL,
                 false, nullptr},
                {"prompt('备注', '默认')", "备注", {{GTK_RESPONSE_OK, "确定"}}, GTK_RESPONSE_OK, "默认", nullptr},
                {"prompt('备注', '默认')", "备注", {}, GTK_RESPONSE_CANCEL, nullptr, nullptr},
            };
            for (const auto& c : cases) {
                SCOPED_TRACE(c.script);
                // Not waited for: the page stops at the dialog until it is answered.
                const std::string start = std::string("window.__answer = 'pending'; setTimeout(() => { window.__answer = ") +
                                          c.script + "; }, 0);";
                webkit_web_view_evaluate_javascript(view, start.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
                GtkWidget* d = nullptr;
                ASSERT_TRUE(pump_until([&] { return (d = shown_dialog(GTK_TYPE_MESSAGE_DIALOG)) != nullptr; }));
                EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), "Quorin工作台");
                gchar* text = nullptr;
                g_object_get(d, "text", &text, nullptr);
                EXPECT_STREQ(text, c.text);
                g_free(text);
                for (const auto& [response, label] : c.buttons) EXPECT_EQ(button_label(d, response), label);
                if (c.picture) {
                    pump_until([&] { return gtk_widget_get_window(d) && gdk_window_is_viewable(gtk_widget_get_window(d)); });
                    picture_of(d, c.picture, 300);
                }
                gtk_dialog_response(GTK_DIALOG(d), c.response);
                ASSERT_TRUE(pump_until([&] { return js(view, "return window.__answer !== 'pending'").value == true; }));
                EXPECT_EQ(js(view, "return window.__answer ?? null").value, c.result);
            }
            EXPECT_EQ(criticals.count, 0);
        }

        // Close hides the window; the tray brings it back; quit ends the loop with 0.
        ASSERT_TRUE(door.tray_built());
        // The icon is shown once the host has it: its registration, announced by the
        // host, follows the indicator's seeing the host; the loop keeps running meanwhile
        // so the indicator can make its calls.
        ASSERT_TRUE(pump_until([&] { return door.tray_shown() && !host.items().empty(); }, 300000))
            << "the tray host never took the icon in";
        EXPECT_EQ(host.items().size(), 1u);
        gtk_window_close(GTK_WINDOW(window));
        ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_visible(window); }));
        door.activate_tray_entry("show");
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(window) != FALSE; }));
        gtk_window_iconify(GTK_WINDOW(window));
        gtk_widget_hide(window);
        door.tray_secondary_activate();
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(window) != FALSE; }));
        // The command layer still answers after all that.
        EXPECT_EQ(js(view, "return (await window.app.getScheduleStatus()).data.enabled").value, true);

        // A document that is not the program's own gets no answer from the bridge.
        // (The page itself cannot even get there: WebKit refuses top-level data: navigations.)
        webkit_web_view_load_html(view, "<p>elsewhere</p>", "about:blank");
        ASSERT_TRUE(pump_until([&] { return std::string(webkit_web_view_get_uri(view)) == "about:blank"; }));
        // The address changes when the load starts; wait for the new document itself.
        ASSERT_TRUE(pump_until([&] {
            return js(view, "return location.href === 'about:blank' && document.body?.textContent === 'elsewhere'").value ==
                   true;
        }));
        auto refused = js(view, "try { await window.webkit.messageHandlers.mv.postMessage("
                                "JSON.stringify({cmd: 'app_get_data_info', args: {}})).then(t => { throw t; }); } "
                                "catch (e) { return String(e); }");
        EXPECT_EQ(json::parse(refused.value.get<std::string>(), nullptr, false),
                  (json{{"e", "refused: not the program's page"}}))
            << refused.value;
        scenario_done = true;
    };

    queue_on_idle([&] {
        scenario();
        // Whatever happened, end the loop through the tray's quit entry (or directly).
        if (door.tray_built()) door.activate_tray_entry("quit");
        else door.request_quit(scenario_done ? 0 : 3);
    });

    int code = rig.run();
    EXPECT_TRUE(scenario_done);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(fs::exists(dir.data() / "webview" / "data"));
    rig.runtime.wait_idle();
    ::unsetenv("XDG_DOWNLOAD_DIR");
}

TEST(WindowDownloads, NamesStayInsideDownloadsAndNeverOverwrite) {
    test::TempDataDir dir;
    fs::path downloads = dir.root() / "dl";
    ::setenv("XDG_DOWNLOAD_DIR", downloads.c_str(), 1);
    EXPECT_EQ(WindowDoor::download_destination("周报.xlsx"), (downloads / "周报.xlsx").string());
    EXPECT_TRUE(fs::is_directory(downloads));
    std::ofstream(downloads / "周报.xlsx") << "x";
    std::ofstream(downloads / "周报 (1).xlsx") << "x";
    EXPECT_EQ(WindowDoor::download_destination("周报.xlsx"), (downloads / "周报 (2).xlsx").string());
    EXPECT_EQ(WindowDoor::download_destination("../../etc/passwd"), (downloads / "passwd").string());
    EXPECT_EQ(WindowDoor::download_destination(".."), (downloads / "download").string());
    EXPECT_EQ(WindowDoor::download_destination(""), (downloads / "download").string());
    EXPECT_EQ(WindowDoor::download_destination("a\nb.txt"), (downloads / "ab.txt").string());
    ::unsetenv("XDG_DOWNLOAD_DIR");
}

// A stop asked for while a file dialog waits for the user (a logout's SIGTERM arrives
// through the signal watcher's thread) answers the dialog as cancelled and ends the
// window's loop; no dialog opens after it.
TEST(Window, AStopAnswersAnOpenFileDialogAsCancelled) {
    test::TempDataDir dir;
    ::setenv("XDG_DOWNLOAD_DIR", (dir.root() / "Downloads").c_str(), 1);
    core::ensure_private_dir(dir.data());
    auto conn = core::Connection::open(core::db_path());
    core::ensure_program_tables(conn);
    core::Db db(std::move(conn));
    char arg0[] = "test_shell_gtk";
    char* argv[] = {arg0, nullptr};
    WindowDoor door(1, argv);
    ASSERT_TRUE(door.available()) << "no display: run under xvfb-run";
    core::AsyncRuntime runtime;
    core::App app(db, door.shell(), runtime);
    core::Services services(app);
    core::Dispatcher dispatcher(app, door.main_executor());

    bool answered = false, shown = false;
    std::optional<fs::path> chosen = fs::path("not answered");
    std::thread stopper;
    // Once the dialog is on screen the stop comes from another thread.
    using Watch = std::pair<bool*, std::function<void()>>;
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 20,
        [](gpointer p) -> gboolean {
            auto& [shown_flag, stop] = *static_cast<Watch*>(p);
            if (!shown_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG)) return G_SOURCE_CONTINUE;
            *shown_flag = true;
            stop();
            return G_SOURCE_REMOVE;
        },
        new Watch(&shown, [&] { stopper = std::thread([&] { door.request_quit(0); }); }),
        [](gpointer p) { delete static_cast<Watch*>(p); });
    // A hang guard: should the stop not end the dialog, the test answers it itself (and
    // ends the loop should no dialog have come).
    const guint guard = g_timeout_add_seconds(120, [](gpointer p) -> gboolean {
        if (GtkWidget* d = shown_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG)) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_DELETE_EVENT);
        static_cast<WindowDoor*>(p)->request_quit(3);
        return G_SOURCE_REMOVE;
    }, &door);
    auto* job = new std::function<void()>([&] {
        const auto t0 = std::chrono::steady_clock::now();
        chosen = door.file_dialogs().save({"保存文件", "客户凭证导入模板.csv", {}});
        answered = std::chrono::steady_clock::now() - t0 < std::chrono::seconds(100);
        EXPECT_EQ(door.file_dialogs().open({"选择文件", {}}), std::nullopt) << "no dialog opens while stopping";
    });
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    EXPECT_EQ(door.run(dispatcher, services), 0);
    if (stopper.joinable()) stopper.join();
    if (answered) g_source_remove(guard);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(answered) << "the dialog was answered by the hang guard, not by the stop";
    EXPECT_EQ(chosen, std::nullopt);
    ::unsetenv("XDG_DOWNLOAD_DIR");
}

}  // namespace
}  // namespace quorin::shell_gtk

namespace quorin::shell_gtk {
namespace {

// Page storage outlives the program: one run writes, the next run (a new process on
// the same data folder) reads. ctest runs the two in order with QUORIN_STORAGE_DIR set.
void storage_run(const std::function<void(WebKitWebView*)>& body) {
    const char* root = std::getenv("QUORIN_STORAGE_DIR");
    if (!root) GTEST_SKIP() << "runs as two processes from ctest";
    ::setenv("APPDATA", root, 1);
    WindowRig rig;
    WindowDoor& door = rig.door;
    ASSERT_TRUE(door.available());
    queue_on_idle([&] {
        if (pump_until([&] { return page_ready(door.web_view()); }, 300000)) body(door.web_view());
        else ADD_FAILURE() << "the page never became ready";
        door.activate_tray_entry("quit");
        if (!door.tray_built()) door.request_quit(0);
    });
    EXPECT_EQ(rig.run(), 0);
}

TEST(WindowSize, OpensAt1440By900OrTheWorkAreaWhicheverIsSmaller) {
    struct Case {
        int area_w, area_h;
        WindowSize want;
    };
    const Case cases[] = {
        {0, 0, {1440, 900, 1024, 600}},        // no monitor known
        {1920, 1080, {1440, 900, 1024, 600}},  // room to spare
        {1440, 900, {1440, 900, 1024, 600}},
        {1366, 738, {1366, 738, 1024, 600}},   // 1366 × 768 less a panel
        {1280, 720, {1280, 720, 1024, 600}},
        {1280, 692, {1280, 692, 1024, 600}},
        {1000, 560, {1000, 560, 1000, 560}},   // smaller than the smallest: it still fits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.area_w) + "x" + std::to_string(c.area_h));
        const WindowSize got = window_size_for(c.area_w, c.area_h);
        EXPECT_EQ(got.width, c.want.width);
        EXPECT_EQ(got.height, c.want.height);
        EXPECT_EQ(got.min_width, c.want.min_width);
        EXPECT_EQ(got.min_height, c.want.min_height);
    }
}

// The real window on a 1280 × 720 display (ctest runs it under such an Xvfb, with
// QUORIN_SMALL_SCREEN set): it opens inside the screen, the page drawn, and can shrink to
// the smallest size. The picture of the whole screen is left for a person to look at.
TEST(WindowSmallScreen, OpensInsideTheScreen) {
    if (!std::getenv("QUORIN_SMALL_SCREEN")) GTEST_SKIP() << "runs from ctest on a 1280x720 display";
    test::TempDataDir dir;
    WindowRig rig;
    WindowDoor& door = rig.door;
    ASSERT_TRUE(door.available()) << "no display: run under xvfb-run";
    queue_on_idle([&] {
        GdkWindow* root = gdk_get_default_root_window();
        const int screen_w = gdk_window_get_width(root), screen_h = gdk_window_get_height(root);
        EXPECT_EQ(screen_w, 1280);
        EXPECT_EQ(screen_h, 720);
        if (pump_until([&] { return page_ready(door.web_view()); }, 300000)) {
            GdkWindow* win = gtk_widget_get_window(door.window());
            ASSERT_NE(win, nullptr);
            GdkRectangle frame{};
            gdk_window_get_frame_extents(win, &frame);
            EXPECT_GE(frame.x, 0);
            EXPECT_GE(frame.y, 0);
            EXPECT_LE(frame.x + frame.width, screen_w) << "the window runs past the right edge";
            EXPECT_LE(frame.y + frame.height, screen_h) << "the window runs past the bottom";
            // The page sees the window's width: nothing of it lies off the screen.
            auto inner = js(door.web_view(), "return [window.innerWidth, window.innerHeight]");
            ASSERT_TRUE(inner.error.empty()) << inner.error;
            EXPECT_LE(inner.value[0].get<int>(), screen_w);
            EXPECT_LE(inner.value[1].get<int>(), screen_h);
            picture_of(gtk_widget_get_toplevel(door.window()), "window-1280x720.png", 1500);
            if (const char* out = std::getenv("QUORIN_SNAPSHOT_DIR")) {
                if (GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, screen_w, screen_h)) {
                    gdk_pixbuf_save(pb, (fs::path(out) / "screen-1280x720.png").c_str(), "png", nullptr, nullptr);
                    g_object_unref(pb);
                }
            }
        } else {
            ADD_FAILURE() << "the page never became ready";
        }
        door.request_quit(0);
    });
    EXPECT_EQ(rig.run(), 0);
    rig.runtime.wait_idle();
}

TEST(WindowStorage, WriteThenQuit) {
    storage_run([](WebKitWebView* view) {
        EXPECT_EQ(js(view, "localStorage.setItem('mv-test-persist', 'kept'); return localStorage.getItem('mv-test-persist')")
                      .value,
                  "kept");
    });
}

TEST(WindowStorage, ReadAfterRestart) {
    storage_run([](WebKitWebView* view) {
        EXPECT_EQ(js(view, "return localStorage.getItem('mv-test-persist')").value, "kept");
    });
}

}  // namespace
}  // namespace quorin::shell_gtk
