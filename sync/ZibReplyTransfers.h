#pragma once

// Transfers to addresses that the cloud service's replies name: the upload of a version file to
// its storage address and the download of the account's pictures. Such an address is used only
// as what it is meant to be: an https address (http only on the loopback host, and only when the
// service itself is configured as loopback http, which tests do), fetched through libcurl
// restricted to those protocols for the request and every redirect, with certificate checks on.

#include "ZibRequestCancellation.h"

#include <juce_core/juce_core.h>
#include <juce_graphics/juce_graphics.h>

#include <filesystem>
#include <string>

namespace tolv::sync
{

/** The service base address in the form requests are built from (no trailing '/'), or empty when
    it cannot be used: anything but an https origin, or an http origin on the loopback host (for a
    local service), with no user, path, query or fragment.
*/
juce::String usableServiceBase (const juce::String& serviceBase);

/** Which addresses from the service's replies the client will reach. */
class ReplyAddressPolicy
{
public:
    /** Https only, unless the service base is itself http on the loopback host. */
    static ReplyAddressPolicy forServiceBase (const juce::String& serviceBase);

    bool allows (const std::string& address) const;

    /** The protocols libcurl may use for a request and its redirects ("https" or "http,https"). */
    const char* curlProtocols() const noexcept { return allowLoopbackHttp ? "http,https" : "https"; }

private:
    bool allowLoopbackHttp = false;
};

/** When an upload gives up: a stalled connection (slower than the limit for that long). */
struct UploadLimits
{
    long connectTimeoutSeconds = 20;
    long lowSpeedBytesPerSecond = 1024;
    long lowSpeedSeconds = 60;
};

struct UploadResult
{
    bool succeeded = false;
    long responseCode = 0; // 0 when the transfer could not be set up or no answer arrived
};

/** PUTs the file's bytes to the address with "Content-Type: audio/wav" and no other credential.
    The length sent is that of the file as opened, so a file replaced meanwhile never sends a wrong
    length. Gives up on a stalled connection and when the cancellation is triggered.
*/
UploadResult uploadVersionFile (const std::string& address, const std::filesystem::path& file,
                                const ReplyAddressPolicy& policy, ZibRequestCancellation& cancellation,
                                const UploadLimits& limits = {});

/** Fetches and decodes one picture of at most 4 MiB; a null image when the address is empty or
    not allowed, or the picture is missing, too large or undecodable.
*/
juce::Image downloadImage (const juce::String& address, const ReplyAddressPolicy& policy,
                           ZibRequestCancellation& cancellation);

} // namespace tolv::sync
