#pragma once

// The capture service in a benchmark: a library and a shared-memory namespace of the run's own,
// and waiting for what the service logs.

#include "CaptureService.h"
#include "EndpointRegistry.h"
#include "SharedCaptureReader.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace tolv::studio::bench
{

/** A library, a shared-memory namespace of its own and the running service, removed afterwards. */
class BenchStudio
{
public:
    explicit BenchStudio (const std::string& name)
    {
        root = std::filesystem::temp_directory_path() / (name + "-" + std::to_string (::getpid()));
        std::filesystem::remove_all (root);
        std::filesystem::create_directories (root / "Library");
        ::setenv ("VELMORAN_CAPTURE_NAMESPACE", root.filename().c_str(), 1);
        service = std::make_unique<CaptureService> (root / "Library");
        service->start();
    }

    ~BenchStudio()
    {
        service.reset();
        velmoran::bridge::SharedCaptureReader::discover();
        ::shm_unlink (velmoran::bridge::registryName().c_str());
        ::unsetenv ("VELMORAN_CAPTURE_NAMESPACE");
        std::filesystem::remove_all (root);
    }

    BenchStudio (const BenchStudio&) = delete;
    BenchStudio& operator= (const BenchStudio&) = delete;

    std::filesystem::path root;
    std::unique_ptr<CaptureService> service;
};

/** Activities of the title, and of the detail when one is given. */
inline int countActivities (const CaptureService& service, const std::string& title, const std::string& detail = {})
{
    int count = 0;
    for (const auto& activity : service.recentActivities())
        count += activity.title == title && (detail.empty() || activity.detail == detail) ? 1 : 0;
    return count;
}

inline bool waitFor (const CaptureService& service, const std::string& title, int count, std::chrono::seconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (countActivities (service, title) < count)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    return true;
}

/** The number a player's "mark" wrote: nanoseconds of the system clock. */
inline std::int64_t readNumber (const std::filesystem::path& file)
{
    std::int64_t value = 0;
    std::ifstream (file) >> value;
    return value;
}

/** The packets a player's ring dropped, as it reports them in its output ("dropped N"). */
inline std::int64_t droppedPackets (const std::filesystem::path& output)
{
    std::ifstream in (output);
    std::string word;
    std::int64_t count = 0;
    in >> word >> count;
    return count;
}

} // namespace tolv::studio::bench
