#pragma once

#include "FileSync.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace tolv::studio
{

/** Closes file descriptors on a thread of its own. When the last descriptor of a replaced
    file closes, the file system gives its space back, which for the mix of an hour-long song
    takes most of a second: whoever must not wait for that hands the descriptor over here.
    Whatever is still pending when the releaser goes is closed before its destructor returns. */
class FileReleaser
{
public:
    FileReleaser();
    ~FileReleaser();

    FileReleaser (const FileReleaser&) = delete;
    FileReleaser& operator= (const FileReleaser&) = delete;

    void release (FileDescriptor file);

    /** The releaser of the whole process, which goes at its exit: the capture workers hand their
        replaced mixes to it, so that a stop, which ends a worker, never waits for their space
        to be given back. */
    static FileReleaser& processWide();

private:
    void run (std::stop_token stopToken);

    std::mutex mutex;
    std::condition_variable_any filesArrived;
    std::vector<FileDescriptor> pending;
    std::jthread closer;
};

} // namespace tolv::studio
