#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tolv::app
{

/**
    A program started by launchDetached. It is not a child of the process that started it, so
    nobody there ever has to reap it; this object only tells whether it still runs, through a
    descriptor that refers to that very process (never to a later one with the same id).
*/
class DetachedProcess
{
public:
    DetachedProcess (pid_t processId, int processDescriptor) noexcept;
    ~DetachedProcess();

    DetachedProcess (DetachedProcess&& other) noexcept;
    DetachedProcess& operator= (DetachedProcess&& other) noexcept;
    DetachedProcess (const DetachedProcess&) = delete;
    DetachedProcess& operator= (const DetachedProcess&) = delete;

    pid_t processId() const noexcept { return pid; }

    /** False once the program has ended. */
    bool isRunning() const;

private:
    pid_t pid;
    int descriptor;
};

/**
    Starts a program the way a desktop starts an application: not as a child of this process
    (double fork, so a host that handles SIGCHLD itself never sees it), in a session of its own,
    with its working folder at "/", standard input and output on /dev/null, default signal
    handling, no blocked signal and no other descriptor of this process. No shell is involved:
    the arguments reach the program as they are. The environment is passed on.

    Returns once the program has replaced the forked process. Throws std::runtime_error, with the
    failed call and the system's message, when it could not be started.

    Safe to call from a multi-threaded process: between fork and exec only async-signal-safe
    calls are made.
*/
DetachedProcess launchDetached (const std::filesystem::path& executable, const std::vector<std::string>& arguments);

} // namespace tolv::app
