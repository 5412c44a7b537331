#include "DesktopOpener.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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
        const int error = errno;
        [[maybe_unused]] const auto written = ::write (reportPipe, &error, sizeof error);
        ::_exit (127);
    }

    /** Starts a program found on PATH in a session of its own and returns once it runs (true) or
        could not be started (false). The program is the grandchild of this process: the child
        in between ends at once and is reaped here, so no zombie remains.
    */
    bool launchDetached (const std::vector<std::string>& arguments)
    {
        const auto program = findOnPath (arguments.front());
        if (program.empty())
            return false;

        std::vector<std::string> copies (arguments);
        std::vector<char*> argv;
        for (auto& argument : copies)
            argv.push_back (argument.data());
        argv.push_back (nullptr);

        int devNull = ::open ("/dev/null", O_RDWR | O_CLOEXEC);
        int report[2] = { -1, -1 };
        if (devNull < 0 || ::pipe2 (report, O_CLOEXEC) != 0)
        {
            closeDescriptor (devNull);
            return false;
        }

        const pid_t child = ::fork();
        if (child == 0)
        {
            const pid_t grandchild = ::fork();
            if (grandchild == 0)
                becomeProgram (program.c_str(), argv.data(), devNull, report[1]);

            if (grandchild < 0)
            {
                const int error = errno;
                [[maybe_unused]] const auto written = ::write (report[1], &error, sizeof error);
            }
            ::_exit (0);
        }

        closeDescriptor (report[1]);
        closeDescriptor (devNull);

        int error = 0;
        ssize_t received = 0;
        if (child > 0)
        {
            int status = 0;
            while (::waitpid (child, &status, 0) < 0 && errno == EINTR) {}

            // End of file without a word: the program replaced the grandchild.
            while ((received = ::read (report[0], &error, sizeof error)) < 0 && errno == EINTR) {}
        }
        closeDescriptor (report[0]);
        return child > 0 && received == 0;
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

bool openWebAddress (std::string_view address)
{
    return isOpenableWebAddress (address) && launchDetached ({ "xdg-open", std::string (address) });
}

bool revealInFileManager (const std::filesystem::path& file)
{
    std::error_code error;
    const auto status = std::filesystem::status (file, error);
    if (error || ! std::filesystem::exists (status))
        return false;

    // No file manager is asked here to select a file: the folder that holds it opens. An absolute
    // path also keeps xdg-open from reading the argument as an option or an address.
    const auto absolute = std::filesystem::absolute (file, error);
    if (error)
        return false;

    const auto folder = std::filesystem::is_directory (status) ? absolute : absolute.parent_path();
    return launchDetached ({ "xdg-open", folder.string() });
}

} // namespace tolv::app
