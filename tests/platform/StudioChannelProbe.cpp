// A launch of the studio as far as the single-instance rule goes, in a process of its own:
//   probe launch <command line> <file>   becomes the user's studio and then writes every command
//                                        line it is handed into the file (one per line, see
//                                        commandLineText) and
//                                        prints "studio" once it runs; or, when another studio
//                                        holds the lock, hands the command line over and prints
//                                        "forwarded" (exit 0) or "unanswered" (exit 1); when it
//                                        can take no place, "refused" and why (exit 1), also in
//                                        the studio's log when the command line holds
//                                        "--background", as the studio does
//   probe ping                           exit 0 when a studio answers
//   probe ask <socket path>              asks the socket directly, as any process could: exit 0
//                                        only when it answers "OK"
//   probe locate <built studio>          prints the program the plug-in would start as the studio,
//                                        with the build's studio given, or "none"
// With TOLV_EARLIER_BUILD set ("home" or "runtime"), a launch is one of an earlier build (see
// EarlierBuildLaunch.h), which does not listen once it is the studio when
// TOLV_EARLIER_STUDIO_SILENT is set as well.
// A launch that became the studio runs until it is killed, or ends in order on SIGTERM.

#include "EarlierBuildLaunch.h"
#include "StudioInstance.h"
#include "StudioLog.h"
#include "StudioWaker.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace
{

int launch (const std::string& commandLine, const std::string& file)
{
    // Blocked before the channel's thread starts, so that only the wait below takes it.
    sigset_t termination;
    sigemptyset (&termination);
    sigaddset (&termination, SIGTERM);
    pthread_sigmask (SIG_BLOCK, &termination, nullptr);

    if (const char* build = std::getenv ("TOLV_EARLIER_BUILD"))
        return tolv::app::test::launchAsEarlierBuild (build, commandLine, file, std::getenv ("TOLV_EARLIER_STUDIO_SILENT") == nullptr);

    std::mutex mutex;
    std::unique_ptr<tolv::app::StudioInstance> instance;

    try
    {
        instance = tolv::app::StudioInstance::claim ([&] (std::string forwarded)
        {
            const std::scoped_lock lock (mutex);
            std::ofstream (file, std::ios::app) << tolv::app::test::commandLineText (std::move (forwarded)) << '\n';
        });
    }
    catch (const std::exception& error)
    {
        if (commandLine.find ("--background") != std::string::npos)
            tolv::app::appendToStudioLog (error.what());

        std::cout << "refused " << error.what() << std::endl;
        return 1;
    }

    if (instance == nullptr)
    {
        const bool taken = tolv::app::forwardCommandLineToStudio (commandLine);
        std::cout << (taken ? "forwarded" : "unanswered") << std::endl;
        return taken ? 0 : 1;
    }

    std::cout << "studio" << std::endl;
    int received = 0;
    sigwait (&termination, &received);
    return 0;
}

int askDirectly (const std::string& path)
{
    const int fd = ::socket (AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy (address.sun_path, path.c_str(), sizeof (address.sun_path) - 1);

    if (::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0)
        return 2;

    // A studio that refuses the peer may close first: the write must fail, not kill the probe.
    const char ping = 'P';
    char answer[2] = {};
    const bool answered = ::send (fd, &ping, 1, MSG_NOSIGNAL) == 1 && ::shutdown (fd, SHUT_WR) == 0 && ::read (fd, answer, 2) == 2
        && std::memcmp (answer, "OK", 2) == 0;
    ::close (fd);
    return answered ? 0 : 1;
}

} // namespace

int main (int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";

    if (mode == "launch" && argc == 4)
        return launch (argv[2], argv[3]);
    if (mode == "ping" && argc == 2)
        return tolv::app::isStudioRunning() ? 0 : 1;
    if (mode == "ask" && argc == 3)
        return askDirectly (argv[2]);
    if (mode == "locate" && argc == 3)
    {
        const auto studio = tolv::app::locateStudioExecutable (argv[2]);
        std::cout << (studio.has_value() ? studio->string() : "none") << std::endl;
        return 0;
    }

    std::cerr << "usage: probe launch <command line> <file> | ping | ask <socket> | locate <built studio>\n";
    return 64;
}
