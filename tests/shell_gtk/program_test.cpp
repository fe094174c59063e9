// The real program in window mode under Xvfb, driven from outside the way a desktop
// does it: the window is found on the X display, closed with WM_DELETE_WINDOW, and the
// tray is used through its D-Bus interfaces (StatusNotifierItem and dbusmenu), as a
// tray host would; the host's own watcher is a stand-in on the test's session bus. The
// page's controls are found and pressed through the accessibility bus, as a screen reader
// does, with the program's server played by the fakes.
// The harness first: Xlib defines macros (Bool, None, Status) that clash with it.
#include "support/harness.hpp"
#include "fakes/fakes.hpp"
#include "fakes/server_api.hpp"
#include "tray_host.hpp"

#include <gio/gio.h>
#ifdef QUORIN_ATSPI
#include <atspi/atspi.h>
#endif
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <vector>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Generous: a window, its web view and the tray take long to come up on a machine busy with
// the other test suites; only a failing wait uses the whole time.
bool wait_for(const std::function<bool()>& ok, int ms = 300000) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!ok()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

struct Program {
    pid_t pid = -1;
    explicit Program(const std::string& appdata, const std::string& log = "/dev/null") {
        // The program's LAN sync server takes a free port, never one another test may hold.
        std::string lan_port = std::to_string(quorin::test::free_loopback_port());
        pid = ::fork();
        if (pid == 0) {
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) ::dup2(fd, 2);
            ::setenv("APPDATA", appdata.c_str(), 1);
            ::setenv("QUORIN_LAN_PORT", lan_port.c_str(), 1);
            ::setenv("XDG_DOWNLOAD_DIR", (appdata + "/Downloads").c_str(), 1);
            ::execl(QUORIN_BIN, QUORIN_BIN, static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    bool running() const { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
    // The exit status, once the program has ended within `ms`.
    std::optional<int> exit_status(int ms) {
        int status = 0;
        std::optional<int> out;
        wait_for([&] {
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                out = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                pid = -1;
            }
            return r != 0;
        }, ms);
        return out;
    }
    ~Program() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// ---- the X display: the program's top-level window by its process id

// Windows come and go while the test looks at them (the web process's helper windows);
// a request about one that just vanished is not an error for the test.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

struct Display_ {
    Display* d = [] {
        XSetErrorHandler(ignore_x_errors);
        return XOpenDisplay(nullptr);
    }();
    ~Display_() {
        if (d) XCloseDisplay(d);
    }
};

std::optional<long> window_pid(Display* d, Window w) {
    Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
    if (pid_atom == None) return std::nullopt;
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::optional<long> out;
    if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
        data && n == 1)
        out = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return out;
}

std::string window_title(Display* d, Window w) {
    Atom name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d, w, name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data)
        out.assign(reinterpret_cast<char*>(data), n);
    if (data) XFree(data);
    return out;
}

struct Found {
    Window w = 0;
    std::string title;
    bool viewable = false;
    int width = 0, height = 0;
};

// The program's main window: its largest titled top-level window (the tray's fallback
// icon is a small one of the same process).
std::optional<Found> find_window(Display* d, pid_t pid) {
    Window root = DefaultRootWindow(d), parent, *children = nullptr;
    unsigned int n = 0;
    std::optional<Found> out;
    if (!XQueryTree(d, root, &root, &parent, &children, &n)) return out;
    for (unsigned int i = 0; i < n; ++i) {
        if (window_pid(d, children[i]) != pid) continue;
        std::string title = window_title(d, children[i]);
        if (title.empty()) continue;
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, children[i], &a)) continue;
        if (out && out->width * out->height >= a.width * a.height) continue;
        out = Found{children[i], title, a.map_state == IsViewable, a.width, a.height};
    }
    if (children) XFree(children);
    return out;
}

void send_close(Display* d, Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
}

// A top-level window of process `pid` titled `title` that is on screen.
bool shows_window(Display* d, pid_t pid, const std::string& title) {
    Window root = DefaultRootWindow(d), parent, *children = nullptr;
    unsigned int n = 0;
    bool found = false;
    if (!XQueryTree(d, root, &root, &parent, &children, &n)) return false;
    for (unsigned int i = 0; i < n && !found; ++i) {
        XWindowAttributes a;
        found = window_pid(d, children[i]) == pid && window_title(d, children[i]) == title &&
                XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable;
    }
    if (children) XFree(children);
    return found;
}

