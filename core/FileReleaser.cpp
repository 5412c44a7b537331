#include "FileReleaser.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolv::studio
{

namespace
{

/** 16 MiB: the space given back per step, a few milliseconds of the disk's time at the most. */
constexpr off_t kBytesPerStep = off_t (16) << 20;

} // namespace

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

void FileReleaser::remove (FileDescriptor folder, std::string name, FileDescriptor file)
{
    if (! folder || ! file)
        return;

    {
        const std::lock_guard lock (mutex);
        removals.push_back ({ std::move (folder), std::move (name), std::move (file) });
    }
    filesArrived.notify_one();
}

void FileReleaser::run (std::stop_token stopToken)
{
    std::unique_lock lock (mutex);

    for (;;)
    {
        filesArrived.wait (lock, stopToken, [this] { return ! pending.empty() || ! removals.empty(); });

        // Done outside the lock, so a release never waits for a slow close.
        auto closing = std::move (pending);
        auto removing = std::move (removals);
        pending.clear();
        removals.clear();
        lock.unlock();
        closing.clear();
        for (auto& removal : removing)
            removeUnlessStopped (removal, stopToken);
        removing.clear();
        lock.lock();

        if (stopToken.stop_requested() && pending.empty() && removals.empty())
            return;
    }
}

/** A file whose name is gone gives its space back at its last close, all at once: while it keeps
    its name, its space goes step by step, the last steps' pages likely never written at all. The
    name is removed only while it still names the file. */
void FileReleaser::removeUnlessStopped (Removal& removal, const std::stop_token& stopToken) noexcept
{
    struct stat status {};
    if (::fstat (removal.file.get(), &status) != 0)
        return;

    for (auto size = status.st_size; size > 0 && ! stopToken.stop_requested();)
    {
        size = std::max<off_t> (0, size - kBytesPerStep);
        if (::ftruncate (removal.file.get(), size) != 0)
            break;
    }

    struct stat named {};
    if (! stopToken.stop_requested() && ::fstatat (removal.folder.get(), removal.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0
        && named.st_dev == status.st_dev && named.st_ino == status.st_ino)
        ::unlinkat (removal.folder.get(), removal.name.c_str(), 0);
}

} // namespace tolv::studio
