#pragma once

// What a studio started in the background, with nobody to read its terminal, has to tell the
// user: "vorn-dravlin.log" in the user's state folder. Neither JUCE nor any other library is
// used: the plug-in links this folder's code as well.

#include <filesystem>
#include <string>

namespace tolv::app
{

/** "vorn-dravlin.log" in the user's state folder. */
std::filesystem::path studioLogFile();

/** Appends the line, after the local date and time, to the studio's log, making its folder
    (mode 0700) when missing. False when it cannot be written; only a regular file of this user's
    is written to, and a link or a fifo in the log's place is neither followed nor waited for. */
bool appendToStudioLog (const std::string& line);

} // namespace tolv::app