#ifdef QUORIN_ATSPI
// ---- the accessibility bus: the page's controls, found and used as a screen reader does

std::string trimmed(const char* text) {
    std::string s = text ? text : "";
    const auto from = s.find_first_not_of(" \t\n");
    if (from == std::string::npos) return {};
    return s.substr(from, s.find_last_not_of(" \t\n") - from + 1);
}

// Does the first action (a click, a press, a jump) of the first object under `node` whose
// accessible name is `name`.
bool press_in(AtspiAccessible* node, const std::string& name, int depth) {
    if (depth > 64) return false;
    GError* e = nullptr;
    gchar* own = atspi_accessible_get_name(node, &e);
    g_clear_error(&e);
    const bool named = trimmed(own) == name;
    g_free(own);
    if (named) {
        if (AtspiAction* action = atspi_accessible_get_action_iface(node)) {
            const bool done = atspi_action_do_action(action, 0, &e);
            g_clear_error(&e);
            g_object_unref(action);
            if (done) return true;
        }
    }
    const gint n = atspi_accessible_get_child_count(node, &e);
    g_clear_error(&e);
    bool done = false;
    for (gint i = 0; i < n && !done; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &e);
        g_clear_error(&e);
        if (!child) continue;
        done = press_in(child, name, depth + 1);
        g_object_unref(child);
    }
    return done;
}

// Presses the control named `name` in the window of process `pid`; false while there is
// none (the page has not shown it yet).
bool press(pid_t pid, const std::string& name) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    GError* e = nullptr;
    const gint apps = atspi_accessible_get_child_count(desktop, &e);
    g_clear_error(&e);
    bool done = false;
    for (gint i = 0; i < apps && !done; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &e);
        g_clear_error(&e);
        if (!app) continue;
        const guint owner = atspi_accessible_get_process_id(app, &e);
        g_clear_error(&e);
        if (owner == guint(pid)) done = press_in(app, name, 0);
        g_object_unref(app);
    }
    g_object_unref(desktop);
    return done;
}
#endif

// ---- the session bus: the program's tray objects

struct Bus {
    GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ~Bus() {
        if (c) g_object_unref(c);
    }
    GVariant* call(const char* dest, const char* path, const char* iface, const char* method, GVariant* args,
                   const char* reply_type) {
        GError* e = nullptr;
        GVariant* r = g_dbus_connection_call_sync(c, dest, path, iface, method, args,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
        if (e) {
            ADD_FAILURE() << method << ": " << e->message;
            g_error_free(e);
        }
        return r;
    }
    // The unique bus name owned by process `pid`.
    std::string name_of(pid_t pid) {
        std::string found;
        GVariant* names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                               nullptr, "(as)");
        if (!names) return found;
        GVariantIter* it;
        const char* name;
        g_variant_get(names, "(as)", &it);
        while (found.empty() && g_variant_iter_next(it, "&s", &name)) {
            if (name[0] != ':') continue;
            GError* e = nullptr;
            GVariant* p = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                      g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &e);
            if (e) g_error_free(e);
            if (!p) continue;
            guint32 owner = 0;
            g_variant_get(p, "(u)", &owner);
            g_variant_unref(p);
            // The tray's objects live on the connection that has them.
            if (static_cast<pid_t>(owner) == pid && has_tray(name)) found = name;
        }
        g_variant_iter_free(it);
        g_variant_unref(names);
        return found;
    }
    bool has_tray(const char* name) {
        GError* e = nullptr;
        GVariant* r = g_dbus_connection_call_sync(c, name, "/org/ayatana/NotificationItem/main_tray",
                                                  "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &e);
        if (e) g_error_free(e);
        if (!r) return false;
        GVariant* v;
        g_variant_get(r, "(v)", &v);
        bool ok = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) && std::strcmp(g_variant_get_string(v, nullptr), "main-tray") == 0;
        g_variant_unref(v);
        g_variant_unref(r);
        return ok;
    }
};

