#pragma once

// Whether another user could change a file or folder of this user's, or what a path leads to.
// Distributions that give every user a group of their own make files under a umask of 002: a
// folder that only that group may write to is the user's own as much as a 0755 one, as OpenSSH
// counts it. Neither JUCE nor any other library is used: the plug-in links this as well.

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace tolv::app
{

/** True when nobody but this user and the system can change what the file or folder holds: it
    belongs to this user or to root, others may not write to it, and its group may write to it
    only when the file is this user's and the group has no member but this user (by the primary
    group of the user database's entries and the group database's member list). */
bool isWritableOnlyByUserOrSystem (const struct stat& status);

/** Why a file or folder fails isWritableOnlyByUserOrSystem, as the end of a sentence that begins
    with its path and says what to do; empty when it passes. */
std::string whyOthersCanWrite (const struct stat& status, const std::filesystem::path& path);

/** True when the absolute path and every folder on its way from the root pass
    isWritableOnlyByUserOrSystem, both as given (a link on the way must be the user's or root's)
    and with its links resolved: no other user can have put the file there or swap it. False when
    any of them cannot be looked at. */
bool isPathWritableOnlyByUserOrSystem (const std::filesystem::path& file);

} // namespace tolv::app
