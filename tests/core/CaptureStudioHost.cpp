// A studio process for crash tests and tests with more than one studio: runs the capture service
// on a library until it is killed, writing each activity as it is logged to standard output as a
// line "title / detail".
//
// Usage: capture_studio_host <library folder>

#include "CaptureService.h"

#include <chrono>
#include <iostream>
#include <optional>
#include <thread>

namespace
{

bool sameEntry (const tolv::studio::CaptureActivity& a, const tolv::studio::CaptureActivity& b)
{
    return a.time == b.time && a.title == b.title && a.detail == b.detail;
}

} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: capture_studio_host <library folder>\n";
        return 2;
    }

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

        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
}
