#pragma once

// A forked child process that runs a function and talks to the test line by line over two
// pipes, so that transport tests put writer and reader into really separate processes.

#include <functional>
#include <string>
#include <sys/types.h>

namespace velmoran::bridge::test
{

/** One end of the line channel between the test and a child. */
class LineChannel
{
public:
    LineChannel (int readDescriptor, int writeDescriptor) noexcept : input (readDescriptor), output (writeDescriptor) {}

    /** The next line without its LF; throws std::runtime_error at end of input or after 20 s. */
    std::string readLine();
    void send (const std::string& line);

    void closeOutput() noexcept;
    void closeAll() noexcept;

private:
    int input;
    int output;
};

class ChildProcess
{
public:
    /** Forks; the child runs body with its end of the channel and exits with status 0, or
        sends "error: " + what() and exits with status 1 when body throws. */
    explicit ChildProcess (std::function<void (LineChannel&)> body);
    ~ChildProcess();

    ChildProcess (const ChildProcess&) = delete;
    ChildProcess& operator= (const ChildProcess&) = delete;

    std::string readLine() { return channel.readLine(); }
    void send (const std::string& line) { channel.send (line); }

    /** Sends a signal and reaps the child; returns its wait status. */
    int kill (int signal);

    /** Waits for the child to end; returns its wait status. */
    int wait();

    pid_t pid() const noexcept { return childPid; }

private:
    pid_t childPid = -1;
    LineChannel channel { -1, -1 };
};

} // namespace velmoran::bridge::test
