// quorin-fakes [--port N] [--trial]: the fake program server and fake brand portal on
// 127.0.0.1. The first line on standard output is "listening on http://127.0.0.1:PORT".
// --trial fills the portal with a year of a dozen customers up to today (local time), and
// the current month grows with the clock while it runs; their accounts are listed at
// /__fake/portal/accounts.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "core/clock.hpp"
#include "fakes/fakes.hpp"
#include "fakes/trial.hpp"

int main(int argc, char** argv) {
    int port = 0;
    bool trial = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) port = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--trial") == 0) trial = true;
        else {
            std::fputs("usage: quorin-fakes [--port N] [--trial]\n", stderr);
            return 2;
        }
    }
    quorin::fakes::TrialDay today;
    if (trial) {
        auto day = quorin::fakes::trial_day_of(quorin::core::today_local());
        if (!day) {
            std::fputs("quorin-fakes: cannot read today's date\n", stderr);
            return 1;
        }
        today = *day;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the server threads inherit the mask
    quorin::fakes::Fakes fakes;
    if (trial) quorin::fakes::load_trial(fakes.portal(), today);
    int p = fakes.start(port);
    if (p < 0) {
        std::fprintf(stderr, "quorin-fakes: cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    std::printf("listening on %s\n", fakes.base_url().c_str());
    if (trial)
        std::printf("trial: %zu customer accounts at %s/__fake/portal/accounts; the portal fails %s\n",
                    quorin::fakes::trial_customers().size(), fakes.base_url().c_str(),
                    quorin::fakes::trial_failing_period(today).c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    fakes.stop();
    return 0;
}
