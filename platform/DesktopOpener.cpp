#include "DesktopOpener.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace tolv::app
{
namespace
{
    bool isAsciiAlphanumeric (char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }

    // The characters of an address (unreserved, delimiters and '%'), less the ones that quote,
    // substitute, chain or redirect commands in a shell: "$", "'", ";" and the rest never occur
    // unescaped in an address we would open.
    bool isAddressCharacter (char c)
    {
        return isAsciiAlphanumeric (c) || std::string_view ("-._~:/?#[]@!&()*+,=%").find (c) != std::string_view::npos;
    }

    std::string lowerCase (std::string_view text)
    {
        std::string lower (text);
        std::transform (lower.begin(), lower.end(), lower.begin(),
                        [] (char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char> (c - 'A' + 'a') : c; });
        return lower;
    }

    bool isDecimal (std::string_view text, std::size_t maximumDigits)
    {
        return ! text.empty() && text.size() <= maximumDigits
            && std::all_of (text.begin(), text.end(), [] (char c) { return c >= '0' && c <= '9'; });
    }

    bool isLoopbackIPv4 (std::string_view host)
    {
        int parts = 0;
        for (std::size_t start = 0; start <= host.size(); ++parts)
        {
            const auto end = std::min (host.find ('.', start), host.size());
            const auto part = host.substr (start, end - start);
            if (parts >= 4 || ! isDecimal (part, 3) || std::stoi (std::string (part)) > 255)
                return false;
            if (parts == 0 && part != "127")
                return false;
            start = end + 1;
        }
        return parts == 4;
    }

    bool isLoopbackHost (std::string_view host)
    {
        return lowerCase (host) == "localhost" || host == "[::1]" || isLoopbackIPv4 (host);
    }

    /** Splits "host[:port]" (the host may be a bracketed IPv6 literal); false when malformed. */
    bool splitAuthority (std::string_view authority, std::string_view& host)
    {
        std::size_t hostEnd = 0;
        if (authority.starts_with ('['))
        {
            hostEnd = authority.find (']');
            if (hostEnd == std::string_view::npos)
                return false;
            ++hostEnd;
        }
        else
        {
            hostEnd = std::min (authority.find (':'), authority.size());
        }

        host = authority.substr (0, hostEnd);
        const auto rest = authority.substr (hostEnd);
        return ! host.empty() && (rest.empty() || (rest.starts_with (':') && isDecimal (rest.substr (1), 5)));
    }

    //==============================================================================
    std::string findOnPath (std::string_view program)
    {
        const char* searchPath = std::getenv ("PATH");
        const std::string_view folders = (searchPath != nullptr && *searchPath != '\0') ? searchPath : "/usr/local/bin:/usr/bin:/bin";

        for (std::size_t start = 0; start <= folders.size();)
        {
            const auto end = std::min (folders.find (':', start), folders.size());
            const auto folder = folders.substr (start, end - start);
            start = end + 1;

            // An empty entry would mean the working folder, which is no place to take a program from.
            if (folder.empty())
                continue;

            auto candidate = std::string (folder) + "/" + std::string (program);
            struct stat info {};
            if (::stat (candidate.c_str(), &info) == 0 && S_ISREG (info.st_mode) && ::access (candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        return {};
    }

    void closeDescriptor (int& descriptor) noexcept
    {
        if (descriptor >= 0)
            ::close (descriptor);
        descriptor = -1;
    }

    /** What the children tell this process about the program, one record a write. */
    struct LaunchReport
    {
        enum Kind : int
        {
            notFound,   // not on PATH
            notStarted, // value: the errno of fork or exec
            exited,     // value: the program's exit status
            signalled,  // value: the signal that ended it
            running     // still running when the patience was up
        };

        Kind kind = running;
        int value = 0;
    };

    void report (int pipe, LaunchReport::Kind kind, int value)
    {
        const LaunchReport record { kind, value };
        [[maybe_unused]] const auto written = ::write (pipe, &record, sizeof record);
    }

    /** Runs in the second child: only async-signal-safe calls from here on. */
    [[noreturn]] void becomeProgram (const char* program, char* const* argv, int devNull, int reportPipe)
    {
        ::setsid();

        sigset_t none;
        sigemptyset (&none);
        ::sigprocmask (SIG_SETMASK, &none, nullptr);
        struct sigaction defaultAction {};
        defaultAction.sa_handler = SIG_DFL;
        for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber)
            ::sigaction (signalNumber, &defaultAction, nullptr);

        ::dup2 (devNull, STDIN_FILENO);
        ::dup2 (devNull, STDOUT_FILENO);
        ::dup2 (devNull, STDERR_FILENO);

        // Nothing this program holds (its locks, sockets, files) may live on in a browser; the
        // report pipe closes with the rest once the program starts.
        ::close_range (3, ~0U, CLOSE_RANGE_CLOEXEC);

        ::execv (program, argv);
        report (reportPipe, LaunchReport::notStarted, errno);
        ::_exit (127);
    }

    long long millisecondsSince (const timespec& start)
    {
        timespec now {};
        ::clock_gettime (CLOCK_MONOTONIC, &now);
        return (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
    }

    /** Runs in the first child: waits for the program to end, for the patience at most, reports
        how it went and ends, leaving a program that still runs to the system. Only
        async-signal-safe calls. */
    [[noreturn]] void watchProgram (pid_t program, long long patience, int reportPipe)
    {
        timespec start {};
        ::clock_gettime (CLOCK_MONOTONIC, &start);
        constexpr timespec pause { 0, 5 * 1000 * 1000 };

        for (;;)
        {
            int status = 0;
            const auto ended = ::waitpid (program, &status, WNOHANG);
            if (ended == program)
            {
                if (WIFEXITED (status))
                    report (reportPipe, LaunchReport::exited, WEXITSTATUS (status));
                else
                    report (reportPipe, LaunchReport::signalled, WTERMSIG (status));
                break;
            }
            if ((ended < 0 && errno != EINTR) || millisecondsSince (start) >= patience)
            {
                report (reportPipe, LaunchReport::running, 0);
                break;
            }
            ::nanosleep (&pause, nullptr);
        }
        ::_exit (0);
    }

    /** Starts a program found on PATH in a session of its own and waits for its end, for the
        patience at most. The program is the grandchild of this process: the child in between
        watches it, ends once it has reported and is reaped here, so no zombie remains, and a
        program that runs on belongs to the system. */
    LaunchReport launchDetached (const std::vector<std::string>& arguments, std::chrono::milliseconds patience)
    {
        const auto program = findOnPath (arguments.front());
        if (program.empty())
            return { LaunchReport::notFound, 0 };

        std::vector<std::string> copies (arguments);
        std::vector<char*> argv;
        for (auto& argument : copies)
            argv.push_back (argument.data());
        argv.push_back (nullptr);

        int devNull = ::open ("/dev/null", O_RDWR | O_CLOEXEC);
        int reports[2] = { -1, -1 };
        if (devNull < 0 || ::pipe2 (reports, O_CLOEXEC) != 0)
        {
            const int error = errno;
            closeDescriptor (devNull);
            return { LaunchReport::notStarted, error };
        }

        const pid_t child = ::fork();
        if (child == 0)
        {
            const pid_t grandchild = ::fork();
            if (grandchild == 0)
                becomeProgram (program.c_str(), argv.data(), devNull, reports[1]);

            if (grandchild < 0)
            {
                report (reports[1], LaunchReport::notStarted, errno);
                ::_exit (0);
            }
            watchProgram (grandchild, patience.count(), reports[1]);
        }
        const int forkError = errno;

        closeDescriptor (reports[1]);
        closeDescriptor (devNull);

        // A program that could not start says so before its watcher reports its end.
        LaunchReport outcome { LaunchReport::notStarted, forkError };
        if (child > 0)
        {
            outcome = { LaunchReport::running, 0 };
            LaunchReport record;
            for (;;)
            {
                const auto received = ::read (reports[0], &record, sizeof record);
                if (received < 0 && errno == EINTR)
                    continue;
                if (received != static_cast<ssize_t> (sizeof record))
                    break;
                if (outcome.kind != LaunchReport::notStarted)
                    outcome = record;
            }

            int status = 0;
            while (::waitpid (child, &status, 0) < 0 && errno == EINTR) {}
        }
        closeDescriptor (reports[0]);
        return outcome;
    }

    /** What the outcome of xdg-open means for the user. */
    DesktopOpenResult resultOf (const LaunchReport& outcome)
    {
        const auto status = std::to_string (outcome.value);
        switch (outcome.kind)
        {
            case LaunchReport::running:
                return { true, {} };
            case LaunchReport::notFound:
                return { false, "xdg-open, which opens folders and web pages on this desktop, was not found. It comes with xdg-utils." };
            case LaunchReport::notStarted:
                return { false, "xdg-open could not be started: " + std::string (std::strerror (outcome.value)) + "." };
            case LaunchReport::signalled:
                return { false, "xdg-open was ended by signal " + status + "." };
            case LaunchReport::exited:
                break;
        }

        switch (outcome.value)
        {
            case 0:  return { true, {} };
            case 2:  return { false, "It does not exist (xdg-open status 2)." };
            case 3:  return { false, "No program to open it is set up on this desktop (xdg-open status 3)." };
            case 4:  return { false, "The program that should open it reported a failure (xdg-open status 4)." };
            default: return { false, "xdg-open ended with status " + status + "." };
        }
    }
} // namespace

bool isOpenableWebAddress (std::string_view address)
{
    if (address.empty() || ! std::all_of (address.begin(), address.end(), isAddressCharacter))
        return false;

    const auto colon = address.find (':');
    if (colon == std::string_view::npos)
        return false;

    const auto scheme = lowerCase (address.substr (0, colon));
    const auto rest = address.substr (colon + 1);
    if ((scheme != "https" && scheme != "http") || ! rest.starts_with ("//"))
        return false;

    const auto authorityEnd = std::min (rest.find_first_of ("/?#", 2), rest.size());
    const auto authority = rest.substr (2, authorityEnd - 2);

    // User information has no place in a release page; refusing it also keeps "http://127.0.0.1@host"
    // from passing as a loopback address.
    std::string_view host;
    if (authority.find ('@') != std::string_view::npos || ! splitAuthority (authority, host))
        return false;

    return scheme == "https" || isLoopbackHost (host);
}

DesktopOpenResult openWebAddress (std::string_view address, std::chrono::milliseconds patience)
{
    if (! isOpenableWebAddress (address))
        return { false, "Only https addresses, and http addresses of this computer, are opened." };

    return resultOf (launchDetached ({ "xdg-open", std::string (address) }, patience));
}

DesktopOpenResult revealInFileManager (const std::filesystem::path& file, std::chrono::milliseconds patience)
{
    std::error_code error;
    const auto status = std::filesystem::status (file, error);
    if (error || ! std::filesystem::exists (status))
        return { false, "It does not exist." };

    // No file manager is asked here to select a file: the folder that holds it opens. An absolute
    // path also keeps xdg-open from reading the argument as an option or an address.
    const auto absolute = std::filesystem::absolute (file, error);
    if (error)
        return { false, "Its place cannot be worked out: " + error.message() + "." };

    const auto folder = std::filesystem::is_directory (status) ? absolute : absolute.parent_path();
    return resultOf (launchDetached ({ "xdg-open", folder.string() }, patience));
}

} // namespace tolv::app
