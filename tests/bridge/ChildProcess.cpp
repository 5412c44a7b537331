/*
 * Runs a caller-supplied function in a forked child and links it to the parent by two pipes that
 * carry newline-terminated text lines. The constructor creates both pipes before fork. Each side
 * then closes the ends it does not use and wraps the remaining read and write descriptors in a
 * LineChannel. readLine polls and reads one byte at a time, so it never consumes past the newline,
 * and send loops until the whole line is written. The destructor kills and reaps any child not yet
 * waited for, then closes the parent's descriptors.
 */
#include "ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace velmoran::bridge::test
{

namespace
{
    // The bound applies to each single-byte poll, so a line that trickles in slowly can take
    // longer in total.
    constexpr int lineTimeoutMs = 20000;

    // ends[0] is the read end and ends[1] the write end; Pipe never closes them, so each end must
    // be closed explicitly or handed to a LineChannel.
    struct Pipe
    {
        Pipe()
        {
            if (::pipe (ends) != 0)
                throw std::runtime_error ("pipe failed");
        }
        int ends[2] {};
    };
} // namespace

std::string LineChannel::readLine()
{
    std::string line;
    for (;;)
    {
        pollfd waiting { input, POLLIN, 0 };
        if (::poll (&waiting, 1, lineTimeoutMs) <= 0)
            throw std::runtime_error ("no line from the other process within 20 s");

        char c = 0;
        // One byte per read leaves any later lines in the pipe for the next call.
        const auto got = ::read (input, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero bytes means every writer has closed the pipe; the message carries the partial line
        // read so far.
        if (got <= 0)
            throw std::runtime_error ("the other process closed its channel after \"" + line + "\"");
        if (c == '\n')
            return line;
        line += c;
    }
}

void LineChannel::send (const std::string& line)
{
    const auto text = line + '\n';
    // write may accept only part of the text, so done advances until all of it, LF included, is
    // out.
    for (std::size_t done = 0; done < text.size();)
    {
        const auto wrote = ::write (output, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            throw std::runtime_error ("cannot write to the other process");
        done += static_cast<std::size_t> (wrote);
    }
}

void LineChannel::closeOutput() noexcept
{
    if (output >= 0)
        ::close (output);
    // Resetting to -1 lets closeAll call closeOutput again and makes repeated closes harmless.
    output = -1;
}

void LineChannel::closeAll() noexcept
{
    closeOutput();
    if (input >= 0)
        ::close (input);
    input = -1;
}

ChildProcess::ChildProcess (std::function<void (LineChannel&)> body)
{
    Pipe toChild;
    Pipe fromChild;
    childPid = ::fork();
    if (childPid < 0)
        throw std::runtime_error ("fork failed");

    if (childPid == 0)
    {
        ::close (toChild.ends[1]);
        ::close (fromChild.ends[0]);
        // The child reads what the parent sends on toChild and answers on fromChild.
        LineChannel own (toChild.ends[0], fromChild.ends[1]);
        int status = 0;
        try
        {
            body (own);
        }
        catch (const std::exception& e)
        {
            // Nested so that a failure to report the error cannot skip _exit.
            try { own.send (std::string ("error: ") + e.what()); } catch (...) {}
            status = 1;
        }
        // Never return into the test runner: it belongs to the parent.
        ::_exit (status);
    }

    ::close (toChild.ends[0]);
    ::close (fromChild.ends[1]);
    // The parent's mirror image: it reads fromChild and writes toChild.
    channel = LineChannel (fromChild.ends[0], toChild.ends[1]);
}

ChildProcess::~ChildProcess()
{
    if (childPid > 0)
        kill (SIGKILL);
    channel.closeAll();
}

int ChildProcess::kill (int signal)
{
    if (childPid > 0)
        ::kill (childPid, signal);
    return wait();
}

int ChildProcess::wait()
{
    int status = 0;
    if (childPid > 0)
    {
        // Retries on EINTR. Clearing childPid makes a later wait or kill return 0 without touching
        // any process.
        while (::waitpid (childPid, &status, 0) < 0 && errno == EINTR) {}
        childPid = -1;
    }
    return status;
}

} // namespace velmoran::bridge::test
