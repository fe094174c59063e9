// quorin            the window (when built with it and a display is available)
// quorin --serve [--port N]   the page and the commands over loopback HTTP
// quorin --help | --version
#include <fcntl.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

#include "core/app.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "shell/http/http_door.hpp"
#include "update/feed.hpp"
#ifdef QUORIN_HAVE_GUI
#include "shell/gtk/window_door.hpp"
#endif

namespace quorin {
void register_all_commands(core::Dispatcher& d, core::Services& s);
}

static constexpr const char* kUsage = "usage: quorin [--serve [--port N]] | --help | --version\n";

// A call the program cannot follow: what was wrong, then how to call it.
static int usage(const std::string& wrong) {
    std::fprintf(stderr, "quorin: %s\n", wrong.c_str());
    std::fputs(kUsage, stderr);
    return 2;
}

static int help() {
    std::string data = quorin::core::data_dir().string();
    std::printf(
        "%s"
        "\n"
        "  (no option)   open the window; without a display, serve as with --serve\n"
        "  --serve       serve the page and its commands on 127.0.0.1 only; the address with\n"
        "                its access token is printed here and written to serve-url.txt\n"
        "  --port N      the port for --serve (default: any free port)\n"
        "  --help        this text\n"
        "  --version     the version\n"
        "\n"
        "data folder: %s\n"
        "  (morvanta under $APPDATA when set, else under $XDG_DATA_HOME or ~/.local/share)\n"
        "\n"
        "environment:\n"
        "  QUORIN_SERVER_URL   the program's own server instead of the built-in address\n"
        "  QUORIN_PORTAL_URL   the brand portal instead of the built-in address\n"
        "                      (both https; plain http only for a loopback host)\n"
        "  QUORIN_SCHEDULER    off: never crawl by itself\n"
        "  QUORIN_LAN_PORT     the phone sync server's port instead of 9101\n"
        "  AI_DEV_MOCK         1: answer AI questions without a model\n"
        "  AI_PLUGIN_MIRROR    where the AI package is downloaded from\n"
        "  AI_PLUGIN_SHA256    the AI package's SHA-256 digest\n",
        kUsage, data.c_str());
    return 0;
}

// Ctrl-C, a SIGTERM (a logout, a shutdown, a service manager) or a SIGHUP (the terminal or
// the session gone) is how the program is told to stop, in its window or without one, at
// any moment from its first line on: it stops as it would from 退出 or the page, so the
// database is folded back into one file on the way out. The same signal again while it
// stops (Ctrl-C twice) ends it at once; another kind is the same request again (a session
// ending sends SIGHUP right after SIGTERM), never ignored. The handler only writes to a
// pipe (any thread may take the signal); a watcher thread does the asking, each time.
static int g_quit_pipe[2] = {-1, -1};
static std::atomic<unsigned> g_signals_seen{0};  // one bit per kind
static_assert(std::atomic<unsigned>::is_always_lock_free, "used in a signal handler");

static void on_terminal_signal(int sig) {
    const unsigned bit = 1u << unsigned(sig);
    if (g_signals_seen.fetch_or(bit) & bit) _exit(128 + sig);
    char c = 0;
    [[maybe_unused]] auto w = ::write(g_quit_pipe[1], &c, 1);
}

static void quit_on_terminal_signals(quorin::core::Shell& door) {
    if (::pipe2(g_quit_pipe, O_CLOEXEC) != 0) return;
    std::thread([&door] {
        char c;
        for (;;) {
            auto r = ::read(g_quit_pipe[0], &c, 1);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return;
            door.request_quit(0);
        }
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = on_terminal_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

int main(int argc, char** argv) {
    // Every argument is judged before any is acted on: a call with a mistake in it does
    // nothing but say so, even when it also asks for the help or the version.
    bool serve = false, want_help = false, want_version = false;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            want_help = true;
        } else if (a == "--version") {
            want_version = true;
        } else if (a == "--serve") {
            serve = true;
        } else if (a == "--port") {
            if (i + 1 >= argc) return usage("--port needs a port number (0-65535)");
            std::string value = argv[++i];
            auto p = quorin::core::parse_int(value);
            if (!p || *p < 0 || *p > 65535)
                return usage("--port " + value + ": not a port number (0-65535)");
            port = static_cast<int>(*p);
        } else {
            return usage("unknown option " + a);
        }
    }
    if (want_help) return help();
    if (want_version) {
        std::printf("quorin %.*s\n", int(quorin::update::kAppVersion.size()), quorin::update::kAppVersion.data());
        return 0;
    }
    int code;
#ifdef QUORIN_HAVE_GUI
    if (!serve) {
        quorin::shell_gtk::WindowDoor door(argc, argv);
        if (door.available()) {
            quit_on_terminal_signals(door);
            code = quorin::core::run(door, quorin::register_all_commands);
            std::fflush(nullptr);
            std::_Exit(code);
        }
        quorin::core::log_line("app", "no display: serving over loopback HTTP instead");
    }
#else
    if (!serve) quorin::core::log_line("app", "built without the window: serving over loopback HTTP");
#endif
    quorin::shell_http::HttpDoor door({port});
    quit_on_terminal_signals(door);
    code = quorin::core::run(door, quorin::register_all_commands);
    std::fflush(nullptr);
    // Tasks and loops may still be running; leave without tearing shared state down under them.
    std::_Exit(code);
}
