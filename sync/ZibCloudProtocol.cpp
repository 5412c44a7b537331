/*
 * Builds each request the sync client sends, sends it and reads what comes back. Builders return a
 * CloudRequest (method, path, body, time-out). Paths made from ids are checked or percent-encoded
 * first, and POST bodies are JSON objects. sendCloudRequest turns a CloudRequest into one
 * WebInputStream with a bearer header and a cancellation hook, and reads the body up to
 * maximumReplyBytes. The readers turn reply bodies into a ProfileReply, integers and status texts;
 * none of these functions keeps state between calls.
 */
#include "ZibCloudProtocol.h"

#include "ZibJsonWriter.h"
#include "ZibSongDescription.h"
#include "ZibSyncStateFiles.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace tolv::sync
{
namespace
{

juce::var idArray (const std::set<std::string>& ids)
{
    // The set iterates in ascending order, so the JSON array lists the ids sorted.
    juce::Array<juce::var> array;
    for (const auto& id : ids)
        array.add (juce::String (id));
    return array;
}

/** A multi-line JSON body; members keep the order in which they were set. */
juce::String jsonBody (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    auto object = juce::DynamicObject::Ptr (new juce::DynamicObject());
    for (const auto& [name, value] : members)
        object->setProperty (name, value);
    return toJsonText (juce::var (object.get()), JsonLayout::multiLine);
}

CloudRequest post (juce::String path, juce::String body, int timeoutMs)
{
    // Aggregate order: method, path, body, time-out.
    return { CloudRequest::Method::post, std::move (path), std::move (body), timeoutMs };
}

/** A song's path. Ids reach it from files and replies; only a cloud id in its one form may steer
    a request, anything else would name another path of the service. */
juce::String songPath (const std::string& cloudId)
{
    // cloudIdFrom must give the id back unchanged; an empty id would yield "/v1/studio/songs/",
    // the collection itself.
    if (cloudId.empty() || cloudIdFrom (cloudId) != cloudId)
        throw std::invalid_argument ("Not a cloud id: a request path was refused");
    return "/v1/studio/songs/" + juce::String (cloudId);
}

/** A path segment the service chose (an upload's version id): every byte but letters, digits, '-',
    '_' and '~' is percent-encoded, so it stays one segment whatever it holds ("..", '/', '?'). */
juce::String pathSegment (const juce::String& text)
{
    // Each kept byte is copied and every other is written as two hex digits: '/' (0x2F) becomes
    // "%2F", so "a/b" becomes "a%2Fb".
    static constexpr const char* hexDigits = "0123456789ABCDEF";
    juce::String encoded;
    for (const auto* p = text.toRawUTF8(); *p != 0; ++p)
    {
        const auto byte = static_cast<unsigned char> (*p);
        const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')
                       || byte == '-' || byte == '_' || byte == '~';
        if (kept)
            encoded += static_cast<char> (byte);
        else
            encoded << '%' << hexDigits[byte >> 4] << hexDigits[byte & 15];
    }
    return encoded;
}

juce::String headerBlock (const CloudRequest& request, const std::string& key)
{
    // Every request carries the key; only POSTs also declare a JSON body. Each header line ends
    // with CRLF.
    const auto authorization = "Authorization: Bearer " + juce::String (key) + "\r\n";
    return request.method == CloudRequest::Method::post ? "Content-Type: application/json\r\n" + authorization
                                                        : authorization;
}

} // namespace

std::optional<juce::String> readReplyBody (juce::WebInputStream& stream, std::size_t limit)
{
    juce::MemoryBlock body;
    // The limit is checked before appending, so the body never grows past it. With a 4 MiB limit,
    // a body of exactly 4 MiB is accepted and one byte more is refused.
    char buffer[16384];
    while (! stream.isExhausted())
    {
        const auto count = stream.read (buffer, static_cast<int> (sizeof buffer));
        // A short or failed read ends the loop; isError below tells a broken transfer from a
        // finished one.
        if (count <= 0)
            break;
        if (body.getSize() + static_cast<std::size_t> (count) > limit)
            return std::nullopt;
        body.append (buffer, static_cast<std::size_t> (count));
    }
    if (stream.isError())
        return std::nullopt;
    return juce::String::createStringFromData (body.getData(), static_cast<int> (body.getSize()));
}

CloudRequest profileRequest()
{
    // A GET without a body and a 10 s time-out.
    return { CloudRequest::Method::get, "/v1/studio/profile", {}, 10000 };
}

CloudRequest reconcileRequest (const std::set<std::string>& songIds, bool confirmEmptyLibrary)
{
    // The body holds "songIds" first, then "confirmEmptyLibrary" as a JSON boolean; 20 s time-out.
    return post ("/v1/studio/reconcile",
                 jsonBody ({ { "songIds", idArray (songIds) }, { "confirmEmptyLibrary", confirmEmptyLibrary } }),
                 20000);
}

CloudRequest songDeletionRequest (const std::string& cloudId)
{
    return { CloudRequest::Method::del, songPath (cloudId), {}, 15000 };
}

CloudRequest versionDeletionRequest (const std::string& cloudId, const std::string& kind)
{
    // The kind joins the path only if it is one of versionKinds, and songPath still checks the id.
    if (std::find (std::begin (versionKinds), std::end (versionKinds), kind) == std::end (versionKinds))
        throw std::invalid_argument ("Not a version kind: a request path was refused");
    return { CloudRequest::Method::del, songPath (cloudId) + "/versions/" + juce::String (kind), {}, 15000 };
}

CloudRequest presenceRequest (const std::set<std::string>& songIds)
{
    return post ("/v1/studio/presence", jsonBody ({ { "songIds", idArray (songIds) } }), 10000);
}

CloudRequest syncRequest (const juce::String& description)
{
    return post ("/v1/studio/sync", description, 15000);
}

CloudRequest uploadCompletionRequest (const juce::String& versionId)
{
    // The service expects a JSON body, so an empty object is sent.
    return post ("/v1/studio/uploads/" + pathSegment (versionId) + "/complete", "{}", 15000);
}

CloudRequest alertRequest (const std::string& cloudId, const std::string& sourceKey, const std::string& audience)
{
    return post (songPath (cloudId) + "/alert",
                 jsonBody ({ { "sourceKey", juce::String (sourceKey) }, { "audience", juce::String (audience) } }),
                 20000);
}

CloudReply sendCloudRequest (const juce::String& serviceBase, const std::string& key,
                             const CloudRequest& request, ZibRequestCancellation& cancellation)
{
    // Without a usable base address the key goes nowhere.
    if (serviceBase.isEmpty())
        return {};

    const bool isPost = request.method == CloudRequest::Method::post;
    // withPOSTData returns a new URL, hence the reassignment.
    auto url = juce::URL (serviceBase + request.path);
    if (isPost)
        url = url.withPOSTData (request.body);

    // A redirect is never followed: it would carry the key to wherever the reply points.
    juce::WebInputStream stream (url, isPost);
    stream.withExtraHeaders (headerBlock (request, key)).withConnectionTimeout (request.timeoutMs).withNumRedirectsToFollow (0);
    // GET and POST follow from the stream's POST flag; DELETE has to be named explicitly.
    if (request.method == CloudRequest::Method::del)
        stream.withCustomRequestCommand ("DELETE");

    // The scope keeps the cancel callback registered while connecting and reading. An inactive
    // scope means the request must not start, which yields a reply without a stream.
    const auto scope = cancellation.enter ([&stream] { stream.cancel(); });
    if (! scope.active())
        return {};

    CloudReply reply;
    // The status code is kept even when the connection failed, so a caller can still tell 401 or
    // 409.
    reply.gotStream = stream.connect (nullptr) && ! stream.isError();
    reply.statusCode = stream.getStatusCode();
    if (! reply.gotStream)
        return reply;

    // A reply too large to be one of the service's, or cut off, is no reply.
    auto body = readReplyBody (stream, maximumReplyBytes);
    if (! body)
        return {};
    reply.body = std::move (*body);
    return reply;
}

ProfileReply readProfileReply (const juce::String& body)
{
    const auto parsed = juce::JSON::parse (body);
    // A body that is not JSON parses to a void value, so every field below comes out empty.
    const auto profile = parsed["profile"];

    ProfileReply reply { profile["id"].toString().trim(), profile["name"].toString().trim(),
                         profile["image"].toString(), profile["coverImageUrl"].toString(), {} };

    // Only ids that cloudIdFrom accepts are kept, in its form; the set drops duplicates.
    if (const auto* ids = parsed["songIds"].getArray())
        for (const auto& id : *ids)
            if (auto songId = cloudIdFrom (id.toString().toStdString()); ! songId.empty())
                reply.songIds.insert (std::move (songId));
    return reply;
}

int readReplyInteger (const juce::String& body, const char* name)
{
    return static_cast<int> (juce::JSON::parse (body)[name]);
}

juce::String reconcileStatusText (int removed)
{
    // Zero and negative counts both read as a refresh; 3 gives "3 ORBALIN songs removed".
    if (removed < 1)
        return "ORBALIN library refreshed";
    return juce::String (removed) + (removed == 1 ? " ORBALIN song removed" : " ORBALIN songs removed");
}

juce::String alertStatusText (const CloudReply& reply)
{
    if (! reply.succeeded())
        return reply.statusCode == 409 ? "Version is still uploading" : "Could not send alert";

    // A missing or non-numeric field reads as 0, so it shows as "nobody eligible". A count of 1
    // gives "Alert sent / 1 listener".
    const auto count = readReplyInteger (reply.body, "recipientCount");
    if (count == 0)
        return "Alert sent / nobody eligible";
    return "Alert sent / " + juce::String (count) + (count == 1 ? " listener" : " listeners");
}

bool deletionIsDone (const CloudReply& reply) noexcept
{
    // An unreachable service has gotStream false, so its status 0 never counts as done.
    return reply.succeeded() || (reply.gotStream && (reply.statusCode == 404 || reply.statusCode == 410));
}

} // namespace tolv::sync
