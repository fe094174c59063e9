// quorin            the window (when built with it and a display is available)
// quorin --serve [--port N]   the page and the commands over loopback HTTP
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "core/app.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "shell/http/http_door.hpp"
#ifdef QUORIN_HAVE_GUI
#include "shell/gtk/window_door.hpp"
#endif

namespace quorin {
void register_all_commands(core::Dispatcher& d, core::Services& s);
}

static int usage() {
    std::fputs("usage: quorin [--serve [--port N]]\n", stderr);
    return 2;
}

int main(int argc, char** argv) {
    bool serve = false;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--serve") {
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
