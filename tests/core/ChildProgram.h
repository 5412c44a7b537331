#pragma once

// A program started in a process of its own, for tests and benchmarks that put the bridge
// side of capture into separate processes.

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace tolv::studio::test
{

/** Runs a program with arguments and the caller's environment; kills it when dropped unfinished. */
class ChildProgram
{
public:
    /** standardOutput, when given, receives what the program prints. */
    explicit ChildProgram (std::vector<std::string> arguments, const std::filesystem::path& standardOutput = {})
    {
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back (argument.data());
        argv.push_back (nullptr);

        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init (&actions);
        if (! standardOutput.empty())
            ::posix_spawn_file_actions_addopen (&actions, 1, standardOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

        const int error = ::posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy (&actions);

        if (error != 0)
            throw std::runtime_error ("Could not start " + arguments.front());
    }

    ~ChildProgram()
    {
        if (pid > 0)
            kill (SIGKILL);
    }

    ChildProgram (const ChildProgram&) = delete;
    ChildProgram& operator= (const ChildProgram&) = delete;

    /** Waits for the exit and returns the exit status, or -1 when it did not exit normally. */
    int wait()
    {
        int status = 0;
        ::waitpid (pid, &status, 0);
        pid = -1;
        return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    }

    pid_t processId() const noexcept { return pid; }

    /** Signals the program and waits for its end; nothing once it has ended (a pid of -1 would
        signal every process). */
    void kill (int signal)
    {
        if (pid <= 0)
            return;
        ::kill (pid, signal);
        wait();
    }

private:
    pid_t pid = -1;
};

} // namespace tolv::studio::test
