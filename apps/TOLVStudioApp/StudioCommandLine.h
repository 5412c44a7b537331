#pragma once

// The studio's command line as the framework hands it over: the launch arguments in one string,
// those holding a space in double quotes. "--library" takes the next token (quoted tokens stay
// whole) as the folder of the library.

#include <juce_core/juce_core.h>

/** The path after the first "--library", its quotes removed; empty when there is none. */
juce::String libraryArgument (const juce::String& commandLine);

/** The command line with a relative "--library" path made absolute against the folder, so that a
    running studio, whose working folder differs, finds the same library. */
juce::String withAbsoluteLibraryArgument (const juce::String& commandLine, const juce::File& workingFolder);
