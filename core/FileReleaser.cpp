#include "FileReleaser.h"

namespace tolv::studio
{

FileReleaser::FileReleaser()
    : closer ([this] (std::stop_token stopToken) { run (stopToken); })
{
}

FileReleaser::~FileReleaser()
{
    closer.request_stop();
    closer.join();
}

FileReleaser& FileReleaser::processWide()
{
    static FileReleaser releaser;
    return releaser;
}

void FileReleaser::release (FileDescriptor file)
{
    if (! file)
        return;

    {
        const std::lock_guard lock (mutex);
        pending.push_back (std::move (file));
    }
    filesArrived.notify_one();
}

void FileReleaser::run (std::stop_token stopToken)
{
    std::unique_lock lock (mutex);

    for (;;)
    {
        filesArrived.wait (lock, stopToken, [this] { return ! pending.empty(); });

        // Closed outside the lock, so a release never waits for a slow close.
        auto closing = std::move (pending);
        pending.clear();
        lock.unlock();
        closing.clear();
        lock.lock();

        if (stopToken.stop_requested() && pending.empty())
            return;
    }
}

} // namespace tolv::studio
