#pragma once

// A launch of the studio as the earlier builds made it, for tests of a studio of this build that
// runs beside one: it looked for a running studio only where it kept its own lock, took that lock
// when it was free and became the studio, reading the rings, and otherwise handed its command line
// to the channel beside the lock. The builds:
//   "home"     the two builds before this one: ".local/state/vorn-dravlin" in the home folder the
//              password database names, made when missing, every step the user's or root's and
//              writable by nobody else, the folder itself 0700 and not a link;
//   "runtime"  the builds before those: /run/user/<uid> when it is a folder of the user's that
//              nobody else may enter, else /tmp/tolv-<uid>, made 0700 when missing.
// Both named the lock and the channel "tolv-studio" and the capture registry's name with "/" as
// "-", then ".lock" (flock) and ".socket"; a request is 'C' and the command line, each argument
// ended by a NUL, or 'P'; the answer is "OK".

#include <string>

namespace tolv::app::test
{

/** Prints "studio" once it holds the lock, then writes every command line it is handed into the
    file until SIGTERM (blocked by the caller) ends it; listening on no channel when asked not
    to, as one that has not yet begun to. Else hands its own command line over (its arguments
    are the words of the text) and prints
    "forwarded" or "unanswered", or prints "refused" and why where the build could not start.
    Returns the exit status. */
int launchAsEarlierBuild (const std::string& build, const std::string& commandLine, const std::string& file, bool listens);

/** A command line handed over, as the text it was given as: arguments ended by a NUL are joined
    by spaces, and anything else is taken as it is. */
std::string commandLineText (std::string handedOver);

} // namespace tolv::app::test
