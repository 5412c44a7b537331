#include "UserOwnership.h"

#include "FreshFile.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <unistd.h>

#if defined (__APPLE__)
 #include <sys/mount.h>
#else
 #include <linux/magic.h>
 #include <sys/vfs.h>
#endif

namespace tolv::studio
{

namespace
{

/** What tells one volume from another that is later mounted on the same device number (a drive
    unplugged and another one plugged in). */
struct VolumeSignature
{
    explicit VolumeSignature (const struct statfs& volume) noexcept
        : type (static_cast<std::uint64_t> (volume.f_type)),
          blocks (static_cast<std::uint64_t> (volume.f_blocks)),
          blockSize (static_cast<std::uint64_t> (volume.f_bsize))
    {
        std::memcpy (&id, &volume.f_fsid, sizeof (id));
    }

    bool operator== (const VolumeSignature&) const = default;

    std::uint64_t type, blocks, blockSize, id = 0;
};

static_assert (sizeof (fsid_t) == sizeof (std::uint64_t));

/** What the user's own new files showed as their owner on each device that was asked. */
class NewFileOwners
{
public:
    std::optional<uid_t> on (dev_t device) const
    {
        const std::lock_guard lock (mutex);
        const auto found = owners.find (device);
        return found != owners.end() ? std::optional (found->second.owner) : std::nullopt;
    }

    bool holds (dev_t device, const VolumeSignature& signature) const
    {
        const std::lock_guard lock (mutex);
        const auto found = owners.find (device);
        return found != owners.end() && found->second.signature == signature;
    }

    void set (dev_t device, const VolumeSignature& signature, uid_t owner)
    {
        const std::lock_guard lock (mutex);
        owners.insert_or_assign (device, Entry { signature, owner });
    }

    void forget (dev_t device)
    {
        const std::lock_guard lock (mutex);
        owners.erase (device);
    }

private:
    struct Entry
    {
        VolumeSignature signature;
        uid_t owner;
    };

    mutable std::mutex mutex;
    std::map<dev_t, Entry> owners;
};

NewFileOwners& newFileOwners()
{
    // Never destroyed: threads of the studio may still judge entries while the program ends.
    static auto& owners = *new NewFileOwners;
    return owners;
}

/** File systems that store the owner of every entry as the kernel gives it. FUSE and network file
    systems are not among them: each hosts drives with owners and drives without. */
bool alwaysRecordsOwners ([[maybe_unused]] const struct statfs& volume) noexcept
{
#if defined (__linux__)
    constexpr std::uint64_t zfs = 0x2fc12fc1, jfs = 0x3153464a, bcachefs = 0xca451a4e;
    constexpr std::uint64_t types[] = { EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC, TMPFS_MAGIC, RAMFS_MAGIC,
                                        F2FS_SUPER_MAGIC, OVERLAYFS_SUPER_MAGIC, REISERFS_SUPER_MAGIC, NILFS_SUPER_MAGIC,
                                        zfs, jfs, bcachefs };
    const auto type = static_cast<std::uint64_t> (volume.f_type);
    return std::find (std::begin (types), std::end (types), type) != std::end (types);
#else
    return false;
#endif
}

/** The owner a file the user makes in the folder shows; none when no file can be made there. The
    file goes again at once; one that a kill left in the library is the storage guard's to sweep. */
std::optional<uid_t> ownerOfNewFileIn (const std::filesystem::path& folder) noexcept
{
    try
    {
        const FreshFile probe (folder / ownerCheckFileName, ".tmp", 0600);
        struct stat status {};
        if (::fstat (probe.descriptor(), &status) == 0)
            return status.st_uid;
    }
    catch (const std::exception&)
    {
    }

    return std::nullopt;
}

} // namespace

bool isUsersOwn (const struct stat& status) noexcept
{
    if (status.st_uid == ::geteuid())
        return true;

    const auto newFilesOwner = newFileOwners().on (status.st_dev);
    return newFilesOwner && *newFilesOwner == status.st_uid;
}

bool ownerIsRecorded (const struct stat& status) noexcept
{
    const auto newFilesOwner = newFileOwners().on (status.st_dev);
    return ! newFilesOwner || *newFilesOwner == ::geteuid();
}

void learnOwnersIn (const std::filesystem::path& folder) noexcept
{
    struct stat status {};
    struct statfs volume {};
    if (::stat (folder.c_str(), &status) != 0 || ::statfs (folder.c_str(), &volume) != 0)
        return;

    const VolumeSignature signature (volume);
    auto& owners = newFileOwners();

    if (alwaysRecordsOwners (volume))
        owners.forget (status.st_dev);
    else if (owners.holds (status.st_dev, signature))
        return;
    else if (const auto owner = ownerOfNewFileIn (folder))
        owners.set (status.st_dev, signature, *owner);
    else
        owners.forget (status.st_dev);
}

} // namespace tolv::studio
