#pragma once

// Whether another user could change a file or folder of this user's, or what a path leads to.
// Distributions that give every user a group of their own make files under a umask of 002: a
// folder that only that group may write to is the user's own as much as a 0755 one, as OpenSSH
// counts it. A group counts as the user's alone only on positive evidence, since a directory
// service (sssd, LDAP) lists none of its users or groups while a login takes a group from every
// entry that names it. Neither JUCE nor any other library is used: the plug-in links this as well.

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace tolv::app
{

/** The user's name in the user database, or "with id" and the number when it knows none. */
std::string nameOfUser (uid_t user);

/** True when nobody but this user and the system can change what the file or folder holds: it
    belongs to this user or to root, others may not write to it, and its group may write to it
    only when the file is this user's and the group is the user's private group: the user's
    primary group, named after the user, listing no other member in any entry the group database
    has for it, and the primary group of no other user that the user database lists. */
bool isWritableOnlyByUserOrSystem (const struct stat& status);

/** Why a file or folder fails isWritableOnlyByUserOrSystem, as the end of a sentence that begins
    with its path and says what to do; empty when it passes. */
std::string whyOthersCanWrite (const struct stat& status, const std::filesystem::path& path);

/** True when the absolute path and every folder on its way from the root pass
    isWritableOnlyByUserOrSystem, both as given (a link on the way must be the user's or root's)
    and with its links resolved: no other user can have put the file there or swap it. False when
    any of them cannot be looked at. */
bool isPathWritableOnlyByUserOrSystem (const std::filesystem::path& file);

/** True when the absolute folder and every step below it to the file, the file included, pass
    isWritableOnlyByUserOrSystem as given (a link on the way must be the user's or root's), as the
    studio's lock place in the home folder must: what lies above the folder does not count. False
    when the file does not lie below the folder or any step cannot be looked at. */
bool isPathBelowWritableOnlyByUserOrSystem (const std::filesystem::path& folder, const std::filesystem::path& file);

} // namespace tolv::app
