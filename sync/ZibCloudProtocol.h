#pragma once

// The requests the sync client sends to the cloud service under "/v1/studio", their JSON bodies,
// the reply fields it reads and the status texts it derives from them. Every request runs on the
// sync thread and can be cancelled through the service's ZibRequestCancellation.

#include "ZibRequestCancellation.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <optional>
#include <set>
#include <string>

namespace tolv::sync
{

/** The largest reply body the client reads; a larger one counts as no reply. The service's
    largest reply, a profile listing every song of the account, stays far below it. */
inline constexpr std::size_t maximumReplyBytes = 4 * 1024 * 1024;

/** A reply body read whole, up to the limit; nothing when it is larger or its transfer broke off,
    so that a service that streams without end cannot exhaust memory. */
std::optional<juce::String> readReplyBody (juce::WebInputStream& stream, std::size_t limit);

/** What one request to the cloud service brought back. */
struct CloudReply
{
    bool gotStream = false; // false when the service could not be reached (statusCode then 0)
    int statusCode = 0;
    juce::String body;

    /** A reply arrived with a status code of 200 to 299. */
    bool succeeded() const noexcept { return gotStream && statusCode >= 200 && statusCode <= 299; }
};

/** One request to the cloud service: method, path below the service base, body, time-out. */
struct CloudRequest
{
    enum class Method { get, post, del };

    Method method = Method::get;
    juce::String path;
    juce::String body; // POST only
    int timeoutMs = 10000;
};

CloudRequest profileRequest();
/** The ids in ascending order; confirmEmptyLibrary says an empty list really means "no songs". */
CloudRequest reconcileRequest (const std::set<std::string>& songIds, bool confirmEmptyLibrary);
// The builders of requests whose path names a song throw std::invalid_argument unless the id is a
// cloud id in the form cloudIdFrom gives, and the kind one of versionKinds.
CloudRequest songDeletionRequest (const std::string& cloudId);
CloudRequest versionDeletionRequest (const std::string& cloudId, const std::string& kind);
CloudRequest presenceRequest (const std::set<std::string>& songIds);
/** The song's one-line description. */
CloudRequest syncRequest (const juce::String& description);
/** The version id is the service's own; it is percent-encoded into one path segment. */
CloudRequest uploadCompletionRequest (const juce::String& versionId);
CloudRequest alertRequest (const std::string& cloudId, const std::string& sourceKey, const std::string& audience);

/** Sends the request to serviceBase + path with the key as bearer token, following no redirect. A
    request the service cannot answer, one cancelled at shut-down, one whose reply body exceeds
    maximumReplyBytes or breaks off, and any request while serviceBase is empty (no usable address
    configured) come back without a stream. Never throws.
*/
CloudReply sendCloudRequest (const juce::String& serviceBase, const std::string& key,
                             const CloudRequest& request, ZibRequestCancellation& cancellation);

/** The fields of a profile reply: id and name trimmed, picture addresses as sent, the valid song ids. */
struct ProfileReply
{
    juce::String id;
    juce::String name;
    juce::String image;
    juce::String coverImageUrl;
    std::set<std::string> songIds;
};

ProfileReply readProfileReply (const juce::String& body);

/** A top-level integer member of a JSON reply; 0 when the reply is not JSON or lacks it. */
int readReplyInteger (const juce::String& body, const char* name);

/** "ORBALIN library refreshed", "1 ORBALIN song removed" or "N ORBALIN songs removed". */
juce::String reconcileStatusText (int removed);

/** The status after a listen alert: the listener count, "Version is still uploading" (409) or
    "Could not send alert".
*/
juce::String alertStatusText (const CloudReply& reply);

/** A song or version deletion is done when the service accepted it or the song or version is not
    there (404, 410): sending it again could never succeed.
*/
bool deletionIsDone (const CloudReply& reply) noexcept;

} // namespace tolv::sync
