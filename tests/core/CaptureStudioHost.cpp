// A studio process for crash tests: runs the capture service on a library until it is killed.
//
// Usage: capture_studio_host <library folder>

#include "CaptureService.h"

#include <iostream>
#include <unistd.h>

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: capture_studio_host <library folder>\n";
        return 2;
    }

    tolv::studio::CaptureService service (argv[1]);
    service.start();

    for (;;)
        ::pause();
}
