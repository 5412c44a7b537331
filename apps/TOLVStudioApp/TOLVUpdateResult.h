#pragma once

#include <juce_core/juce_core.h>

/** The newest release the update service publishes. */
struct TOLVUpdateInfo
{
    juce::String latestVersion;   // dotted, for example "0.2.0"
    int latestBuild = 0;
    juce::String downloadUrl;
    juce::String releaseNotesUrl; // may be empty
    juce::String summary;
};

/** The outcome of one update check: its kind, the release read from the reply (kinds upToDate
    and updateAvailable; empty otherwise) and the sentence shown to the user.
*/
struct TOLVUpdateResult
{
    enum Kind : int
    {
        upToDate = 0,
        updateAvailable = 1,
        noRelease = 2,
        failed = 3
    };

    int kind = failed;
    TOLVUpdateInfo info;
    juce::String message;
};
