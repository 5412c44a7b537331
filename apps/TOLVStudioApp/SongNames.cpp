/*
 * Turns song lists into the names the windows show, and into capped one-per-line lists for message
 * boxes.
 */
#include "SongNames.h"

#include <map>

juce::StringArray SongNames::distinct (const std::vector<tolv::studio::SongEntry>& songs)
{
    std::map<std::string, int> uses;
    for (const auto& song : songs)
        ++uses[song.displayName];

    juce::StringArray names;
    for (const auto& song : songs)
    {
        // Uses are counted over the whole list first, so both "Untitled" songs show their folder's
        // name, not only the second.
        const auto& name = uses[song.displayName] > 1 ? song.directory.filename().string() : song.displayName;
        names.add (juce::String::fromUTF8 (name.c_str()));
    }
    return names;
}

juce::String SongNames::listed (const juce::StringArray& names, int shown)
{
    if (names.size() <= shown)
        return names.joinIntoString ("\n");

    // The last line that would show a name tells how many are left out instead.
    juce::StringArray lines;
    lines.addArray (names, 0, shown - 1);
    // With shown = 5 and 8 names: four names, then "and 4 more".
    lines.add ("and " + juce::String (names.size() - (shown - 1)) + " more");
    return lines.joinIntoString ("\n");
}
