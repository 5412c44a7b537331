#include "TOLVUpdateService.h"

#include "DesktopOpener.h"
#include "ZibCloudProtocol.h"

#include <juce_events/juce_events.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
const char* const upToDateMessage = "VORN DRAVLIN is up to date.";
const char* const updateAvailableMessage = "A newer VORN DRAVLIN build is available.";
const char* const noReleaseMessage = "No DRAVLIN release has been published yet.";
const char* const unreachableMessage = "DRAVLIN could not reach the update service.";
const char* const invalidReleaseMessage = "The update service returned an invalid DRAVLIN release.";
const char* const incompleteReleaseMessage = "The update service returned an incomplete DRAVLIN release.";

constexpr int connectionTimeoutMs = 8000;

// The release reply is a few hundred bytes.
constexpr std::size_t maximumReplyBytes = 64 * 1024;

TOLVUpdateResult withoutRelease (int kind, const char* message)
{
    return { kind, {}, message };
}

bool isDigit (char c) { return c >= '0' && c <= '9'; }

/** JUCE's JSON reader gathers the integer digits of a number in a 64-bit integer before it looks
    for a fraction or an exponent, which overflows (undefined behaviour) from 19 digits on. Such
    numbers are replaced by null before the reply is parsed: a value that large is no build and
    nothing else this reply needs either.
*/
std::string withOverlongNumbersAsNull (const std::string& json)
{
    constexpr std::size_t maximumIntegerDigits = 18;

    std::string safe;
    safe.reserve (json.size());
    bool inString = false;

    for (std::size_t i = 0; i < json.size();)
    {
        const char c = json[i];
        if (inString)
        {
            safe += c;
            if (c == '\\' && i + 1 < json.size())
                safe += json[++i];
            else if (c == '"')
                inString = false;
            ++i;
            continue;
        }

        if (c == '"')
        {
            inString = true;
            safe += c;
            ++i;
            continue;
        }

        if (c != '-' && ! isDigit (c))
        {
            safe += c;
            ++i;
            continue;
        }

        auto end = i + (c == '-' ? 1 : 0);
        const auto digitsStart = end;
        while (end < json.size() && isDigit (json[end]))
            ++end;
        const auto integerDigits = end - digitsStart;

        while (end < json.size() && (isDigit (json[end]) || std::string_view (".eE+-").find (json[end]) != std::string_view::npos))
            ++end;

        if (integerDigits > maximumIntegerDigits)
            safe += "null";
        else
            safe.append (json, i, end - i);
        i = end;
    }
    return safe;
}

/** A JSON number that is an integer within the int range; 0 (no build) for anything else. */
int buildNumber (const juce::var& value)
{
    if (value.isInt())
        return static_cast<int> (value);

    if (value.isInt64())
    {
        const auto wide = static_cast<juce::int64> (value);
        return (wide >= INT_MIN && wide <= INT_MAX) ? static_cast<int> (wide) : 0;
    }

    if (value.isDouble())
    {
        const auto real = static_cast<double> (value);
        const bool integral = std::isfinite (real) && std::trunc (real) == real;
        return (integral && real >= INT_MIN && real <= INT_MAX) ? static_cast<int> (real) : 0;
    }

    return 0;
}

TOLVUpdateResult evaluateReply (int status, const juce::String& body, const juce::String& ownVersion)
{
    if (status == 404)
        return withoutRelease (TOLVUpdateResult::noRelease, noReleaseMessage);

    if (status < 200 || status > 299 || body.isEmpty())
        return withoutRelease (TOLVUpdateResult::failed, unreachableMessage);

    // A body that does not parse reads as an object without keys.
    const auto reply = juce::JSON::parse (juce::String (withOverlongNumbersAsNull (body.toStdString())));
    if (reply["product"].toString() != "tolv")
        return withoutRelease (TOLVUpdateResult::failed, invalidReleaseMessage);

    TOLVUpdateInfo info;
    info.latestVersion = reply["latestVersion"].toString();
    info.latestBuild = buildNumber (reply["latestBuild"]);
    info.downloadUrl = reply["downloadUrl"].toString();
    info.releaseNotesUrl = reply["releaseNotesUrl"].toString();
    info.summary = reply["summary"].toString();

    if (info.latestVersion.isEmpty() || info.latestBuild <= 0 || info.downloadUrl.isEmpty())
        return withoutRelease (TOLVUpdateResult::failed, incompleteReleaseMessage);

    if (TOLVUpdateService::isNewer (info.latestVersion, info.latestBuild, ownVersion, TOLVUpdateService::currentBuild))
        return { TOLVUpdateResult::updateAvailable, info, updateAvailableMessage };

    return { TOLVUpdateResult::upToDate, info, upToDateMessage };
}