// The menu's entries as (id, label), in order.
std::vector<std::pair<int, std::string>> menu_entries(Bus& bus, const std::string& name) {
    std::vector<std::pair<int, std::string>> out;
    GVariant* r = bus.call(name.c_str(), "/org/ayatana/NotificationItem/main_tray/Menu", "com.canonical.dbusmenu",
                           "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                           "(u(ia{sv}av))");
    if (!r) return out;
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* item = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* props = nullptr;
        g_variant_get(item, "(i@a{sv}av)", &id, &props, nullptr);
        const char* label = nullptr;
        std::string text;
        if (g_variant_lookup(props, "label", "&s", &label)) text = label;
        out.emplace_back(id, text);
        g_variant_unref(props);
        g_variant_unref(item);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
}

// `ends_program`: the program may be gone before it answers, which is no failure.
void click(Bus& bus, const std::string& name, int id, bool ends_program = false) {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus.c, name.c_str(), "/org/ayatana/NotificationItem/main_tray/Menu",
                                              "com.canonical.dbusmenu", "Event",
                                              g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (e) {
        if (!ends_program) ADD_FAILURE() << "Event: " << e->message;
        g_error_free(e);
    }
    if (r) g_variant_unref(r);
}

TEST(Program, WindowCloseToTrayShowAndQuit) {
    quorin::test::TempDataDir dir;
    Display_ x;
    ASSERT_NE(x.d, nullptr) << "no display: run under xvfb-run";
    Bus bus;
    ASSERT_NE(bus.c, nullptr) << "no session bus: run under dbus-run-session";
    quorin::test::TrayHost host;
    ASSERT_TRUE(host.owned());

    Program program(dir.root().string());
    std::optional<Found> win;
    ASSERT_TRUE(wait_for([&] { return (win = find_window(x.d, program.pid)) && win->viewable; }))
        << "the window did not appear";
    EXPECT_EQ(win->title, "Quorin工作台");
    EXPECT_EQ(win->width, 1440);
    EXPECT_EQ(win->height, 900);

    // The icon registers with the host; the calls below reach the program after the
    // host's answer did.
    ASSERT_TRUE(host.wait_for_item()) << "the tray never registered with the host";
    std::string name;
    ASSERT_TRUE(wait_for([&] { return !(name = bus.name_of(program.pid)).empty(); })) << "no tray on the bus";
    ASSERT_EQ(host.items().size(), 1u);
    EXPECT_EQ(host.items()[0].rfind(name, 0), 0u) << host.items()[0];
    auto entries = menu_entries(bus, name);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].second, "显示主窗口");
    EXPECT_EQ(entries[1].second, "退出");

    // Closing hides the window; the program keeps running.
    send_close(x.d, win->w);
    ASSERT_TRUE(wait_for([&] { auto f = find_window(x.d, program.pid); return f && !f->viewable; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(program.running());

    // The tray's show entry brings it back.
    click(bus, name, entries[0].first);
    ASSERT_TRUE(wait_for([&] { auto f = find_window(x.d, program.pid); return f && f->viewable; }));

    // So does the icon's secondary activation.
    send_close(x.d, win->w);
    ASSERT_TRUE(wait_for([&] { auto f = find_window(x.d, program.pid); return f && !f->viewable; }));
    GVariant* r = bus.call(name.c_str(), "/org/ayatana/NotificationItem/main_tray", "org.kde.StatusNotifierItem",
                           "SecondaryActivate", g_variant_new("(ii)", 0, 0), nullptr);
    if (r) g_variant_unref(r);
    ASSERT_TRUE(wait_for([&] { auto f = find_window(x.d, program.pid); return f && f->viewable; }));

    // Quit, from a hidden window, ends the program with status 0.
    send_close(x.d, win->w);
    ASSERT_TRUE(wait_for([&] { auto f = find_window(x.d, program.pid); return f && !f->viewable; }));
    click(bus, name, entries[1].first, true);
    EXPECT_EQ(program.exit_status(120000), 0);
}

TEST(Program, WithoutATrayClosingTheWindowEndsTheProgram) {
    quorin::test::TempDataDir dir;
    Display_ x;
    ASSERT_NE(x.d, nullptr) << "no display: run under xvfb-run";
    // The tray needs its icon written into the data folder; a file in the way of that
    // folder makes building the tray fail.
    std::filesystem::create_directories(dir.data());
    std::ofstream(dir.data() / "icons") << "in the way";
    std::string log = (dir.root() / "stderr.txt").string();
    Program program(dir.root().string(), log);
    std::optional<Found> win;
    ASSERT_TRUE(wait_for([&] { return (win = find_window(x.d, program.pid)) && win->viewable; }));
    send_close(x.d, win->w);
    EXPECT_EQ(program.exit_status(120000), 0);
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("[app] 托盘初始化失败: "), std::string::npos) << text;
}

// The library builds the tray icon even when no tray host runs (a desktop without a
// StatusNotifierWatcher): nobody sees it, so a hidden window could never come back.
TEST(Program, WithoutATrayHostClosingTheWindowEndsTheProgram) {
    quorin::test::TempDataDir dir;
    Display_ x;
    ASSERT_NE(x.d, nullptr) << "no display: run under xvfb-run";
    Bus bus;
    ASSERT_NE(bus.c, nullptr) << "no session bus: run under dbus-run-session";
    std::string log = (dir.root() / "stderr.txt").string();
    Program program(dir.root().string(), log);
    std::optional<Found> win;
    ASSERT_TRUE(wait_for([&] { return (win = find_window(x.d, program.pid)) && win->viewable; }));
    ASSERT_TRUE(wait_for([&] { return !bus.name_of(program.pid).empty(); })) << "the tray icon was not built";
    send_close(x.d, win->w);
    EXPECT_EQ(program.exit_status(120000), 0);
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("[app] no tray host shows the tray icon: closing the window ends the program"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("托盘初始化失败"), std::string::npos) << text;
}

// A host that goes away (the panel quits) takes the icon with it: from then on a close
// ends the program.
TEST(Program, AfterTheTrayHostLeavesClosingTheWindowEndsTheProgram) {
    quorin::test::TempDataDir dir;
    Display_ x;
    ASSERT_NE(x.d, nullptr) << "no display: run under xvfb-run";
    Bus bus;
    ASSERT_NE(bus.c, nullptr) << "no session bus: run under dbus-run-session";
    auto host = std::make_unique<quorin::test::TrayHost>();
    ASSERT_TRUE(host->owned());
    Program program(dir.root().string());
    std::optional<Found> win;
    ASSERT_TRUE(wait_for([&] { return (win = find_window(x.d, program.pid)) && win->viewable; }));
    ASSERT_TRUE(host->wait_for_item());
    ASSERT_TRUE(wait_for([&] { return !bus.name_of(program.pid).empty(); }));
    send_close(x.d, win->w);
    ASSERT_TRUE(wait_for([&] { auto f = find_window(x.d, program.pid); return f && !f->viewable; }));
    click(bus, bus.name_of(program.pid), menu_entries(bus, bus.name_of(program.pid)).at(0).first);
    ASSERT_TRUE(wait_for([&] { auto f = find_window(x.d, program.pid); return f && f->viewable; }));

    host.reset();
    // Once the bus says the name is free, the news of it is queued for the program ahead
    // of any call the test makes to it afterwards.
    ASSERT_TRUE(wait_for([&] {
        GVariant* r = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                               g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), "(b)");
        gboolean has = TRUE;
        if (r) {
            g_variant_get(r, "(b)", &has);
            g_variant_unref(r);
        }
        return !has;
    }));
    ASSERT_FALSE(bus.name_of(program.pid).empty());
    // The close comes over the X display, which does not wait for the bus: a call the
    // program answers from its main loop shows that the host's leaving has been taken in
    // there (it reached the program ahead of the call).
    ASSERT_EQ(menu_entries(bus, bus.name_of(program.pid)).size(), 2u);
    send_close(x.d, win->w);
    EXPECT_EQ(program.exit_status(120000), 0);
}

}  // namespace

