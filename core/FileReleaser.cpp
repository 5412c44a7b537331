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
    : remover ([this] (std::stop_token stopToken) { run (stopToken); })
{
}

FileReleaser::~FileReleaser()
{
    remover.request_stop();
    remover.join();
}

FileReleaser& FileReleaser::processWide()
{
    static FileReleaser releaser;
    return releaser;
}

void FileReleaser::remove (FileToRemove file)
{
    if (! file.folder || ! file.file)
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

        // Done outside the lock, so a hand-over never waits for a slow removal.
        auto removing = std::move (pending);
        pending.clear();
        lock.unlock();
        for (const auto& removal : removing)
            removeUnlessStopped (removal, stopToken);
        removing.clear();
        lock.lock();

        if (stopToken.stop_requested())
            return;
    }
}

/** A file whose name is gone gives its space back at its last close, all at once: while it keeps
    its name, its space goes step by step, the last steps' pages of a file just written likely
    never written at all. A file that another reader still has open is not cut: its space comes
    back when that reader closes it. Nor is one that another name still reaches: a render cut
    short between making the current mix its spare and replacing it leaves the spare a second
    name of the mix, and the spare handed over then is the mix in place. */
void FileReleaser::removeUnlessStopped (const FileToRemove& removal, const std::stop_token& stopToken) noexcept
{
    struct stat status {};
    if (::fstat (removal.file.get(), &status) != 0)
        return;

    if (status.st_nlink == 1 && heldOnlyBy (removal.file.get()))
    {
        for (auto size = status.st_size; size > 0 && ! stopToken.stop_requested();)
        {
            size = std::max<off_t> (0, size - kBytesPerStep);
            if (::ftruncate (removal.file.get(), size) != 0)
                break;
        }
    }

    struct stat named {};
    if (! stopToken.stop_requested() && ::fstatat (removal.folder.get(), removal.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0
        && named.st_dev == status.st_dev && named.st_ino == status.st_ino)
        ::unlinkat (removal.folder.get(), removal.name.c_str(), 0);
}

} // namespace tolv::studio