/** The parts of a version before its first "-", each as the digits of its leading integer without
    leading zeros ("" for 0). Digits compare as text, so no part is too long to compare.
*/
std::vector<std::string> versionParts (const juce::String& version)
{
    const auto core = version.trim().upToFirstOccurrenceOf ("-", false, false).toStdString();

    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= core.size();)
    {
        const auto end = std::min (core.find ('.', start), core.size());
        std::string digits;
        for (auto i = start; i < end && isDigit (core[i]); ++i)
            if (! digits.empty() || core[i] != '0')
                digits += core[i];
        parts.push_back (digits);
        start = end + 1;
    }
    return parts;
}

/** Negative, zero or positive as a is smaller than, equal to or larger than b (both from versionParts). */
int compareParts (const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare (b);
}
} // namespace

//==============================================================================
juce::String TOLVUpdateService::serviceAddress()
{
    const char* configured = std::getenv (serviceAddressVariable);
    auto address = juce::String (configured != nullptr && *configured != '\0' ? configured : defaultServiceAddress);

    while (address.endsWithChar ('/'))
        address = address.dropLastCharacters (1);

    const auto text = address.toStdString();
    if (! tolv::app::isOpenableWebAddress (text) || address.containsAnyOf ("?#"))
        return {};

    return address;
}

juce::String TOLVUpdateService::currentVersion()
{
    if (auto* application = juce::JUCEApplicationBase::getInstance())
        return application->getApplicationVersion();

    return "0.1.0";
}

bool TOLVUpdateService::isNewer (const juce::String& candidateVersion, int candidateBuild,
                                 const juce::String& currentVersionText, int currentBuildNumber)
{
    const auto candidate = versionParts (candidateVersion);
    const auto current = versionParts (currentVersionText);

    for (std::size_t i = 0; i < std::max (candidate.size(), current.size()); ++i)
    {
        const auto order = compareParts (i < candidate.size() ? candidate[i] : std::string(),
                                         i < current.size() ? current[i] : std::string());
        if (order != 0)
            return order > 0;
    }
    return candidateBuild > currentBuildNumber;
}

TOLVUpdateResult TOLVUpdateService::checkBlocking()
{
    // Read before the request: an application that quits meanwhile is not asked afterwards.
    const auto ownVersion = currentVersion();

    const auto base = serviceAddress();
    if (base.isEmpty())
        return withoutRelease (TOLVUpdateResult::failed, unreachableMessage);

    const auto request = juce::URL (base + "/v1/app/latest-version")
                             .withParameter ("product", "tolv")
                             .withParameter ("platform", "macos-arm64");

    // A redirect is never followed: only the configured service is believed. Its status (a 3xx
    // among them) then reads as any other that is neither a reply nor a 404.
    juce::WebInputStream stream (request, false);
    stream.withConnectionTimeout (connectionTimeoutMs).withNumRedirectsToFollow (0);
    if (! stream.connect (nullptr) || stream.isError())
        return withoutRelease (TOLVUpdateResult::failed, unreachableMessage);

    const auto status = stream.getStatusCode();
    if (status < 200 || status > 299)
        return evaluateReply (status, {}, ownVersion);

    // A reply without end (a captive network's, say) is no reply: it is read up to a cap only.
    const auto body = tolv::sync::readReplyBody (stream, maximumReplyBytes);
    if (! body)
        return withoutRelease (TOLVUpdateResult::failed, unreachableMessage);

    return evaluateReply (status, *body, ownVersion);
}

void TOLVUpdateService::checkForUpdates (std::function<void (TOLVUpdateResult)> callback)
{
    auto deliver = [callback = std::move (callback)] (TOLVUpdateResult result)
    {
        juce::MessageManager::callAsync ([callback, result = std::move (result)] { callback (result); });
    };

    // A thread that cannot start still answers, so the button never stays at "CHECKING...".
    if (! juce::Thread::launch ([deliver] { deliver (checkBlocking()); }))
        deliver (withoutRelease (TOLVUpdateResult::failed, unreachableMessage));
}
