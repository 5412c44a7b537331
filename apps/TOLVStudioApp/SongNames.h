#pragma once

#include "SongFolders.h"

#include <juce_core/juce_core.h>

#include <vector>

/**
    What the windows call the songs of a library. A song goes by its display name; where songs of
    one list share a display name (two "Untitled" projects, fresh songs begun in the same minute),
    each of them goes by its folder's name instead, whose date part and numeric suffix tell them
    apart.
*/
struct SongNames
{
    /** The names of the songs, in the list's order. */
    static juce::StringArray distinct (const std::vector<tolv::studio::SongEntry>& songs);

    /** The names one a line: all of them up to `shown`, else the first ones and "and N more". */
    static juce::String listed (const juce::StringArray& names, int shown = 5);
};
