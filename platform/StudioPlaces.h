#pragma once

// Where a studio of this user may hold its lock and listen on its channel: the places of this
// build and those of earlier builds, whose running studio a launch of this build must still find.
// Internal to the studio's channel.

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tolv::app::places
{

/** Closes a descriptor when dropped. */
class Descriptor
{
public:
    Descriptor() = default;
    explicit Descriptor (int fdToOwn) noexcept : fd (fdToOwn) {}
    Descriptor (Descriptor&& other) noexcept : fd (other.release()) {}
    Descriptor& operator= (Descriptor&& other) noexcept
    {
        reset (other.release());
        return *this;
    }
    ~Descriptor() { reset(); }

    int get() const noexcept { return fd; }
    explicit operator bool() const noexcept { return fd >= 0; }
    int release() noexcept { return std::exchange (fd, -1); }
    void reset (int newFd = -1) noexcept;

private:
    int fd = -1;
};

/** The place could not be made or used (a read-only home, one that cannot lock). Other failures
    say that the place is there but another user could take or swap it. Either way the studio
    may take another place. */
struct UnusablePlace : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

std::runtime_error systemError (const std::string& call, const std::filesystem::path& path);

/** An opened folder and the names of the lock and the channel in it. */
struct StudioPlace
{
    Descriptor folder;
    std::filesystem::path path;
    std::string lockName;
    std::string channelName;

    std::filesystem::path lockPath() const { return path / lockName; }
    std::filesystem::path channelPath() const { return path / channelName; }
};

/** This machine's identity as it may appear in a file name: /etc/machine-id, else the host
    name. A home folder shared by several machines (NFS) holds one lock per machine. */
std::string machineIdentity();

/** ".local/state/vorn-dravlin" in the home folder, opened and checked at every step, made when
    missing and asked to (an empty folder descriptor when missing and not). The lock's name
    carries the machine's identity. Throws UnusablePlace when it cannot be made or opened, and
    std::runtime_error, saying what to do, when another user could write to a step. */
StudioPlace homePlace (const std::filesystem::path& home, bool create);

/** "tolv-<uid>" in /tmp (not $TMPDIR), made with mode 0700 when missing and asked to: where the
    studio goes when the home folder cannot hold its lock, also before a login and after the
    last logout. Throws as homePlace does. */
StudioPlace temporaryPlace (bool create);

/** Every place where a studio of this user and capture namespace may run now, this build's and
    earlier builds' (the home folder's without the machine's identity, /tmp/tolv-<uid> and the
    login's /run/user/<uid>), in the order a launch asks them. Missing places and places that
    are not the user's own are left out. A running studio holds the lock in each, so that no
    later launch of this build or an earlier one starts a second studio beside it: asked to,
    /tmp/tolv-<uid> is made where the login has no runtime folder, as the builds that kept their
    lock in the runtime folder made it then. */
std::vector<StudioPlace> existingPlaces (bool makeEarlierBuildsFolder = false);

/** Whether two places name the same lock. */
bool sameLock (const StudioPlace& first, const StudioPlace& second);

} // namespace tolv::app::places
