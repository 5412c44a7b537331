#pragma once

#include "TOLVUpdateResult.h"

#include <functional>

/** Asks the maker's update service for the newest published release and compares it with this
    program's version and build. Nothing is downloaded or installed; nothing is stored.
*/
struct TOLVUpdateService
{
    /** Sends the request and evaluates the reply; blocks until it has completed or failed (the
        connection gives up after 8 s without progress). A redirect is not followed and a reply
        larger than a small cap not read: both count as not reaching the service. Any thread.
    */
    static TOLVUpdateResult checkBlocking();

    /** True when the candidate release is newer than the current one: the versions compare part
        by part (each part's leading integer, a missing part 0, anything from the first "-" on
        ignored), and equal versions by build.
    */
    static bool isNewer (const juce::String& candidateVersion, int candidateBuild,
                         const juce::String& currentVersion, int currentBuild);

    /** Runs checkBlocking on a thread of its own and returns at once; the callback later runs on
        the message thread with the result.
    */
    static void checkForUpdates (std::function<void (TOLVUpdateResult)> callback);

    /** This program's version: the application's version string, or "0.1.0" when no application
        object exists.
    */
    static juce::String currentVersion();

    /** This program's build number. */
    static constexpr int currentBuild = 18;

    /** The deployment setting that names the update service. */
    static constexpr const char* serviceAddressVariable = "TOLV_UPDATE_SERVICE_URL";
    static constexpr const char* defaultServiceAddress = "https://updates.vornaudio.com";

    /** The update service's origin (without a trailing "/"): the environment variable above when
        it is set and not empty, else the default. Empty when the setting is not a usable address
        (https, or http to a loopback host for tests; no query or fragment): then no request is
        sent at all.
    */
    static juce::String serviceAddress();
};
