#pragma once

// A drive without owners, as an fstab line for every user mounts one: an NTFS or exFAT image on
// its FUSE driver, mounted with umask=000 and no uid=, where every entry shows as root's with
// mode 0777 whoever made it. It is mounted in a mount namespace of the calling thread's own, which
// the programs the thread starts share and nothing else on the machine sees.

#include "ChildProgram.h"
#include "TemporaryFolder.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tolv::studio::test
{

enum class DriveFormat
{
    Ntfs,     // ntfs-3g
    Exfat     // exfat-fuse, which needs a block device: the image goes on a loop device
};

class OwnerlessDrive
{
public:
    /** Makes the image in the folder and mounts it; problem() says why it could not be. */
    OwnerlessDrive (DriveFormat format, const std::filesystem::path& folder)
        : image (folder / "drive.img"), mountPoint (folder / "drive"), log (folder / "drive.log")
    {
        if (::geteuid() != 0)
        {
            why = "mounting a drive image needs root";
            return;
        }

        for (const char* program : programsFor (format))
            if (::access (program, X_OK) != 0)
                why = std::string ("mounting the drive needs ") + program + " (scripts/setup.sh installs it)";
        if (! why.empty())
            return;

        // Sparse, and large enough that the storage guard, which wants 10 GiB free, lets capture run.
        std::filesystem::create_directories (mountPoint);
        if (! run ({ "/usr/bin/truncate", "-s", "16G", image.string() })
            || ! run (format == DriveFormat::Ntfs ? std::vector<std::string> { "/usr/sbin/mkntfs", "-F", "-q", "-f", image.string() }
                                                  : std::vector<std::string> { "/usr/sbin/mkfs.exfat", image.string() }))
        {
            why = "the image could not be formatted: " + readFile (log);
            return;
        }

        original = ::open ("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (original < 0 || ::unshare (CLONE_NEWNS) != 0)
        {
            why = "no mount namespace of the test's own";
            return;
        }

        entered = true;
        if (::mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || ! mount (format))
        {
            why = "the drive could not be mounted: " + readFile (log);
            return;
        }

        mounted = true;
        struct stat root {};
        if (::stat (mountPoint.c_str(), &root) != 0 || root.st_uid != 0 || (root.st_mode & 0777) != 0777)
            why = "the drive does not show the owner and mode of a drive mounted for every user";
    }

    ~OwnerlessDrive()
    {
        // Detached even while a killed program's files are still open; the driver ends once the
        // last of them closes.
        if (mounted)
            ::umount2 (mountPoint.c_str(), MNT_DETACH);
        if (entered)
            ::setns (original, CLONE_NEWNS);
        if (original >= 0)
            ::close (original);
    }

    OwnerlessDrive (const OwnerlessDrive&) = delete;
    OwnerlessDrive& operator= (const OwnerlessDrive&) = delete;

    /** Empty once the drive is mounted as a drive without owners. */
    const std::string& problem() const noexcept { return why; }

    const std::filesystem::path& root() const noexcept { return mountPoint; }

private:
    static std::vector<const char*> programsFor (DriveFormat format)
    {
        if (format == DriveFormat::Ntfs)
            return { "/usr/sbin/mkntfs", "/usr/bin/ntfs-3g" };
        return { "/usr/sbin/mkfs.exfat", "/usr/sbin/mount.exfat-fuse", "/usr/sbin/losetup" };
    }

    /** Runs the program with its output, errors too, in the log; whether it succeeded. */
    bool run (std::vector<std::string> arguments) const
    {
        std::string command = "exec";
        for (const auto& argument : arguments)
            command += " '" + argument + "'";
        return ChildProgram ({ "/bin/sh", "-c", command + " 2>&1" }, log).wait() == 0;
    }

    bool mount (DriveFormat format) const
    {
        if (format == DriveFormat::Ntfs)
            return run ({ "/usr/bin/ntfs-3g", "-o", "umask=000", image.string(), mountPoint.string() });

        if (! run ({ "/usr/sbin/losetup", "--find", "--show", image.string() }))
            return false;

        auto device = readFile (log);
        device.erase (device.find_last_not_of ('\n') + 1);
        const bool done = run ({ "/usr/sbin/mount.exfat-fuse", "-o", "umask=000", device, mountPoint.string() });

        // Detached at once: the kernel frees the loop device when the driver closes it.
        ChildProgram ({ "/usr/sbin/losetup", "-d", device }).wait();
        return done;
    }

    std::filesystem::path image, mountPoint, log;
    std::string why;
    int original = -1;
    bool entered = false;
    bool mounted = false;
};

} // namespace tolv::studio::test
