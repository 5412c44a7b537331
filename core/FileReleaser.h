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

/** Closes file descriptors, and removes files, on a thread of its own. When the last descriptor
    of a replaced or removed file closes, the file system gives its space back, which for the mix
    of an hour-long song takes most of a second, longer while the disk still writes it: whoever
    must not wait for that hands the file over here.
    Descriptors still pending when the releaser goes are closed before its destructor returns;
    files still to be removed are closed where they lie, whatever is left of them, for the
    clean-up of temporary files to take at a later start. */
class FileReleaser
{
public:
    FileReleaser();
    ~FileReleaser();

    FileReleaser (const FileReleaser&) = delete;
    FileReleaser& operator= (const FileReleaser&) = delete;

    void release (FileDescriptor file);

    /** Removes the file named name in folder, which file is open on for writing: it is cut
        shorter a step at a time from its end, so that the releaser's end waits for one step at
        the most, and once empty it is unlinked and closed. */
    void remove (FileDescriptor folder, std::string name, FileDescriptor file);

    /** The releaser of the whole process, which goes at its exit: the capture workers hand their
        replaced mixes, and the files their stopped renders leave, to it, so that a stop, which
        ends a worker, never waits for their space to be given back. */
    static FileReleaser& processWide();

private:
    struct Removal
    {
        FileDescriptor folder;
        std::string name;
        FileDescriptor file;
    };

    void run (std::stop_token stopToken);
    static void removeUnlessStopped (Removal& removal, const std::stop_token& stopToken) noexcept;

    std::mutex mutex;
    std::condition_variable_any filesArrived;
    std::vector<FileDescriptor> pending;
    std::vector<Removal> removals;
    std::jthread closer;
};

} // namespace tolv::studio
