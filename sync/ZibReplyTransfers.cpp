/*
 * Checks addresses with libcurl's URL parser and runs two restricted libcurl transfers: a PUT of a
 * local file, and a GET of a picture into memory. ReplyAddressPolicy decides from the service base
 * whether loopback http is allowed in addition to https. Each transfer first asks the policy, then
 * builds its handle through restrictedHandle, which limits the protocols for the request and for
 * redirects, turns certificate checks on and connects the cancellation to the progress callback.
 * perform registers with ZibRequestCancellation before running, so a cancellation made earlier
 * stops the transfer before it connects. libcurl objects are held in Owned pointers whose deleter
 * picks the matching free function by type.
 */
#include "ZibReplyTransfers.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <sys/stat.h>

namespace tolv::sync
{
namespace
{

// 4 × 1024 × 1024 bytes.
constexpr std::size_t maximumPictureBytes = 4194304;

// Has one overload per owned type, so each Owned<T> is released with the cleanup function that
// matches it.
struct CurlDeleter
{
    void operator() (CURL* handle) const noexcept { curl_easy_cleanup (handle); }
    void operator() (CURLU* handle) const noexcept { curl_url_cleanup (handle); }
    void operator() (curl_slist* list) const noexcept { curl_slist_free_all (list); }
    void operator() (char* text) const noexcept { curl_free (text); }
    void operator() (std::FILE* file) const noexcept { std::fclose (file); }
};

template <typename T>
using Owned = std::unique_ptr<T, CurlDeleter>;

struct ParsedAddress
{
    std::string scheme;
    std::string host;
    bool isOrigin = false; // no user, path (beyond "/"), query or fragment
};

/** One part of a parsed address; false when the address has none. */
bool addressPart (CURLU* url, CURLUPart part, std::string& text)
{
    char* value = nullptr;
    // libcurl reports an absent part, such as a missing query, as an error code. value is handed
    // to Owned so that whatever libcurl returned is released with curl_free.
    const bool present = curl_url_get (url, part, &value, 0) == CURLUE_OK;
    const Owned<char> owned (value);
    text = present && value != nullptr ? value : "";
    return present;
}

/** Parses with libcurl's own parser, so the check and the transfer read the address alike. */
bool parseAddress (const std::string& address, ParsedAddress& parsed)
{
    const Owned<CURLU> url (curl_url());
    if (url == nullptr || curl_url_set (url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK)
        return false;

    std::string scheme, host, path, ignored;
    // Scheme and host are required, so an address without a host is refused outright.
    if (! addressPart (url.get(), CURLUPART_SCHEME, scheme) || ! addressPart (url.get(), CURLUPART_HOST, host))
        return false;

    addressPart (url.get(), CURLUPART_PATH, path);
    // Only an empty path or "/" counts as an origin, and any user, query or fragment rules it out.
    // A port is not examined.
    const bool isOrigin = (path.empty() || path == "/") && ! addressPart (url.get(), CURLUPART_USER, ignored)
                       && ! addressPart (url.get(), CURLUPART_QUERY, ignored)
                       && ! addressPart (url.get(), CURLUPART_FRAGMENT, ignored);
    // Lowercasing makes the later comparisons with "https", "http" and the loopback names
    // case-insensitive.
    parsed = { juce::String (scheme).toLowerCase().toStdString(), juce::String (host).toLowerCase().toStdString(), isOrigin };
    return true;
}

bool isLoopbackHost (const std::string& host)
{
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

int abortWhenCancelled (void* cancellation, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // A nonzero return makes libcurl stop the transfer with CURLE_ABORTED_BY_CALLBACK.
    return static_cast<ZibRequestCancellation*> (cancellation)->isCancelled() ? 1 : 0;
}

std::size_t discardBody (char*, std::size_t size, std::size_t count, void*)
{
    // Returning the full count tells libcurl that the reply body was taken, so the transfer goes
    // on while the body is dropped.
    return size * count;
}

std::size_t collectPicture (char* data, std::size_t size, std::size_t count, void* target)
{
    auto& block = *static_cast<juce::MemoryBlock*> (target);
    const auto bytes = size * count;
    // Worked example: with 4,194,000 bytes held, a 500-byte chunk would exceed the limit.
    // Returning 0 instead of the chunk size makes libcurl end the transfer with a write error.
    if (block.getSize() + bytes > maximumPictureBytes)
        return 0; // too large: abort the transfer
    block.append (data, bytes);
    return bytes;
}

/** A handle that reaches only the policy's protocols, also on redirects, with certificate checks on
    and the cancellation polled while it runs.
*/
Owned<CURL> restrictedHandle (const std::string& address, const ReplyAddressPolicy& policy,
                              ZibRequestCancellation& cancellation)
{
    Owned<CURL> curl (curl_easy_init());
    if (curl == nullptr)
        return curl;

    // The same list governs the first request and any redirect, so a redirect cannot switch to
    // another protocol.
    const auto* protocols = policy.curlProtocols();
    auto* handle = curl.get();
    const bool ok = curl_easy_setopt (handle, CURLOPT_URL, address.c_str()) == CURLE_OK
                 && curl_easy_setopt (handle, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK
                 && curl_easy_setopt (handle, CURLOPT_REDIR_PROTOCOLS_STR, protocols) == CURLE_OK
                 && curl_easy_setopt (handle, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK
                 && curl_easy_setopt (handle, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK
                 && curl_easy_setopt (handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK
                 && curl_easy_setopt (handle, CURLOPT_NOPROGRESS, 0L) == CURLE_OK
                 && curl_easy_setopt (handle, CURLOPT_XFERINFOFUNCTION, abortWhenCancelled) == CURLE_OK
                 && curl_easy_setopt (handle, CURLOPT_XFERINFODATA, &cancellation) == CURLE_OK;
    // If any option fails, the handle is discarded, so callers get either a fully configured
    // handle or null.
    if (! ok)
        curl.reset();
    return curl;
}

/** Runs the transfer unless the service is shutting down; CURLE_ABORTED_BY_CALLBACK when it is. */
CURLcode perform (CURL* handle, ZibRequestCancellation& cancellation)
{
    // The scope stays registered only while curl_easy_perform runs; its destructor clears the
    // registration when perform returns.
    const auto scope = cancellation.enter ([] {}); // the progress callback notices the cancellation
    return scope.active() ? curl_easy_perform (handle) : CURLE_ABORTED_BY_CALLBACK;
}

} // namespace

juce::String usableServiceBase (const juce::String& serviceBase)
{
    ParsedAddress parsed;
    const auto text = serviceBase.trim();
    // Rejects whitespace anywhere inside the trimmed text, an address the parser refuses, and any
    // address that is not a bare origin.
    if (text.containsAnyOf (" \t\r\n") || ! parseAddress (text.toStdString(), parsed) || ! parsed.isOrigin)
        return {};
    if (parsed.scheme != "https" && ! (parsed.scheme == "http" && isLoopbackHost (parsed.host)))
        return {};
    return text.trimCharactersAtEnd ("/");
}

ReplyAddressPolicy ReplyAddressPolicy::forServiceBase (const juce::String& serviceBase)
{
    ReplyAddressPolicy policy;
    ParsedAddress parsed;
    // An address that cannot be parsed leaves the policy at https only.
    policy.allowLoopbackHttp = parseAddress (serviceBase.toStdString(), parsed) && parsed.scheme == "http"
                            && isLoopbackHost (parsed.host);
    return policy;
}

bool ReplyAddressPolicy::allows (const std::string& address) const
{
    ParsedAddress parsed;
    if (! parseAddress (address, parsed))
        return false;
    // Unlike usableServiceBase, this check does not require an origin, so paths and queries are
    // allowed.
    return parsed.scheme == "https" || (allowLoopbackHttp && parsed.scheme == "http" && isLoopbackHost (parsed.host));
}

UploadResult uploadVersionFile (const std::string& address, const std::filesystem::path& file,
                                const ReplyAddressPolicy& policy, ZibRequestCancellation& cancellation,
                                const UploadLimits& limits)
{
    if (! policy.allows (address))
        return {};

    // The file is opened first and then examined through its descriptor, so the size and type
    // describe the same file that is read.
    const Owned<std::FILE> input (std::fopen (file.c_str(), "rb"));
    struct stat info {};
    // S_ISREG refuses directories, devices and other non-regular files.
    if (input == nullptr || ::fstat (::fileno (input.get()), &info) != 0 || ! S_ISREG (info.st_mode))
        return {};

    const auto curl = restrictedHandle (address, policy, cancellation);
    const Owned<curl_slist> headers (curl_slist_append (nullptr, "Content-Type: audio/wav"));
    if (curl == nullptr || headers == nullptr)
        return {};

    auto* handle = curl.get();
    const bool ok = curl_easy_setopt (handle, CURLOPT_UPLOAD, 1L) == CURLE_OK
                 && curl_easy_setopt (handle, CURLOPT_READDATA, input.get()) == CURLE_OK
                 && curl_easy_setopt (handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t> (info.st_size)) == CURLE_OK
                 && curl_easy_setopt (handle, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK
                 && curl_easy_setopt (handle, CURLOPT_WRITEFUNCTION, discardBody) == CURLE_OK
                 && curl_easy_setopt (handle, CURLOPT_CONNECTTIMEOUT, limits.connectTimeoutSeconds) == CURLE_OK
                 && curl_easy_setopt (handle, CURLOPT_TIMEOUT, 0L) == CURLE_OK
                 && curl_easy_setopt (handle, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytesPerSecond) == CURLE_OK
                 && curl_easy_setopt (handle, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds) == CURLE_OK;
    if (! ok)
        return {};

    const auto outcome = perform (handle, cancellation);
    long responseCode = 0;
    // The code stays 0 when no reply arrived.
    curl_easy_getinfo (handle, CURLINFO_RESPONSE_CODE, &responseCode);
    // Success needs both a complete transfer and a 2xx status; for example, a finished upload
    // answered with 403 yields {false, 403}.
    return { outcome == CURLE_OK && responseCode >= 200 && responseCode <= 299, responseCode };
}

juce::Image downloadImage (const juce::String& address, const ReplyAddressPolicy& policy,
                           ZibRequestCancellation& cancellation)
{
    const auto text = address.toStdString();
    if (text.empty() || ! policy.allows (text))
        return {};

    const auto curl = restrictedHandle (text, policy, cancellation);
    if (curl == nullptr)
        return {};

    juce::MemoryBlock picture;
    auto* handle = curl.get();
    // Only downloads follow redirects, at most 5, and each hop still goes through the protocol
    // restriction set in restrictedHandle.
    const bool ok = curl_easy_setopt (handle, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK
                 && curl_easy_setopt (handle, CURLOPT_MAXREDIRS, 5L) == CURLE_OK
                 && curl_easy_setopt (handle, CURLOPT_CONNECTTIMEOUT_MS, 10000L) == CURLE_OK
                 && curl_easy_setopt (handle, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK
                 && curl_easy_setopt (handle, CURLOPT_LOW_SPEED_TIME, 10L) == CURLE_OK
                 && curl_easy_setopt (handle, CURLOPT_WRITEFUNCTION, collectPicture) == CURLE_OK
                 && curl_easy_setopt (handle, CURLOPT_WRITEDATA, &picture) == CURLE_OK;
    // An empty body is treated like a missing picture.
    if (! ok || perform (handle, cancellation) != CURLE_OK || picture.isEmpty())
        return {};

    // Returns a null image when the bytes are in no format JUCE can decode.
    return juce::ImageFileFormat::loadFrom (picture.getData(), picture.getSize());
}

} // namespace tolv::sync
