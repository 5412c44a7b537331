// A studio process for crash tests and tests with more than one studio: runs the capture service
// on a library until it is killed, writing each activity as it is logged to standard output as a
// line "title / detail". SIGTERM ends it as it ends the studio: the service stops, then the
// program returns and the process's objects go (its file releaser among them).
//
// Usage: capture_studio_host <library folder> [<folder> <mark file>]
//   With a folder and a mark file, the process holds for good right after it made that folder,
//   having written the mark file: a crash test kills it there, between the folder and whatever
//   the studio writes into it next.

#include "CaptureService.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

std::string heldFolder;
std::string holdMark;

bool sameEntry (const tolv::studio::CaptureActivity& a, const tolv::studio::CaptureActivity& b)
{
    return a.time == b.time && a.title == b.title && a.detail == b.detail;
}

} // namespace

extern "C" int mkdir (const char* path, mode_t mode) noexcept
{
    static const auto real = reinterpret_cast<int (*) (const char*, mode_t)> (::dlsym (RTLD_NEXT, "mkdir"));
    const int result = real (path, mode);

    if (result == 0 && ! heldFolder.empty() && heldFolder == path)
    {
        ::close (::open (holdMark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        for (;;)
            ::pause();
    }

    return result;
}

int main (int argc, char** argv)
{
    if (argc != 2 && argc != 4)
    {
        std::cerr << "usage: capture_studio_host <library folder> [<folder> <mark file>]\n";
        return 2;
    }

    if (argc == 4)
    {
        heldFolder = argv[2];
        holdMark = argv[3];
    }

    // Blocked before the service's threads start, so that they inherit the mask and only the
    // loop below takes the signal.
    sigset_t termination;
    ::sigemptyset (&termination);
    ::sigaddset (&termination, SIGTERM);
    ::pthread_sigmask (SIG_BLOCK, &termination, nullptr);

    tolv::studio::CaptureService service (argv[1]);
    service.start();

    // The log lists the newest entry first: what came before the newest one written is new.
    std::optional<tolv::studio::CaptureActivity> newestWritten;
    for (;;)
    {
        const auto log = service.recentActivities();
        auto fresh = log.size();
        for (std::size_t i = 0; newestWritten && i < log.size(); ++i)
        {
            if (sameEntry (log[i], *newestWritten))
            {
                fresh = i;
                break;
            }
        }

        for (auto i = fresh; i-- > 0;)
            std::cout << log[i].title << " / " << log[i].detail << std::endl;

        if (! log.empty())
            newestWritten = log.front();

        const timespec look { 0, 20'000'000 };
        if (::sigtimedwait (&termination, nullptr, &look) == SIGTERM)
            break;
    }

    service.stop();
    return 0;
}
