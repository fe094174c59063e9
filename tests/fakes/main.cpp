// quorin-fakes --port N: the fake program server and fake brand portal on 127.0.0.1.
// The first line on standard output is "listening on http://127.0.0.1:PORT".
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "fakes/fakes.hpp"

int main(int argc, char** argv) {
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) port = std::atoi(argv[++i]);
        else {
            std::fputs("usage: quorin-fakes [--port N]\n", stderr);
            return 2;
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the server threads inherit the mask
    quorin::fakes::Fakes fakes;
    int p = fakes.start(port);
    if (p < 0) {
        std::fprintf(stderr, "quorin-fakes: cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    std::printf("listening on %s\n", fakes.base_url().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    fakes.stop();
    return 0;
}
