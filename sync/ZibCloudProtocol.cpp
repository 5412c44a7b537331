#include "ZibCloudProtocol.h"

#include "ZibSyncStateFiles.h"

namespace tolv::sync
{
namespace
{

juce::var idArray (const std::set<std::string>& ids)
{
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
    return juce::JSON::toString (juce::var (object.get()), false, 15);
}

CloudRequest post (juce::String path, juce::String body, int timeoutMs)
{
    return { CloudRequest::Method::post, std::move (path), std::move (body), timeoutMs };
}

juce::String songPath (const std::string& cloudId)
{
    return "/v1/studio/songs/" + juce::String (cloudId);
}

juce::String headerBlock (const CloudRequest& request, const std::string& key)
{
    const auto authorization = "Authorization: Bearer " + juce::String (key) + "\r\n";
    return request.method == CloudRequest::Method::post ? "Content-Type: application/json\r\n" + authorization
                                                        : authorization;
}

} // namespace

CloudRequest profileRequest()
{
    return { CloudRequest::Method::get, "/v1/studio/profile", {}, 10000 };
}

CloudRequest reconcileRequest (const std::set<std::string>& songIds, bool confirmEmptyLibrary)
{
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
    return post ("/v1/studio/uploads/" + versionId + "/complete", "{}", 15000);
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
    const bool isPost = request.method == CloudRequest::Method::post;
    auto url = juce::URL (serviceBase + request.path);
    if (isPost)
        url = url.withPOSTData (request.body);

    juce::WebInputStream stream (url, isPost);
    stream.withExtraHeaders (headerBlock (request, key)).withConnectionTimeout (request.timeoutMs);
    if (request.method == CloudRequest::Method::del)
        stream.withCustomRequestCommand ("DELETE");

    const auto scope = cancellation.enter ([&stream] { stream.cancel(); });
    if (! scope.active())
        return {};

    CloudReply reply;
    reply.gotStream = stream.connect (nullptr) && ! stream.isError();
    reply.statusCode = stream.getStatusCode();
    if (reply.gotStream)
        reply.body = stream.readEntireStreamAsString();
    return reply;
}

ProfileReply readProfileReply (const juce::String& body)
{
    const auto parsed = juce::JSON::parse (body);
    const auto profile = parsed["profile"];

    ProfileReply reply { profile["id"].toString().trim(), profile["name"].toString().trim(),
                         profile["image"].toString(), profile["coverImageUrl"].toString(), {} };

    if (const auto* ids = parsed["songIds"].getArray())
        for (const auto& id : *ids)
            if (const auto text = id.toString().toStdString(); isValidCloudId (text))
                reply.songIds.insert (text);
    return reply;
}

int readReplyInteger (const juce::String& body, const char* name)
{
    return static_cast<int> (juce::JSON::parse (body)[name]);
}

juce::String reconcileStatusText (int removed)
{
    if (removed < 1)
        return "ORBALIN library refreshed";
    return juce::String (removed) + (removed == 1 ? " ORBALIN song removed" : " ORBALIN songs removed");
}

juce::String alertStatusText (const CloudReply& reply)
{
    if (! reply.succeeded())
        return reply.statusCode == 409 ? "Version is still uploading" : "Could not send alert";

    const auto count = readReplyInteger (reply.body, "recipientCount");
    if (count == 0)
        return "Alert sent / nobody eligible";
    return "Alert sent / " + juce::String (count) + (count == 1 ? " listener" : " listeners");
}

bool deletionIsDone (const CloudReply& reply) noexcept
{
    return reply.succeeded() || (reply.gotStream && (reply.statusCode == 404 || reply.statusCode == 410));
}

} // namespace tolv::sync
