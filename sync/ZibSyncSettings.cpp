/*
 * Reads the deployment from two environment variables, each keeping its default when unset or
 * empty. A base address that is not usable is refused. A key prefix is refused unless it has
 * exactly zibKeyPrefixLength printable, non-space characters. Each refusal is reported on standard
 * error.
 */
#include "ZibSyncSettings.h"

#include "ZibReplyTransfers.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

namespace
{

constexpr const char* serviceBaseVariable = "VELMORAN_CLOUD_SERVICE_BASE";
constexpr const char* keyPrefixVariable = "VELMORAN_CLOUD_KEY_PREFIX";

/** The variable's value; empty when it is unset. */
std::string environmentValue (const char* name)
{
    const char* value = std::getenv (name);
    return value != nullptr ? value : "";
}

void reportRefused (const char* variable, const char* rule)
{
    std::cerr << variable << " is refused (" << rule << "): no cloud service is contacted." << std::endl;
}

} // namespace

bool isUsableKeyPrefix (const std::string& prefix)
{
    // Characters above space and below 127 pass, so spaces and control characters make a prefix of
    // the right length unusable.
    return prefix.size() == zibKeyPrefixLength
        && std::all_of (prefix.begin(), prefix.end(), [] (char c) { return c > ' ' && c < 127; });
}

ZibSyncSettings ZibSyncSettings::fromEnvironment()
{
    ZibSyncSettings settings;

    if (const auto base = environmentValue (serviceBaseVariable); ! base.empty())
    {
        settings.serviceBase = tolv::sync::usableServiceBase (juce::String::fromUTF8 (base.c_str()));
        if (settings.serviceBase.isEmpty())
            reportRefused (serviceBaseVariable, "an https origin, or http on the loopback host");
    }

    if (const auto prefix = environmentValue (keyPrefixVariable); ! prefix.empty())
    {
        // A refused prefix is still stored, and the service base is cleared instead. The prefix is
        // checked after the base, so it also overrides a base that was accepted.
        settings.keyPrefix = prefix;
        if (! isUsableKeyPrefix (prefix))
        {
            settings.serviceBase = {};
            reportRefused (keyPrefixVariable, "11 printable characters without spaces");
        }
    }

    return settings;
}
