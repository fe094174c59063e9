// The program itself: start-up failure and the headless door as a separate process.
#include <gtest/gtest.h>

#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "core/atomic_file.hpp"
#include "support/harness.hpp"

namespace {

struct Child {
    pid_t pid = -1;
    int err_fd = -1;
};

Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    // The program's LAN sync server takes a free port, never one another test may hold.
    std::string lan_port = "QUORIN_LAN_PORT=" + std::to_string(quorin::test::free_loopback_port());
    int pipefd[2];
    if (pipe(pipefd) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 2);
        close(pipefd[0]);
        close(pipefd[1]);
        putenv(lan_port.data());
        for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pipefd[1]);
    return {pid, pipefd[0]};
}

std::string drain(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(fd);
    return out;
}

}  // namespace

TEST(Program, ExitsWithStatusOneWhenTheDatabaseCannotBeOpened) {
    quorin::test::TempDataDir dir;
    std::ofstream(dir.data()) << "a file where the data folder should be";
    auto c = spawn({QUORIN_BIN, "--serve"}, {"APPDATA=" + dir.root().string()});
    std::string err = drain(c.err_fd);
    int status = 0;
    waitpid(c.pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(err.rfind("[app] 打开数据库失败: ", 0), 0u) << err;
}

TEST(Program, ServesCommandsOnLoopbackAndWritesItsPort) {
    quorin::test::TempDataDir dir;
    auto port_file = dir.root() / "port";
    auto c = spawn({QUORIN_BIN, "--serve", "--port", "0"},
                   {"APPDATA=" + dir.root().string(), "QUORIN_IPC_TOKEN=t0k", "QUORIN_PORT_FILE=" + port_file.string()});
    std::string port_text;
    for (int i = 0; i < 500 && port_text.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        quorin::core::read_file(port_file, port_text);
    }
    ASSERT_FALSE(port_text.empty());
    int port = std::stoi(port_text);
    httplib::Client cl("127.0.0.1", port);
    auto r = cl.Post("/__mv/invoke", {{"X-MV-Token", "t0k"}}, R"({"cmd":"no_such","args":{}})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"e":"Command no_such not found"})");
    auto refused = cl.Post("/__mv/invoke", R"({"cmd":"no_such","args":{}})", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    // A fresh data folder now holds the database with its tables.
    EXPECT_TRUE(std::filesystem::exists(dir.data() / "customers.db"));
    kill(c.pid, SIGTERM);
    int status = 0;
    waitpid(c.pid, &status, 0);
    std::string err = drain(c.err_fd);
    EXPECT_EQ(err.find("t0k"), std::string::npos) << "the token must never be logged";
}
