// A studio process for crash tests: runs the capture service on a library until it is killed.
//
// Usage: capture_studio_host <library folder> [<folder> <mark file>]
//   With a folder and a mark file, the process holds for good right after it made that folder,
//   having written the mark file: a crash test kills it there, between the folder and whatever
//   the studio writes into it next.

#include "CaptureService.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

std::string heldFolder;
std::string holdMark;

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

    tolv::studio::CaptureService service (argv[1]);
    service.start();

    for (;;)
        ::pause();
}