TEST(Program, ASecondStartOnTheSameFolderShowsTheFirstWindowAndExits) {
    quorin::test::TempDataDir dir;
    Display_ x;
    ASSERT_NE(x.d, nullptr) << "no display: run under xvfb-run";
    Bus bus;
    ASSERT_NE(bus.c, nullptr) << "no session bus: run under dbus-run-session";
    quorin::test::TrayHost host;  // closing then hides the window instead of ending the program
    ASSERT_TRUE(host.owned());

    Program first(dir.root().string());
    std::optional<Found> win;
    ASSERT_TRUE(wait_for([&] { return (win = find_window(x.d, first.pid)) && win->viewable; }))
        << "the window did not appear";
    ASSERT_TRUE(host.wait_for_item()) << "the tray never registered with the host";
    send_close(x.d, win->w);
    ASSERT_TRUE(wait_for([&] { auto f = find_window(x.d, first.pid); return f && !f->viewable; }));

    std::string log = (dir.root() / "second.log").string();
    Program second(dir.root().string(), log);
    // Bringing the window back is what the second start was for: it succeeded, and says so.
    EXPECT_EQ(second.exit_status(300000), 0);
    std::string text;
    std::ifstream in(log);
    std::getline(in, text, '\0');
    EXPECT_NE(text.find("[app] the data folder " + dir.data().string() + " is in use by process " +
                        std::to_string(first.pid) + "; only one program may run on it\n"
                        "[app] Quorin工作台 已在运行，已显示它的窗口\n"),
              std::string::npos)
        << text;
    // The first program shows its window again and goes on.
    EXPECT_TRUE(wait_for([&] { auto f = find_window(x.d, first.pid); return f && f->viewable; }))
        << "the running program's window stayed hidden";
    EXPECT_TRUE(first.running());
}

