#pragma once

#include <filesystem>
#include <string_view>

namespace tolv::app
{

/** What the button that shows a take in the file manager says on this desktop. */
inline constexpr const char* revealButtonText = "SHOW IN FOLDER";

/** True when an address may be handed to the user's browser: an absolute "https" address, or
    "http" to a loopback host (localhost, 127.x.x.x, [::1]), with a host, without user
    information and made only of the characters an address may hold, less those a shell would
    read (quotes, "$", ";", "|", a backslash, white space). Anything else, a "file:" address
    included, is refused.

    The same rule decides whether a configured service address is usable.
*/
bool isOpenableWebAddress (std::string_view address);

/** Opens an address in the user's default browser through `xdg-open`, started with an argument
    vector (no shell) in a session of its own, so that it neither inherits this program's files
    nor remains as a child of it. Returns false without starting anything for an address that
    isOpenableWebAddress refuses, and false when `xdg-open` could not be started.
*/
bool openWebAddress (std::string_view address);

/** Shows a file in the file manager: opens the folder that holds it (or the folder itself) with
    `xdg-open`, as openWebAddress starts it. Returns false when the path names neither a file nor
    a folder, or when `xdg-open` could not be started.
*/
bool revealInFileManager (const std::filesystem::path& file);

} // namespace tolv::app
