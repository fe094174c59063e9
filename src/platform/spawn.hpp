// What every program we start gets: default signal handling and an empty signal mask
// (whatever the program set up for itself), and an argument vector built from strings.
#pragma once
#include <signal.h>
#include <spawn.h>

#include <string>
#include <vector>

namespace quorin::platform {

class SpawnAttributes {
public:
    // `own_group`: the child gets a process group of its own and lives on independently.
    // `new_session`: it also leaves our session (no controlling terminal, its own group),
    // so it outlives the program and nothing sent to our group or terminal reaches it.
    explicit SpawnAttributes(bool own_group = false, bool new_session = false) {
        posix_spawnattr_init(&attr_);
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr_, &all);
        posix_spawnattr_setsigmask(&attr_, &none);
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (new_session) {
            flags |= POSIX_SPAWN_SETSID;
        } else if (own_group) {
            posix_spawnattr_setpgroup(&attr_, 0);
            flags |= POSIX_SPAWN_SETPGROUP;
        }
        posix_spawnattr_setflags(&attr_, flags);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// argv for posix_spawn: the program, then its arguments; points into `storage`.
inline std::vector<char*> spawn_argv(std::vector<std::string>& storage) {
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

}  // namespace quorin::platform
