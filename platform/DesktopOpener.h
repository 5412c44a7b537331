#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolv::app
{

/** What the button that shows a take in the file manager says on this desktop. */
inline constexpr const char* revealButtonText = "SHOW IN FOLDER";

/** What became of a request to open something on the desktop. */
struct DesktopOpenResult
{
    /** The desktop took it: xdg-open ended in success, or was still at work (showing the item in
        a program it runs) when its time was up. */
    bool opened = false;

    /** Why nothing opened, as a sentence for the user; empty when it opened. */
    std::string problem;

    explicit operator bool() const noexcept { return opened; }
};

/** How long a request waits for xdg-open to end before it counts as opened: a failure (no program
    for the item, a missing folder) shows within moments, while a handler that runs in the
    foreground keeps xdg-open running for as long as it is open. */
inline constexpr std::chrono::milliseconds openerPatience { 3000 };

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
    nor remains as a child of it. An address that isOpenableWebAddress refuses starts nothing.
    Waits for xdg-open's end, or for the patience at most: call it off the message thread.
*/
DesktopOpenResult openWebAddress (std::string_view address, std::chrono::milliseconds patience = openerPatience);

/** Shows a file in the file manager: opens the folder that holds it (or the folder itself) with
    `xdg-open`, started and waited for as openWebAddress does. Nothing starts for a path that
    names neither a file nor a folder.
*/
DesktopOpenResult revealInFileManager (const std::filesystem::path& file, std::chrono::milliseconds patience = openerPatience);

} // namespace tolv::app