// A data folder that cannot be made, or a database that cannot be opened: the window says
// why in a message dialog, standard error has the same line, and the program ends with
// status 1 once the dialog is closed.
TEST(Program, AFolderThatCannotBeMadeIsSaidInADialog) {
    quorin::test::TempDataDir dir;
    Display_ x;
    ASSERT_NE(x.d, nullptr) << "no display: run under xvfb-run";
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string line;
    };
    const Case cases[] = {
        {"a file where the data folder should be",
         [&] { std::ofstream(dir.data()) << "a file where the data folder should be"; },
         "[app] 无法创建数据文件夹 " + dir.data().string() + "：该位置已有同名的文件"},
        {"a folder where the database should be",
         [&] { std::filesystem::create_directories(dir.data() / "customers.db"); },
         "[app] 无法打开数据库 " + (dir.data() / "customers.db").string() + "：该位置是一个文件夹，不是数据库文件"},
    };
    // Closed by its button, or by a logout's SIGTERM, which must not wait for a person.
    for (const auto& c : cases) for (const bool by_signal : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + (by_signal ? ", SIGTERM" : ", 关闭"));
        std::filesystem::remove_all(dir.data());
        c.arrange();
        std::string log = (dir.root() / "refused.log").string();
        Program program(dir.root().string(), log);
        std::optional<Found> dialog;
        ASSERT_TRUE(wait_for([&] { return (dialog = find_window(x.d, program.pid)) && dialog->viewable; }))
            << "no dialog appeared";
        EXPECT_EQ(dialog->title, "Quorin工作台");
        if (by_signal) ::kill(program.pid, SIGTERM);
        else send_close(x.d, dialog->w);
        EXPECT_EQ(program.exit_status(300000), 1);
        std::string text;
        std::ifstream in(log);
        std::getline(in, text, '\0');
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
}

