#include "DetachedProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares pidfd_open without C linkage for C++.
extern "C"
{
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace tolv::app
{
namespace
{
/** What the forked processes tell the launcher through the report pipe, one int each: the
    started program's process id (positive) just before the exec, or a failure as minus errno. */
using Report = int;

/** Everything the forked processes need, prepared before the fork: after it, in a process that
    may have other threads, nothing may allocate or take a lock. It stays where it was made, since
    argv points into its own strings. */
struct LaunchPlan
{
    LaunchPlan (const std::filesystem::path& executable, const std::vector<std::string>& programArguments)
        // The program starts in "/", where a relative path would no longer lead to it.
        : path (std::filesystem::absolute (executable).string())
    {
        arguments.reserve (programArguments.size() + 1);
        arguments.push_back (path);
        arguments.insert (arguments.end(), programArguments.begin(), programArguments.end());

        for (auto& argument : arguments)
            argv.push_back (argument.data());

        argv.push_back (nullptr);

        sigemptyset (&noSignals);
        sigemptyset (&defaultAction.sa_mask);
        defaultAction.sa_handler = SIG_DFL;

        rlimit limit {};
        highestDescriptor = getrlimit (RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                                ? static_cast<int> (std::min<rlim_t> (limit.rlim_cur, 1u << 20))
                                : 1 << 16;
    }

    LaunchPlan (const LaunchPlan&) = delete;
    LaunchPlan& operator= (const LaunchPlan&) = delete;

    std::string path;
    std::vector<std::string> arguments;
    std::vector<char*> argv;
    sigset_t noSignals {};
    struct sigaction defaultAction {};
    int highestDescriptor = 0;
};

void sendReport (int descriptor, Report report)
{
    // A short write cannot happen for 4 bytes into an empty pipe; a failed one leaves the
    // launcher with the generic failure.
    [[maybe_unused]] const auto written = write (descriptor, &report, sizeof report);
}

[[noreturn]] void failForked (int reportDescriptor)
{
    sendReport (reportDescriptor, -errno);
    _exit (127);
}

/** Closes every descriptor from 3 up, except the one given. */
void closeInheritedDescriptors (int keep, int highestDescriptor)
{
    const auto closeRange = [highestDescriptor] (int first, int last)
    {
        if (first > last)
            return;

        if (close_range (static_cast<unsigned> (first), static_cast<unsigned> (last), 0) == 0)
            return;

        // Kernels before close_range: one call per possible descriptor.
        for (int fd = first; fd <= std::min (last, highestDescriptor); ++fd)
            close (fd);
    };

    closeRange (3, keep - 1);
    closeRange (keep + 1, std::numeric_limits<int>::max());
}

/** The grandchild: becomes the program. Async-signal-safe calls only. */
[[noreturn]] void becomeProgram (int inheritedReport, const LaunchPlan& plan)
{
    // Above the standard descriptors, so that pointing them at /dev/null cannot overwrite it when
    // the host runs with one of them closed.
    const int report = fcntl (inheritedReport, F_DUPFD_CLOEXEC, 3);

    if (report < 0)
        _exit (127);

    const int nullDevice = open ("/dev/null", O_RDWR);

    if (nullDevice < 0)
        failForked (report);

    for (int standard = 0; standard < 3; ++standard)
        if (dup2 (nullDevice, standard) < 0)
            failForked (report);

    closeInheritedDescriptors (report, plan.highestDescriptor);

    // A host may block signals or ignore SIGCHLD and SIGPIPE; an ignored signal stays ignored
    // across exec, which the program does not expect.
    sigprocmask (SIG_SETMASK, &plan.noSignals, nullptr);

    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber)
        sigaction (signalNumber, &plan.defaultAction, nullptr);

    if (chdir ("/") != 0)
        failForked (report);

    sendReport (report, getpid());
    execv (plan.path.c_str(), plan.argv.data());
    failForked (report);
}

/** The middle process: leaves the host's session, forks the program and ends at once, so that
    the program is adopted by the system and never becomes a child of the host. */
[[noreturn]] void startProgram (int report, const LaunchPlan& plan)
{
    if (setsid() < 0)
        failForked (report);

    const pid_t program = fork();

    if (program < 0)
        failForked (report);

    if (program == 0)
        becomeProgram (report, plan);

    _exit (0);
}

void awaitMiddleProcess (pid_t middle)
{
    // A host that reaps every child itself, or ignores SIGCHLD, leaves nothing to wait for.
    while (waitpid (middle, nullptr, 0) < 0 && errno == EINTR)
    {
    }
}

/** Reads the reports until every forked end of the pipe is closed: the middle process has
    ended and the program has either been replaced by exec or failed. */
std::vector<Report> readReports (int descriptor)
{
    std::string bytes;
    char buffer[64];

    for (;;)
    {
        const auto got = read (descriptor, buffer, sizeof buffer);

        if (got > 0)
            bytes.append (buffer, static_cast<std::size_t> (got));
        else if (got == 0 || errno != EINTR)
            break;
    }

    std::vector<Report> reports (bytes.size() / sizeof (Report));
    std::memcpy (reports.data(), bytes.data(), reports.size() * sizeof (Report));
    return reports;
}

[[noreturn]] void throwLaunchError (const std::string& path, int error)
{
    throw std::runtime_error ("Cannot start " + path + ": " + std::strerror (error));
}
} // namespace

//==============================================================================
DetachedProcess::DetachedProcess (pid_t processId, int processDescriptor) noexcept
    : pid (processId), descriptor (processDescriptor)
{
}

DetachedProcess::~DetachedProcess()
{
    if (descriptor >= 0)
        close (descriptor);
}

DetachedProcess::DetachedProcess (DetachedProcess&& other) noexcept
    : pid (other.pid), descriptor (std::exchange (other.descriptor, -1))
{
}

DetachedProcess& DetachedProcess::operator= (DetachedProcess&& other) noexcept
{
    if (this != &other)
    {
        if (descriptor >= 0)
            close (descriptor);

        pid = other.pid;
        descriptor = std::exchange (other.descriptor, -1);
    }

    return *this;
}

bool DetachedProcess::isRunning() const
{
    if (descriptor < 0)
        return false;

    // The descriptor becomes readable when the process ends.
    pollfd entry { descriptor, POLLIN, 0 };

    while (poll (&entry, 1, 0) < 0)
        if (errno != EINTR)
            return false;

    return (entry.revents & POLLIN) == 0;
}

//==============================================================================
DetachedProcess launchDetached (const std::filesystem::path& executable, const std::vector<std::string>& arguments)
{
    const LaunchPlan plan (executable, arguments);

    int pipeEnds[2];

    if (pipe2 (pipeEnds, O_CLOEXEC) != 0)
        throwLaunchError (plan.path, errno);

    const pid_t middle = fork();

    if (middle < 0)
    {
        const int error = errno;
        close (pipeEnds[0]);
        close (pipeEnds[1]);
        throwLaunchError (plan.path, error);
    }

    if (middle == 0)
        startProgram (pipeEnds[1], plan);

    close (pipeEnds[1]);
    awaitMiddleProcess (middle);
    const auto reports = readReports (pipeEnds[0]);
    close (pipeEnds[0]);

    pid_t program = 0;

    for (const auto report : reports)
    {
        if (report < 0)
            throwLaunchError (plan.path, -report);

        program = report;
    }

    if (program == 0)
        throw std::runtime_error ("Cannot start " + plan.path + ": the launching process ended early");

    // A program that has already ended (and been reaped) gets no descriptor and counts as ended.
    return DetachedProcess (program, pidfd_open (program, 0));
}

} // namespace tolv::app
