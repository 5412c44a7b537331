#pragma once

// Where the cloud service of this deployment lives, read in one place. A deployment (or a test of
// the running studio against the project's local cloud service) sets these environment
// variables; unset or empty, each keeps the real service's value:
//
//   VELMORAN_CLOUD_SERVICE_BASE  the service's origin, e.g. "https://studio.orbalin.com"; only
//                                https, or http on the loopback host (127.0.0.1, localhost, [::1])
//   VELMORAN_CLOUD_KEY_PREFIX    the 11 characters the service puts in front of every connection
//                                key it issues (printable ASCII, no spaces)
//
// A value that breaks these rules is refused: the studio then contacts no cloud service at all
// (it says so once on the standard error stream) rather than send the key somewhere unintended.

#include <juce_core/juce_core.h>

#include <string>

struct ZibSyncSettings
{
    /** The service's origin, without a trailing '/'; every "/v1/studio/..." path is appended to it.
        Empty: no usable address, nothing is sent. */
    juce::String serviceBase { "https://studio.orbalin.com" };

    /** The fixed prefix the service puts in front of every connection key it issues. */
    std::string keyPrefix { "orbalin_sk_" };

    /** The defaults, replaced by the environment variables above where they are set. */
    static ZibSyncSettings fromEnvironment();
};

/** The length of every connection key prefix. */
inline constexpr std::size_t zibKeyPrefixLength = 11;

/** True for 11 printable ASCII characters without spaces. */
bool isUsableKeyPrefix (const std::string& prefix);