// A desktop ending its session stops the program with SIGTERM (systemd sends SIGHUP right
// after it); a terminal gone sends SIGHUP, Ctrl-C SIGINT. Each stops the window as 退出
// does: status 0, and the database folded back into its one file.
TEST(Program, ASignalToStopEndsTheWindowAsQuitDoes) {
    Display_ x;
    ASSERT_NE(x.d, nullptr) << "no display: run under xvfb-run";
    const std::vector<std::vector<int>> cases = {{SIGTERM}, {SIGHUP}, {SIGINT}, {SIGTERM, SIGHUP}};
    for (const auto& signals : cases) {
        SCOPED_TRACE("signal " + std::to_string(signals[0]) + (signals.size() > 1 ? " and more" : ""));
        quorin::test::TempDataDir dir;
        std::string log = (dir.root() / "stderr.txt").string();
        Program program(dir.root().string(), log);
        ASSERT_TRUE(wait_for([&] { auto f = find_window(x.d, program.pid); return f && f->viewable; }))
            << "the window did not appear";
        // The database is open in write-ahead-log mode: its log lies beside it.
        ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(dir.data() / "customers.db-wal"); }));
        for (int sig : signals) ::kill(program.pid, sig);
        EXPECT_EQ(program.exit_status(120000), 0);
        std::vector<std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(dir.data())) {
            std::string name = e.path().filename().string();
            if (name.starts_with("customers.db")) files.push_back(name);
        }
        EXPECT_EQ(files, std::vector<std::string>{"customers.db"});
    }
}

// A logout's SIGTERM (systemd's SIGHUP after it), Ctrl-C's SIGINT or a closed terminal's
// SIGHUP while 下载模板's save dialog waits for the user: the dialog is answered as
// cancelled and the program stops as 退出 does, leaving the database as its one file and
// no address file.
TEST(Program, ASignalToStopEndsTheWindowWhileAFileDialogIsOpen) {
#ifndef QUORIN_ATSPI
    GTEST_SKIP() << "built without the accessibility library the test finds the page's buttons with";
#else
    Display_ x;
    ASSERT_NE(x.d, nullptr) << "no display: run under xvfb-run";
    ASSERT_EQ(atspi_init(), 0) << "no accessibility bus";
    // The program's server: a remembered sign-in it accepts opens the page on its frame.
    quorin::fakes::Fakes fakes;
    ASSERT_GT(fakes.start(), 0);
    const std::string account = "13800000000";
    fakes.server().add_account(account, "secret1", "测试");
    fakes.server().set_issue_tokens(false);  // the account name is its bearer
    // The programs started here inherit these; the tests after this one do not.
    struct Env {
        Env(const std::string& server) {
            ::setenv("QUORIN_SERVER_URL", server.c_str(), 1);
            ::setenv("QUORIN_PORTAL_URL", server.c_str(), 1);
            ::setenv("QUORIN_SCHEDULER", "off", 1);
        }
        ~Env() {
            ::unsetenv("QUORIN_SERVER_URL");
            ::unsetenv("QUORIN_PORTAL_URL");
            ::unsetenv("QUORIN_SCHEDULER");
        }
    } env(fakes.base_url());
    const std::vector<std::vector<int>> cases = {{SIGTERM}, {SIGINT}, {SIGHUP}, {SIGTERM, SIGHUP}};
    for (const auto& signals : cases) {
        SCOPED_TRACE("signal " + std::to_string(signals[0]) + (signals.size() > 1 ? " and more" : ""));
        quorin::test::TempDataDir dir;
        std::filesystem::create_directories(dir.data());
        std::ofstream(dir.data() / "auth_session.json")
            << R"({"refreshToken":"","token":")" << account << R"(","user":{"account":")" << account << R"("}})";
        std::string log = (dir.root() / "stderr.txt").string();
        Program program(dir.root().string(), log);
        ASSERT_TRUE(wait_for([&] { auto f = find_window(x.d, program.pid); return f && f->viewable; }))
            << "the window did not appear";
        // A store without credentials greets the user with a way to 凭证管理.
        ASSERT_TRUE(wait_for([&] { return press(program.pid, "去配置凭证"); })) << "no 去配置凭证 button";
        ASSERT_TRUE(wait_for([&] { return press(program.pid, "下载模板"); })) << "no 下载模板 button";
        ASSERT_TRUE(wait_for([&] { return shows_window(x.d, program.pid, "保存文件"); })) << "no save dialog";
        for (int sig : signals) ::kill(program.pid, sig);
        EXPECT_EQ(program.exit_status(120000), 0);
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(dir.data())) {
            std::string name = e.path().filename().string();
            if (name.starts_with("customers.db") || name == "serve-url.txt") left.push_back(name);
        }
        EXPECT_EQ(left, std::vector<std::string>{"customers.db"});
    }
#endif
}
