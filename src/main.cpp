// quorin            the window (when built with it and a display is available)
// quorin --serve [--port N]   the page and the commands over loopback HTTP
// quorin --help | --version
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "ai/query_child.hpp"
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

static int usage() {
    std::fputs("usage: quorin [--serve [--port N]] | --help | --version\n", stderr);
    return 2;
}

static int help() {
    std::string data = quorin::core::data_dir().string();
    std::printf(
        "usage: quorin [--serve [--port N]] | --help | --version\n"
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
        data.c_str());
    return 0;
}

int main(int argc, char** argv) {
    // A copy of the program started to run one model-written statement does that alone.
    if (quorin::ai::is_query_child(argc, argv)) return quorin::ai::query_child_main(argc, argv);
    bool serve = false;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            return help();
        } else if (a == "--version") {
            std::printf("quorin %.*s\n", int(quorin::update::kAppVersion.size()), quorin::update::kAppVersion.data());
            return 0;
        } else if (a == "--serve") {
            serve = true;
        } else if (a == "--port" && i + 1 < argc) {
            auto p = quorin::core::parse_int(argv[++i]);
            if (!p || *p < 0 || *p > 65535) return usage();
            port = static_cast<int>(*p);
        } else {
            return usage();
        }
    }
    int code;
#ifdef QUORIN_HAVE_GUI
    if (!serve) {
        quorin::shell_gtk::WindowDoor door(argc, argv);
        if (door.available()) {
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
    code = quorin::core::run(door, quorin::register_all_commands);
    std::fflush(nullptr);
    // Tasks and loops may still be running; leave without tearing shared state down under them.
    std::_Exit(code);
}
