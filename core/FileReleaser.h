#pragma once

#include "FileSync.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tolv::studio
{

/** A file to remove: its folder, its name there, and the file open for writing. */
struct FileToRemove
{
    FileDescriptor folder;
    std::string name;
    FileDescriptor file;
};

/** Removes files on a thread of its own. When a large file goes, the file system gives its space
    back, which for the mix of an hour-long song takes most of a second, longer while the disk
    still writes it: whoever must not wait for that hands the file over here, under a name of
    its own (a replaced mix under a second name it was given beforehand).

    A file that nothing else has open, and that no other name reaches, is cut shorter a step at a
    time from its end while it keeps its name, then unlinked if the name still names it, and
    closed: the releaser's end waits for one step at the most. Files it has not removed when it
    goes are closed where they lie, whatever is left of them, for the clean-up of temporary files
    to take at a later start. */
class FileReleaser
{
public:
    FileReleaser();
    ~FileReleaser();

    FileReleaser (const FileReleaser&) = delete;
    FileReleaser& operator= (const FileReleaser&) = delete;

    void remove (FileToRemove file);

    /** The releaser of the whole process, which goes at its exit: the capture workers hand the
        mixes they replace, and the files their stopped renders leave, to it, so that a stop,
        which ends a worker, never waits for their space to be given back. */
    static FileReleaser& processWide();

private:
    void run (std::stop_token stopToken);
    static void removeUnlessStopped (const FileToRemove& removal, const std::stop_token& stopToken) noexcept;

    std::mutex mutex;
    std::condition_variable_any filesArrived;
    std::vector<FileToRemove> pending;
    std::jthread remover;
};

} // namespace tolv::studio
