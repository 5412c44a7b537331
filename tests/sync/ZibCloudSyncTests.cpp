// The cloud-facing steps of the sync service against the local cloud service: the requests and
// bodies it sends, the status texts it derives from the answers, the uploads and the mends of
// unsafe or lossy behaviour.

#include "CloudServerFixture.h"
#include "StrictJson.h"
#include "GenericPasswordStore.h"
#include "TemporaryFolder.h"
#include "ZibCloudProtocol.h"
#include "ZibReplyTransfers.h"
#include "ZibSongDescription.h"
#include "ZibSyncService.h"

#include "CaptureStateFiles.h"
#include "MixTestSupport.h"
#include "TextFiles.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_cryptography/juce_cryptography.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

namespace fs = std::filesystem;
using tolv::studio::test::readFile;
using tolv::studio::test::writeFile;
using tolv::testing::LocalCloudServer;

namespace
{

constexpr const char* songHex = "0123456789abcdef0123456789abcdef";
constexpr const char* songId = "01234567-89ab-cdef-0123-456789abcdef";
constexpr const char* songFolderName = "My Song (250314)";

void writeWave (const fs::path& file, int frames, double sampleRate = 48000.0)
{
    fs::create_directories (file.parent_path());
    fs::remove (file);
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (
        new juce::FileOutputStream (juce::File (file.string())), sampleRate, 2, 16, {}, 0));
    juce::AudioBuffer<float> silence (2, frames);
    silence.clear();
    writer->writeFromAudioSampleBuffer (silence, 0, frames);
}

std::string fileSha256 (const fs::path& file)
{
    return juce::SHA256 (juce::File (file.string())).toHexString().toStdString();
}

bool eventually (const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds (10))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    return condition();
}

/** One library with one song, the local cloud service and a sync service connected to it. */
class CloudSync : public ::testing::Test
{
protected:
    fs::path library() const { return temporary.path() / "Library"; }
    fs::path song() const { return library() / songFolderName; }
    fs::path master() const { return song() / "Master" / "take.wav"; }
    fs::path fullMix() const { return song() / "Mix" / "Latest Full Mix.wav"; }
    fs::path edits() const { return song() / "Edit" / "Latest Edits.wav"; }

    void SetUp() override
    {
        fs::create_directories (song());
        writeFile (song() / ".tolv-song-id", std::string (songHex) + "\n");
    }

    void TearDown() override { service.reset(); }

    std::string masterKey() const { return tolv::sync::sourceKey (songId, "master", master()); }

    /** Makes the service, without library or key: its passes do nothing yet. */
    void create()
    {
        ZibSyncEnvironment environment;
        environment.settings.serviceBase = server.baseUrl();
        environment.settings.keyPrefix = "zib_test_k_";
        environment.keyStore = store;
        // The service's clock stands still unless a test moves it, so a time-based step happens
        // exactly when the test says, however slowly the machine runs.
        environment.clock = [this] { return std::chrono::steady_clock::time_point (std::chrono::seconds (1000 + clockOffset.load())); };
        environment.passInterval = std::chrono::milliseconds (40);
        environment.passFinished = [this] { ++passes; };
        service = std::make_unique<ZibSyncService> (std::move (environment));
    }

    /** Gives the library and the key; the service connects at its next pass and syncs from the one after. */
    void connect()
    {
        service->setLibraryDirectory (library());
        service->setConnectionToken (LocalCloudServer::defaultKey);
    }

    void start()
    {
        create();
        connect();
    }

    /** Waits until this many more scan passes have finished: one that began after the call is among them. */
    void waitForPasses (int count = 2)
    {
        const auto target = passes.load() + count;
        ASSERT_TRUE (eventually ([&] { return passes.load() >= target; })) << "the sync thread stopped passing";
    }

    juce::String status() const { return service->statusText(); }

    bool statusBecomes (const juce::String& expected, std::chrono::milliseconds limit = std::chrono::seconds (10))
    {
        const auto reached = eventually ([&] { return status() == expected; }, limit);
        if (! reached)
            ADD_FAILURE() << "status is \"" << status() << "\", expected \"" << expected << "\"";
        return reached;
    }

    int count (const std::string& method, const std::string& path) const
    {
        return server.requestsTo (method, path).size();
    }

    bool keyIsStored() const
    {
        return store->find ("audio.velmoran.tolv.studio", "zib-studio-connection").has_value();
    }

    /** The body of the first sync request, once it arrived. */
    juce::String firstSyncBody()
    {
        EXPECT_TRUE (eventually ([&] { return count ("POST", "/v1/studio/sync") > 0; }));
        const auto syncs = server.requestsTo ("POST", "/v1/studio/sync");
        return syncs.isEmpty() ? juce::String() : syncs[0]["body"].toString();
    }

    tolv::studio::test::TemporaryFolder temporary;
    LocalCloudServer server;
    std::shared_ptr<tolv::app::InMemoryPasswordStore> store = std::make_shared<tolv::app::InMemoryPasswordStore>();
    std::atomic<long long> clockOffset { 0 };
    std::atomic<int> passes { 0 };
    std::unique_ptr<ZibSyncService> service;
};

juce::String substituted (juce::String text, const std::vector<std::pair<const char*, std::string>>& values)
{
    for (const auto& [name, value] : values)
        text = text.replace (name, juce::String (value));
    return text;
}

//==============================================================================
// Golden sync descriptions.

TEST_F (CloudSync, DescribesAMasterOnlySongWithTempo)
{
    writeWave (master(), 4800);
    writeFile (song() / ".tolv-timing", "1\n120 4 4\n");
    start();

    EXPECT_EQ (firstSyncBody(),
               substituted (R"({"song": {"id": "@ID", "baseName": "My Song", "title": "My Song", "creationDate": "2025-03-14"}, )"
                            R"("versions": [{"kind": "master", "sourceKey": "@KEY", "captureState": "COMPLETE", )"
                            R"("canonicalBytes": "@BYTES", "durationFrames": "4800", "sampleRate": 48000, "bpm": 120.0}]})",
                            { { "@ID", songId }, { "@KEY", masterKey() }, { "@BYTES", std::to_string (fs::file_size (master())) } }));

    const auto headers = server.requestsTo ("POST", "/v1/studio/sync")[0]["headers"];
    EXPECT_EQ (headers["content-type"].toString(), "application/json");
    EXPECT_EQ (headers["authorization"].toString(), juce::String ("Bearer ") + LocalCloudServer::defaultKey);
}

TEST_F (CloudSync, DescribesAllThreeVersionsWithStitchMarkersAndAnUnreadableMix)
{
    using tolv::studio::test::makeSegment;
    const auto manifest = tolv::studio::test::makeManifest ({ makeSegment (1, { { 0, 96000, 0, 0 }, { 96000, 192000, 96000, 0 } }, 192000) });
    tolv::studio::ManifestStore::saveAtomically (tolv::studio::revisionManifestPath (song(), manifest.revisionId), manifest);
    writeWave (master(), 4800);
    writeFile (fullMix(), "not audio at all");
    writeWave (edits(), 9600, 44100.4);
    start();

    const auto key = [&] (const char* kind, const fs::path& file) { return tolv::sync::sourceKey (songId, kind, file); };
    const auto bytes = [] (const fs::path& file) { return std::to_string (fs::file_size (file)); };
    EXPECT_EQ (firstSyncBody(),
               substituted (R"({"song": {"id": "@ID", "baseName": "My Song", "title": "My Song", "creationDate": "2025-03-14"}, "versions": [)"
                            R"({"kind": "master", "sourceKey": "@MK", "captureState": "COMPLETE", "canonicalBytes": "@MB", "durationFrames": "4800", "sampleRate": 48000}, )"
                            R"({"kind": "full-mix", "sourceKey": "@FK", "captureState": "COMPLETE", "canonicalBytes": "16", "stitchMarkers": [{"proportion": 0.0, "barNumber": 1}]}, )"
                            R"({"kind": "latest-edits", "sourceKey": "@EK", "captureState": "COMPLETE", "canonicalBytes": "@EB", "durationFrames": "9600", "sampleRate": 44100, "stitchMarkers": [{"proportion": 0.0, "barNumber": 1}]}]})",
                            { { "@ID", songId }, { "@MK", key ("master", master()) }, { "@MB", bytes (master()) },
                              { "@FK", key ("full-mix", fullMix()) }, { "@EK", key ("latest-edits", edits()) }, { "@EB", bytes (edits()) } }));
}

// A strict service refuses a number with more than 15 decimal places. The Latest Edits of this
// song are cut at frames 90353 and 180706 of 391412, proportions with 16 and more places.
TEST_F (CloudSync, NumbersOfLongProportionsKeepToFifteenDecimalPlaces)
{
    using tolv::studio::test::makeSegment;
    const auto manifest = tolv::studio::test::makeManifest (
        { makeSegment (1, { { 0, 90353, 0, 0 }, { 90353, 180706, 90353, 0 }, { 180706, 391412, 180706, 0 } }, 391412),
          makeSegment (2, { { 90353, 180706, 0, 0 } }, 90353, false, true) });
    tolv::studio::ManifestStore::saveAtomically (tolv::studio::revisionManifestPath (song(), manifest.revisionId), manifest);
    writeFile (fullMix(), "x");
    writeFile (edits(), "x");
    writeFile (song() / ".tolv-timing", "1\n97.123456789012345678 4 4\n");
    start();

    const auto body = firstSyncBody();
    const auto key = [&] (const char* kind, const fs::path& file) { return tolv::sync::sourceKey (songId, kind, file); };
    EXPECT_EQ (body,
               substituted (R"({"song": {"id": "@ID", "baseName": "My Song", "title": "My Song", "creationDate": "2025-03-14"}, "versions": [)"
                            R"({"kind": "full-mix", "sourceKey": "@FK", "captureState": "COMPLETE", "canonicalBytes": "1", "bpm": 97.12345678901235, )"
                            R"("stitchMarkers": [{"proportion": 0.0, "barNumber": 1}]}, )"
                            R"({"kind": "latest-edits", "sourceKey": "@EK", "captureState": "COMPLETE", "canonicalBytes": "1", "bpm": 97.12345678901235, )"
                            R"("stitchMarkers": [{"proportion": 0.0, "barNumber": 1}, {"proportion": 0.230838604846045, "barNumber": 2}, )"
                            R"({"proportion": 0.461677209692089, "barNumber": 3}]}]})",
                            { { "@ID", songId }, { "@FK", key ("full-mix", fullMix()) }, { "@EK", key ("latest-edits", edits()) } }));

    // Each number as a strict reader sees it: plain decimals of at most 15 places, within half a
    // unit of the 15th place of the value it stands for.
    const double bpm = 97.123456789012345678;
    const std::vector<double> values { bpm, 0, 1, bpm, 0, 1, 90353.0 / 391412.0, 2, 180706.0 / 391412.0, 3 };
    std::vector<std::string> numbers;
    ASSERT_NO_THROW (numbers = tolv::testing::StrictJson::numbersIn (body.toStdString()));
    ASSERT_EQ (numbers.size(), values.size());
    for (std::size_t i = 0; i < numbers.size(); ++i)
    {
        const auto& text = numbers[i];
        const auto point = text.find ('.');
        EXPECT_EQ (text.find_first_of ("eE"), std::string::npos) << text;
        EXPECT_LE (point == std::string::npos ? 0 : text.size() - point - 1, 15u) << text;
        EXPECT_NEAR (std::stod (text), values[i], 0.5e-15 + 1e-17) << text;
    }
}

struct ArtworkCase
{
    const char* name;
    const char* fileName;
    std::size_t size;
    const char* expectedPrefix; // nullptr: no artwork sent
};

class CloudSyncArtwork : public CloudSync, public ::testing::WithParamInterface<ArtworkCase>
{
};

TEST_P (CloudSyncArtwork, IsSentUpToOneMillionBytesWithItsMimeType)
{
    const auto& param = GetParam();
    const std::string bytes (param.size, 'A');
    writeFile (song() / "Artwork" / param.fileName, bytes);
    writeWave (master(), 480);
    start();

    const auto song = juce::JSON::parse (firstSyncBody())["song"];
    if (param.expectedPrefix == nullptr)
        EXPECT_FALSE (song.hasProperty ("artworkUrl"));
    else
        EXPECT_EQ (song["artworkUrl"].toString(),
                   juce::String (param.expectedPrefix) + juce::Base64::toBase64 (bytes.data(), bytes.size()));
}

INSTANTIATE_TEST_SUITE_P (
    Table, CloudSyncArtwork,
    ::testing::Values (ArtworkCase { "ExactlyOneMillionPng", "cover.png", 1000000, "data:image/png;base64," },
                       ArtworkCase { "OneByteTooMany", "cover.png", 1000001, nullptr },
                       ArtworkCase { "UpperCasePng", "cover.PNG", 10, "data:image/png;base64," },
                       ArtworkCase { "Webp", "cover.webp", 10, "data:image/webp;base64," },
                       ArtworkCase { "JpegForAnythingElse", "cover.jpeg", 10, "data:image/jpeg;base64," }),
    [] (const auto& caseInfo) { return std::string (caseInfo.param.name); });

TEST_F (CloudSync, SendsNothingForAnUnchangedSongAndLeavesOutUnchangedArtwork)
{
    writeFile (song() / "Artwork" / "cover.png", "picture");
    writeWave (master(), 480);
    start();
    ASSERT_TRUE (statusBecomes ("Synced / My Song"));

    // Several more passes: nothing changed, nothing is sent.
    waitForPasses (3);
    EXPECT_EQ (count ("POST", "/v1/studio/sync"), 1);

    // A changed version is described again, without the artwork the service already has.
    writeWave (master(), 960);
    ASSERT_TRUE (eventually ([&] { return count ("POST", "/v1/studio/sync") == 2; }));
    const auto second = juce::JSON::parse (server.requestsTo ("POST", "/v1/studio/sync")[1]["body"].toString());
    EXPECT_FALSE (second["song"].hasProperty ("artworkUrl"));

    // Changed artwork is sent again.
    ASSERT_TRUE (statusBecomes ("Synced / My Song"));
    writeFile (song() / "Artwork" / "cover.png", "another picture");
    ASSERT_TRUE (eventually ([&] { return count ("POST", "/v1/studio/sync") == 3; }));
    const auto third = juce::JSON::parse (server.requestsTo ("POST", "/v1/studio/sync")[2]["body"].toString());
    EXPECT_TRUE (third["song"]["artworkUrl"].toString().startsWith ("data:image/png;base64,"));
}

//==============================================================================
// Ids from files and replies never steer a request.

/** Whether the path is one of the protocol's, its ids in their one form. */
bool isProtocolPath (const juce::var& request)
{
    static const std::regex service (
        "/v1/studio/(profile|reconcile|presence|sync|uploads/[A-Za-z0-9%_~-]+/complete"
        "|songs/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}(/alert|/versions/(master|full-mix|latest-edits))?)");
    static const std::regex upload ("/upload/[0-9a-f]{32}");
    const auto path = request["path"].toString().toStdString();
    return std::regex_match (path, request["port"].toString() == "upload" ? upload : service);
}

struct IdCase
{
    const char* name;
    std::string text;
    bool inCloudIdFile; // else the song's local identity holds it
    std::string expected; // the id the requests carry; empty: nothing is sent for the song
};

class CloudSyncIds : public CloudSync, public ::testing::WithParamInterface<IdCase>
{
};

// The id goes into the song's identity (or cloud id) file, its song deletion marker and the song
// index; the window asks for a version deletion and a listen alert; the reconcile fails, so the
// index is read for deletion markers. Only a valid id reaches a request, in its one form.
TEST_P (CloudSyncIds, OnlyThirtyTwoHexDigitsReachARequest)
{
    const auto& param = GetParam();
    writeFile (song() / ".tolv-song-id", (param.inCloudIdFile ? std::string (songHex) : param.text) + "\n");
    if (param.inCloudIdFile)
        writeFile (song() / ".tolv-zib-song-id", param.text + "\n");
    writeWave (master(), 480);
    writeFile (library() / ".tolv-zib-index", param.text + "\n");
    if (param.text.find_first_of (std::string ("/\0", 2)) == std::string::npos)
        writeFile (library() / (".tolv-zib-delete-" + param.text), "x\n");
    server.addRule (R"({"method":"POST","path":"/v1/studio/reconcile","status":500})");

    create();
    service->requestVersionDeletion (song(), "master");
    service->requestAlert (song(), "master", master(), "followers");
    service->requestRefresh();
    connect();
    ASSERT_TRUE (eventually ([&] { return count ("POST", "/v1/studio/presence") > 0; })) << status();
    waitForPasses();

    const auto all = server.requests();
    for (const auto& request : *all.getArray())
        EXPECT_TRUE (isProtocolPath (request)) << request["method"].toString() << " " << request["path"].toString();

    const auto syncs = server.requestsTo ("POST", "/v1/studio/sync");
    if (param.expected.empty())
    {
        EXPECT_EQ (syncs.size(), 0);
        EXPECT_FALSE (fs::exists (song() / ".tolv-zib-delete-version-master"));
        for (const auto& request : *all.getArray())
            EXPECT_FALSE (request["path"].toString().startsWith ("/v1/studio/songs/")) << request["path"].toString();
        return;
    }

    const auto songPath = "/v1/studio/songs/" + param.expected;
    ASSERT_EQ (syncs.size(), 1);
    EXPECT_EQ (juce::JSON::parse (syncs[0]["body"].toString())["song"]["id"].toString().toStdString(), param.expected);
    EXPECT_EQ (count ("DELETE", songPath + "/versions/master"), 1);
    EXPECT_EQ (count ("POST", songPath + "/alert"), 1);
}

INSTANTIATE_TEST_SUITE_P (
    Table, CloudSyncIds,
    ::testing::Values (
        IdCase { "Hex", songHex, false, songId },
        IdCase { "HexWithDashes", songId, false, songId },
        IdCase { "UpperCase", "0123456789ABCDEF0123456789ABCDEF", false, songId },
        IdCase { "UpperCaseCloudIdFile", "FEDCBA98-7654-3210-FEDC-BA9876543210", true, "fedcba98-7654-3210-fedc-ba9876543210" },
        IdCase { "ThirtyOneDigits", "0123456789abcdef0123456789abcde", false, "" },
        IdCase { "ThirtyThreeDigits", "0123456789abcdef0123456789abcdef0", false, "" },
        IdCase { "NotHex", "zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz", false, "" },
        IdCase { "DotDotSlash", "../../../evil/0123456789abcdef01", false, "" },
        IdCase { "DotDotSlashCloudIdFile", "../../../evil/0123456789abcdef01", true, songId },
        IdCase { "PercentEncoded", "%2e%2e%2f%2e%2e%2f0123456789abcd", false, "" },
        IdCase { "PercentEncodedCloudIdFile", "%2e%2e%2f%2e%2e%2f0123456789abcd", true, songId },
        IdCase { "Nul", std::string ("0123456789abcdef\0" "123456789abcdef", 32), false, "" },
        IdCase { "Spaces", "0123456789abcdef 0123456789abcdef", false, "" }),
    [] (const auto& caseInfo) { return std::string (caseInfo.param.name); });

// A version id is the service's own choice: it stays one path segment whatever it holds.
TEST_F (CloudSync, AVersionIdFromTheServiceIsPercentEncoded)
{
    writeWave (master(), 480);
    const auto reply = "{\"uploads\":[{\"sourceKey\":\"" + masterKey() + "\",\"uploadUrl\":\"http://127.0.0.1:"
                     + std::to_string (server.uploadPort()) + "/upload/0123456789abcdef0123456789abcdef\","
                     + "\"versionId\":\"../../songs/x?y=1#z\"}]}";
    server.addRule ("{\"method\":\"POST\",\"path\":\"/v1/studio/sync\",\"status\":200,\"times\":1,\"body\":"
                    + juce::JSON::toString (juce::String (reply)).toStdString() + "}");
    server.addRule (R"({"method":"PUT","pathPrefix":"/upload/","status":200})");
    start();

    ASSERT_TRUE (eventually ([&] { return count ("POST", "/v1/studio/uploads/%2E%2E%2F%2E%2E%2Fsongs%2Fx%3Fy%3D1%23z/complete") == 1; }));
    const auto all = server.requests();
    for (const auto& request : *all.getArray())
        EXPECT_TRUE (isProtocolPath (request)) << request["method"].toString() << " " << request["path"].toString();
}

//==============================================================================
// A broken or hostile service: redirects, endless replies, unusable base addresses.

struct HostileCase
{
    const char* name;
    std::string rule; // "@UPLOAD" and "@PORT" stand for the two ports of the local server
    const char* expectedStatus;
};

class CloudSyncHostileReply : public CloudSync, public ::testing::WithParamInterface<HostileCase>
{
};

// A redirect would carry the key to wherever it points, an endless body would be read without
// end: each ends as a failed request, and nothing reaches any other address.
TEST_P (CloudSyncHostileReply, EndsAsAFailedRequestAndTheKeyGoesNowhereElse)
{
    writeWave (master(), 480);
    const auto rule = juce::String (GetParam().rule)
                          .replace ("@UPLOAD", juce::String (server.uploadPort()))
                          .replace ("@PORT", juce::String (server.port()));
    server.addRule (rule.toStdString());
    start();
    ASSERT_TRUE (statusBecomes (GetParam().expectedStatus));
    waitForPasses (1);

    const auto all = server.requests();
    for (const auto& request : *all.getArray())
    {
        EXPECT_EQ (request["port"].toString(), "api") << request["path"].toString();
        EXPECT_TRUE (isProtocolPath (request)) << request["method"].toString() << " " << request["path"].toString();
    }
}

const std::string endlessBody = std::string (R"("body":")") + std::string (65536, 'x') + "\"";

INSTANTIATE_TEST_SUITE_P (
    Table, CloudSyncHostileReply,
    ::testing::Values (
        HostileCase { "ProfileRedirectToAnotherOrigin",
                      R"({"method":"GET","path":"/v1/studio/profile","status":302,"headers":{"Location":"http://127.0.0.1:@UPLOAD/v1/studio/profile"}})",
                      "ORBALIN unavailable / retrying connection in 5s" },
        HostileCase { "ProfileRedirectToHttpsOnTheSameHost",
                      R"({"method":"GET","path":"/v1/studio/profile","status":301,"headers":{"Location":"https://127.0.0.1:@PORT/v1/studio/profile"}})",
                      "ORBALIN unavailable / retrying connection in 5s" },
        HostileCase { "SyncRedirectToAnotherOrigin",
                      R"({"method":"POST","path":"/v1/studio/sync","status":307,"headers":{"Location":"http://localhost:@UPLOAD/v1/studio/sync"}})",
                      "ORBALIN sync rejected / retrying in 5s" },
        HostileCase { "SyncRedirectOnTheSameOrigin",
                      R"({"method":"POST","path":"/v1/studio/sync","status":308,"headers":{"Location":"/v1/studio/profile"}})",
                      "ORBALIN sync rejected / retrying in 5s" },
        HostileCase { "ProfileLargerThanTheCap", R"({"method":"GET","path":"/v1/studio/profile","status":200,"bodyRepeat":80,)" + endlessBody + "}",
                      "ORBALIN unavailable / retrying connection in 5s" },
        HostileCase { "SyncWithoutEnd", R"({"method":"POST","path":"/v1/studio/sync","status":200,"bodyRepeat":1000000000,)" + endlessBody + "}",
                      "ORBALIN unavailable / retrying in 5s" }),
    [] (const auto& caseInfo) { return std::string (caseInfo.param.name); });

// A reply just below the cap is still read whole.
TEST_F (CloudSync, AReplyBelowTheCapIsRead)
{
    const auto ids = "\"songIds\":[\"" + std::string (songId) + "\"]";
    const auto padding = std::string (tolv::sync::maximumReplyBytes - 200, ' ');
    const auto body = "{\"profile\":{\"id\":\"acct-1\",\"name\":\"Big\"}," + ids + padding + "}";
    server.addRule ("{\"method\":\"GET\",\"path\":\"/v1/studio/profile\",\"status\":200,\"body\":"
                    + juce::JSON::toString (juce::String (body)).toStdString() + "}");
    start();
    ASSERT_TRUE (statusBecomes ("Connected as Big"));
}

TEST (ServiceBaseAddress, IsAnHttpsOriginOrLoopbackHttp)
{
    const std::pair<const char*, const char*> cases[] {
        { "https://studio.example.com", "https://studio.example.com" },
        { "https://studio.example.com/", "https://studio.example.com" },
        { "https://studio.example.com:8443", "https://studio.example.com:8443" },
        { "http://127.0.0.1:8080", "http://127.0.0.1:8080" },
        { "http://localhost:8080/", "http://localhost:8080" },
        { "http://[::1]:8080", "http://[::1]:8080" },
        { "http://studio.example.com", "" },
        { "http://127.0.0.2:8080", "" },
        { "https://user:secret@studio.example.com", "" },
        { "https://studio.example.com/v1", "" },
        { "https://studio.example.com?x=1", "" },
        { "https://studio.example.com#x", "" },
        { "ftp://studio.example.com", "" },
        { "file:///etc/passwd", "" },
        { "studio.example.com", "" },
        { "https://studio.example.com\r\nX-Evil: 1", "" },
        { "", "" },
    };
    for (const auto& [base, usable] : cases)
        EXPECT_EQ (tolv::sync::usableServiceBase (base), juce::String (usable)) << base;
}

// A base address that breaks the rule sends nothing, not even to the local server it names.
TEST_F (CloudSync, AnUnusableBaseAddressSendsNothing)
{
    for (const auto& base : { server.baseUrl() + "/v1", "http://user:pw@127.0.0.1:" + std::to_string (server.port()) })
    {
        ZibSyncEnvironment environment;
        environment.settings.serviceBase = base;
        environment.settings.keyPrefix = "zib_test_k_";
        environment.keyStore = store;
        environment.passFinished = [this] { ++passes; };
        service = std::make_unique<ZibSyncService> (std::move (environment));
        connect();
        ASSERT_TRUE (statusBecomes ("ORBALIN unavailable / retrying connection in 5s")) << base;
    }
    EXPECT_EQ (server.requests().size(), 0);
}

//==============================================================================
// Uploads.

TEST_F (CloudSync, UploadsTheFileBytesWithoutAuthorizationAndConfirmsThem)
{
    writeWave (master(), 48000);
    start();
    ASSERT_TRUE (statusBecomes ("Synced / My Song"));

    const auto version = server.state()["songs"][songId]["versions"]["master"];
    EXPECT_EQ (version["sha256"].toString().toStdString(), fileSha256 (master()));
    EXPECT_TRUE (static_cast<bool> (version["completed"]));

    const auto all = server.requests();
    int uploads = 0;
    for (const auto& request : *all.getArray())
    {
        if (request["port"].toString() != "upload")
            continue;
        ++uploads;
        EXPECT_FALSE (request["headers"].hasProperty ("authorization"));
        EXPECT_EQ (request["headers"]["content-type"].toString(), "audio/wav");
        EXPECT_EQ (request["headers"]["content-length"].toString(), juce::String (fs::file_size (master())));
    }
    EXPECT_EQ (uploads, 1);
    EXPECT_EQ (count ("POST", "/v1/studio/uploads/" + version["versionId"].toString().toStdString() + "/complete"), 1);
    EXPECT_EQ (tolv::sync::knownSongIds (library()), std::set<std::string> { songId });
}

/** The names that files are renamed to in one folder, in the order the renames happened. */
class RenamesInto
{
public:
    explicit RenamesInto (const fs::path& folder) : descriptor (::inotify_init1 (IN_NONBLOCK | IN_CLOEXEC))
    {
        ::inotify_add_watch (descriptor, folder.c_str(), IN_MOVED_TO);
    }

    ~RenamesInto() { ::close (descriptor); }

    const std::vector<std::string>& names()
    {
        alignas (inotify_event) char buffer[16 * 1024];
        for (ssize_t length; (length = ::read (descriptor, buffer, sizeof (buffer))) > 0;)
            for (auto* at = buffer; at < buffer + length; at += sizeof (inotify_event) + reinterpret_cast<inotify_event*> (at)->len)
                if (const auto* event = reinterpret_cast<const inotify_event*> (at); event->len > 0)
                    seen.emplace_back (event->name);
        return seen;
    }

private:
    int descriptor;
    std::vector<std::string> seen;
};

TEST_F (CloudSync, WritesTheSongIndexBeforeTheReceiptThatEndsTheSongsSync)
{
    // Once the receipt is saved no pass syncs the song again, so a studio that quits right after
    // it would never write the index: the song's id must be in the index before the receipt and
    // the "Synced" status that comes with it.
    writeWave (master(), 48000);
    RenamesInto renames (library());
    start();
    ASSERT_TRUE (statusBecomes ("Synced / My Song"));
    EXPECT_EQ (tolv::sync::knownSongIds (library()), std::set<std::string> { songId });

    const auto& names = renames.names();
    const auto index = std::find (names.begin(), names.end(), tolv::sync::songIndexFileName);
    const auto receipt = std::find (names.rbegin(), names.rend(), tolv::sync::syncCacheFileName);
    ASSERT_NE (receipt, names.rend());
    std::string order;
    for (const auto& name : names)
        order += " " + name;
    EXPECT_LT (index, receipt.base()) << "renamed in this order:" << order;
}

struct FailureCase
{
    const char* name;
    const char* rule;
    const char* expectedStatus;
};

class CloudSyncFailure : public CloudSync, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P (CloudSyncFailure, GivesTheStatusTextOfTheFailureTable)
{
    writeWave (master(), 480);
    server.addRule (GetParam().rule);
    start();
    statusBecomes (GetParam().expectedStatus);
}

INSTANTIATE_TEST_SUITE_P (
    Table, CloudSyncFailure,
    ::testing::Values (
        FailureCase { "SyncOwnedByAnotherAccount", R"({"method":"POST","path":"/v1/studio/sync","status":409,"body":"{\"error\":\"song_owned_by_another_account\"}"})",
                      "Connected / library belongs to another ORBALIN account" },
        FailureCase { "SyncConflict", R"({"method":"POST","path":"/v1/studio/sync","status":409,"body":"{}"})", "ORBALIN sync rejected / retrying in 5s" },
        FailureCase { "SyncStorageLimit", R"({"method":"POST","path":"/v1/studio/sync","status":413})", "ORBALIN storage limit reached / retrying in 5s" },
        FailureCase { "SyncBusy", R"({"method":"POST","path":"/v1/studio/sync","status":429})", "ORBALIN busy / retrying in 5s" },
        FailureCase { "SyncServerError", R"({"method":"POST","path":"/v1/studio/sync","status":502})", "ORBALIN sync service error / retrying in 5s" },
        FailureCase { "SyncBadRequest", R"({"method":"POST","path":"/v1/studio/sync","status":400})", "ORBALIN sync rejected / retrying in 5s" },
        FailureCase { "SyncUnreachable", R"({"method":"POST","path":"/v1/studio/sync","close":true})", "ORBALIN unavailable / retrying in 5s" },
        FailureCase { "UnknownSourceKey", R"({"method":"POST","path":"/v1/studio/sync","status":200,"body":"{\"uploads\":[{\"sourceKey\":\"nope\",\"uploadUrl\":\"https://example.invalid/x\",\"versionId\":\"v\"}]}"})",
                      "ORBALIN sync rejected / retrying in 5s" },
        FailureCase { "UploadForbidden", R"({"method":"PUT","pathPrefix":"/upload/","status":403})", "Audio upload failed / retrying in 5s" },
        FailureCase { "UploadTooLarge", R"({"method":"PUT","pathPrefix":"/upload/","status":413})", "ORBALIN storage limit reached / retrying in 5s" },
        FailureCase { "UploadBusy", R"({"method":"PUT","pathPrefix":"/upload/","status":429})", "ORBALIN busy / retrying in 5s" },
        FailureCase { "UploadDropped", R"({"method":"PUT","pathPrefix":"/upload/","close":true})", "Audio upload failed / retrying in 5s" },
        FailureCase { "CompletionServerError", R"({"method":"POST","pathPrefix":"/v1/studio/uploads/","status":503})", "ORBALIN sync service error / retrying in 5s" },
        FailureCase { "CompletionPending", R"({"method":"POST","pathPrefix":"/v1/studio/uploads/","status":409,"body":"{\"error\":\"upload_missing\"}"})",
                      "Upload confirmation pending / retrying in 5s" },
        FailureCase { "CompletionWithoutText", R"({"method":"POST","pathPrefix":"/v1/studio/uploads/","status":400})", "ORBALIN sync rejected / retrying in 5s" }),
    [] (const auto& caseInfo) { return std::string (caseInfo.param.name); });

TEST_F (CloudSync, TheServiceRejectingTheKeyDuringASyncClearsIt)
{
    writeWave (master(), 480);
    start();
    ASSERT_TRUE (eventually ([&] { return service->isConnected(); }));
    EXPECT_TRUE (keyIsStored());
    server.addRule (R"({"method":"POST","path":"/v1/studio/sync","status":401})");
    service->requestRefresh();
    ASSERT_TRUE (statusBecomes ("Connection key rejected"));
    EXPECT_FALSE (service->isConnected());
    EXPECT_FALSE (keyIsStored());
}

// The storage address carries no key: its 401 cannot mean the user's key was rejected.
TEST_F (CloudSync, AStorage401IsAnUploadFailureAndKeepsTheKey)
{
    writeWave (master(), 480);
    server.addRule (R"({"method":"PUT","pathPrefix":"/upload/","status":401})");
    start();
    ASSERT_TRUE (statusBecomes ("Audio upload failed / retrying in 5s"));
    EXPECT_TRUE (service->isConnected());
    EXPECT_TRUE (keyIsStored());
}

// An upload address from a reply can never make the client write a local file.
TEST_F (CloudSync, AFileUploadAddressLeavesTheFileUntouched)
{
    writeWave (master(), 480);
    const auto victim = temporary.path() / "victim.wav";
    writeFile (victim, "original");
    const auto reply = "{\"uploads\":[{\"sourceKey\":\"" + masterKey() + "\",\"uploadUrl\":\"file://" + victim.string()
                     + "\",\"versionId\":\"v\"}]}";
    server.addRule ("{\"method\":\"POST\",\"path\":\"/v1/studio/sync\",\"status\":200,\"body\":"
                    + juce::JSON::toString (juce::String (reply)).toStdString() + "}");
    start();
    ASSERT_TRUE (statusBecomes ("Audio upload failed / retrying in 5s"));
    EXPECT_EQ (readFile (victim), "original");
}

TEST_F (CloudSync, ShuttingDownCancelsAStalledUpload)
{
    writeWave (master(), 480000);
    server.addRule (R"({"method":"PUT","pathPrefix":"/upload/","delayMs":25000})");
    start();
    ASSERT_TRUE (statusBecomes ("Uploading / My Song"));
    std::this_thread::sleep_for (std::chrono::milliseconds (300));

    const auto before = std::chrono::steady_clock::now();
    service.reset();
    EXPECT_LT (std::chrono::steady_clock::now() - before, std::chrono::seconds (3));
}

TEST (VersionUpload, GivesUpOnAStalledConnection)
{
    tolv::studio::test::TemporaryFolder folder;
    LocalCloudServer server;
    const auto file = folder.path() / "take.wav";
    writeFile (file, std::string (100000, 'x'));
    server.addRule (R"({"method":"PUT","pathPrefix":"/upload/","delayMs":25000})");

    // libcurl measures the speed over a window of a few seconds, so the give-up comes a few
    // seconds after the stall begins, long before the server would answer.
    ZibRequestCancellation cancellation;
    const auto before = std::chrono::steady_clock::now();
    const auto result = tolv::sync::uploadVersionFile (
        "http://127.0.0.1:" + std::to_string (server.uploadPort()) + "/upload/x", file,
        tolv::sync::ReplyAddressPolicy::forServiceBase (juce::String (server.baseUrl())), cancellation, { 20, 1000, 1 });
    EXPECT_FALSE (result.succeeded);
    EXPECT_LT (std::chrono::steady_clock::now() - before, std::chrono::seconds (15));
}

struct AddressCase
{
    const char* serviceBase;
    const char* address;
    bool allowed;
};

TEST (ReplyAddressPolicy, AllowsHttpsAndLoopbackHttpOnlyForALoopbackService)
{
    const AddressCase cases[] {
        { "https://studio.example.com", "https://storage.example.com/put?sig=1", true },
        { "https://studio.example.com", "HTTPS://storage.example.com/x", true },
        { "https://studio.example.com", "http://storage.example.com/x", false },
        { "https://studio.example.com", "http://127.0.0.1:9/x", false },
        { "http://127.0.0.1:8080", "http://127.0.0.1:9/x", true },
        { "http://127.0.0.1:8080", "http://storage.example.com/x", false },
        { "http://127.0.0.1:8080", "file:///etc/passwd", false },
        { "http://127.0.0.1:8080", "ftp://127.0.0.1/x", false },
        { "https://studio.example.com", "scp://host/x", false },
        { "https://studio.example.com", "", false },
        { "https://studio.example.com", "/relative/path", false },
    };
    for (const auto& test : cases)
        EXPECT_EQ (tolv::sync::ReplyAddressPolicy::forServiceBase (test.serviceBase).allows (test.address), test.allowed)
            << test.serviceBase << " -> " << test.address;
}

//==============================================================================
// Profile pictures.

TEST_F (CloudSync, DownloadsTheAccountPicturesButNeverALocalFile)
{
    juce::Image image (juce::Image::RGB, 4, 4, true);
    juce::MemoryOutputStream png;
    juce::PNGImageFormat().writeImageToStream (image, png);
    const std::string pngBytes (static_cast<const char*> (png.getData()), png.getDataSize());
    server.putPicture ("me.png", pngBytes);
    const auto local = temporary.path() / "local.png";
    writeFile (local, pngBytes);
    server.setAccount ("{\"image\":\"" + server.baseUrl() + "/pictures/me.png\",\"coverImageUrl\":\"file://" + local.string() + "\"}");
    start();

    ASSERT_TRUE (eventually ([&] { return service->profileImage().isValid(); }));
    EXPECT_EQ (service->profileImage().getWidth(), 4);
    EXPECT_FALSE (service->coverImage().isValid());
}

//==============================================================================
// Reconcile and deletions.

struct ReconcileCase
{
    const char* name;
    const char* reply;
    const char* expectedStatus;
};

class CloudSyncReconcile : public CloudSync, public ::testing::WithParamInterface<ReconcileCase>
{
};

TEST_P (CloudSyncReconcile, ReportsTheRemovedSongs)
{
    fs::remove_all (song());
    writeFile (library() / ".tolv-zib-index", "");
    start();
    ASSERT_TRUE (eventually ([&] { return service->isConnected(); }));
    server.addRule (std::string (R"({"method":"POST","path":"/v1/studio/reconcile","status":200,"body":")") + GetParam().reply + "\"}");
    service->requestRefresh();
    ASSERT_TRUE (statusBecomes (GetParam().expectedStatus));

    // An empty library that synced before confirms that it is empty.
    const auto reconcile = juce::JSON::parse (server.requestsTo ("POST", "/v1/studio/reconcile")[0]["body"].toString());
    EXPECT_EQ (reconcile["songIds"].getArray()->size(), 0);
    EXPECT_TRUE (static_cast<bool> (reconcile["confirmEmptyLibrary"]));
}

INSTANTIATE_TEST_SUITE_P (
    Table, CloudSyncReconcile,
    ::testing::Values (ReconcileCase { "TwoRemoved", R"({\"removed\":2})", "2 ORBALIN songs removed" },
                       ReconcileCase { "OneRemoved", R"({\"removed\":1})", "1 ORBALIN song removed" },
                       ReconcileCase { "NoneRemoved", R"({\"removed\":0})", "ORBALIN library refreshed" },
                       ReconcileCase { "NegativeCount", R"({\"removed\":-3})", "ORBALIN library refreshed" },
                       ReconcileCase { "NotJson", "oops", "ORBALIN library refreshed" }),
    [] (const auto& caseInfo) { return std::string (caseInfo.param.name); });

TEST_F (CloudSync, ReconcileListsThePresentSongsAndFallsBackToDeletionMarkers)
{
    writeWave (master(), 480);
    const auto gone = std::string ("fedcba98-7654-3210-fedc-ba9876543210");
    tolv::sync::writeKnownSongIds (library(), { songId, gone });
    fs::create_directories (library() / "Silent (250101)");
    writeFile (library() / "Silent (250101)" / ".tolv-song-id", "00000000000000000000000000000001\n");
    start();
    ASSERT_TRUE (statusBecomes ("Synced / My Song"));

    server.addRule (R"({"method":"POST","path":"/v1/studio/reconcile","status":500,"times":1})");
    server.addRule (R"({"method":"DELETE","pathPrefix":"/v1/studio/songs/","status":503,"times":1})");
    service->requestRefresh();

    // The failed reconcile leaves a marker for the song the library lost; its first deletion
    // fails and keeps the marker, the next pass deletes it.
    const auto marker = library() / ".tolv-zib-delete-fedcba9876543210fedcba9876543210";
    ASSERT_TRUE (eventually ([&] { return count ("DELETE", "/v1/studio/songs/" + gone) == 2; }));
    ASSERT_TRUE (eventually ([&] { return ! fs::exists (marker); }));
    // The pass that removed the marker updates the song index after it: wait until it has ended.
    waitForPasses();
    EXPECT_EQ (tolv::sync::knownSongIds (library()), std::set<std::string> { songId });

    const auto reconcile = juce::JSON::parse (server.requestsTo ("POST", "/v1/studio/reconcile")[0]["body"].toString());
    EXPECT_EQ (juce::JSON::toString (reconcile["songIds"], true), juce::String ("[\"") + songId + "\"]");
    EXPECT_FALSE (static_cast<bool> (reconcile["confirmEmptyLibrary"]));
}

// A library read only in part must never make the service delete the songs it missed. The test
// runs the service in a child process inside its own user namespace, where the root-owned library
// folder with its read permission taken away cannot be listed (root itself could list it).
TEST_F (CloudSync, AnUnreadableLibraryIsNeverReconciledAndIsReconciledOnceReadable)
{
    writeWave (master(), 480);
    int toParent[2], toChild[2];
    ASSERT_EQ (::pipe (toParent), 0);
    ASSERT_EQ (::pipe (toChild), 0);
    fs::permissions (library(), fs::perms::owner_write | fs::perms::owner_exec | fs::perms::others_exec
                                    | fs::perms::group_exec);

    const auto child = ::fork();
    ASSERT_GE (child, 0);
    if (child == 0)
    {
        char byte = 0;
        const auto report = [&] (char code) { [[maybe_unused]] auto n = ::write (toParent[1], &code, 1); };
        if (::unshare (CLONE_NEWUSER) != 0)
            report ('s'), ::_exit (0);

        start();
        const auto reconciles = [&] { return count ("POST", "/v1/studio/reconcile"); };
        const bool connected = eventually ([&] { return service->isConnected(); });
        service->requestRefresh();
        // The refresh fetches the profile again; the pass then ends with presence.
        const bool passed = eventually ([&] { return count ("GET", "/v1/studio/profile") >= 2 && count ("POST", "/v1/studio/presence") >= 1; });
        const auto laterPasses = passes.load() + 2;
        eventually ([&] { return passes.load() >= laterPasses; });
        report (! connected ? 'c' : ! passed ? 'p' : reconciles() != 0 ? 'x' : 'r');

        [[maybe_unused]] auto n = ::read (toChild[0], &byte, 1); // the library is readable again
        const bool askedAgain = eventually ([&] { return reconciles() == 1; });
        const auto body = askedAgain ? server.requestsTo ("POST", "/v1/studio/reconcile")[0]["body"].toString() : juce::String();
        const bool listsTheSong = juce::JSON::toString (juce::JSON::parse (body)["songIds"], true) == juce::String ("[\"") + songId + "\"]";
        service.reset();
        report (askedAgain && listsTheSong ? 'k' : 'y');
        ::_exit (0);
    }

    char outcome = 0;
    ASSERT_EQ (::read (toParent[0], &outcome, 1), 1);
    if (outcome != 's')
    {
        EXPECT_EQ (outcome, 'r') << "a reconcile was sent for a library that could not be read";
        fs::permissions (library(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                        | fs::perms::others_read | fs::perms::others_exec);
        [[maybe_unused]] auto n = ::write (toChild[1], "g", 1);
        ASSERT_EQ (::read (toParent[0], &outcome, 1), 1);
        EXPECT_EQ (outcome, 'k') << "the reconcile was not asked again once the library could be read";
    }
    int childStatus = 0;
    ::waitpid (child, &childStatus, 0);
    fs::permissions (library(), fs::perms::owner_all);
    for (const auto fd : { toParent[0], toParent[1], toChild[0], toChild[1] })
        ::close (fd);
    if (outcome == 's')
        GTEST_SKIP() << "no user namespaces here";
}

TEST_F (CloudSync, AMarkerOfAnInvalidIdIsIgnoredAndKept)
{
    writeFile (library() / ".tolv-zib-delete-0123456789abcdef0123456789abcde", "x\n");
    writeWave (master(), 480);
    start();
    ASSERT_TRUE (statusBecomes ("Synced / My Song"));
    EXPECT_TRUE (fs::exists (library() / ".tolv-zib-delete-0123456789abcdef0123456789abcde"));
    EXPECT_EQ (count ("DELETE", "/v1/studio/songs/0123456789abcdef0123456789abcde"), 0);
}

TEST_F (CloudSync, ASongWithoutVersionFilesIsDeletedFromTheCloud)
{
    writeWave (master(), 480);
    start();
    ASSERT_TRUE (statusBecomes ("Synced / My Song"));
    fs::remove (master());
    ASSERT_TRUE (statusBecomes ("ORBALIN song removed"));
    EXPECT_EQ (count ("DELETE", std::string ("/v1/studio/songs/") + songId), 1);
    EXPECT_TRUE (tolv::sync::knownSongIds (library()).empty());
}

struct DeletionCase
{
    const char* name;
    const char* rule; // empty: the service answers
    bool markerRemoved;
    const char* expectedStatus;
};

class CloudSyncSongDeletion : public CloudSync, public ::testing::WithParamInterface<DeletionCase>
{
};

TEST_P (CloudSyncSongDeletion, RemovesTheMarkerOnceTheSongIsGone)
{
    fs::remove_all (song());
    const std::string path = "/v1/studio/songs/fedcba98-7654-3210-fedc-ba9876543210";
    const auto marker = library() / ".tolv-zib-delete-fedcba9876543210fedcba9876543210";
    writeFile (marker, "x\n");
    if (*GetParam().rule != '\0')
        server.addRule (GetParam().rule);
    start();

    // A marker that stays is sent again at every pass; one that is done is never sent again.
    if (GetParam().markerRemoved)
    {
        ASSERT_TRUE (eventually ([&] { return ! fs::exists (marker); }));
        waitForPasses();
        EXPECT_EQ (count ("DELETE", path), 1);
    }
    else
    {
        ASSERT_TRUE (eventually ([&] { return count ("DELETE", path) >= 2; }));
        EXPECT_TRUE (fs::exists (marker));
    }
    EXPECT_EQ (status(), GetParam().expectedStatus);
}

INSTANTIATE_TEST_SUITE_P (
    Table, CloudSyncSongDeletion,
    ::testing::Values (
        DeletionCase { "Accepted", "", true, "ORBALIN song removed" },
        DeletionCase { "NotFoundIsDone", R"({"method":"DELETE","pathPrefix":"/v1/studio/songs/","status":404})", true, "ORBALIN song removed" },
        DeletionCase { "GoneIsDone", R"({"method":"DELETE","pathPrefix":"/v1/studio/songs/","status":410})", true, "ORBALIN song removed" },
        DeletionCase { "FailureKeepsTheMarker", R"({"method":"DELETE","pathPrefix":"/v1/studio/songs/","status":503})", false, "Connected as Test Account" }),
    [] (const auto& caseInfo) { return std::string (caseInfo.param.name); });

class CloudSyncVersionDeletion : public CloudSync, public ::testing::WithParamInterface<DeletionCase>
{
};

TEST_P (CloudSyncVersionDeletion, RemovesTheMarkerOnceTheVersionIsGone)
{
    writeWave (master(), 480);
    writeWave (fullMix(), 480);
    start();
    ASSERT_TRUE (statusBecomes ("Synced / My Song"));
    if (*GetParam().rule != '\0')
        server.addRule (GetParam().rule);

    fs::remove (fullMix());
    service->requestVersionDeletion (song(), "full-mix");
    const auto marker = song() / ".tolv-zib-delete-version-full-mix";
    ASSERT_TRUE (eventually ([&] { return count ("DELETE", std::string ("/v1/studio/songs/") + songId + "/versions/full-mix") > 0; }));

    // The marker goes after the service's answer has arrived, while the status may read
    // "Synced" already: a pass that synced the song between the removal of its file and the
    // request describes it without the version. So the marker's end is awaited itself.
    if (GetParam().markerRemoved)
    {
        EXPECT_TRUE (eventually ([&] { return ! fs::exists (marker); }));
    }
    ASSERT_TRUE (statusBecomes (GetParam().expectedStatus));
    EXPECT_EQ (fs::exists (marker), ! GetParam().markerRemoved);
}

INSTANTIATE_TEST_SUITE_P (
    Table, CloudSyncVersionDeletion,
    ::testing::Values (
        DeletionCase { "Accepted", "", true, "Synced / My Song" },
        DeletionCase { "NotFoundIsDone", R"({"method":"DELETE","pathPrefix":"/v1/studio/songs/","status":404})", true, "Synced / My Song" },
        DeletionCase { "GoneIsDone", R"({"method":"DELETE","pathPrefix":"/v1/studio/songs/","status":410})", true, "Synced / My Song" },
        DeletionCase { "FailureKeepsTheMarker", R"({"method":"DELETE","pathPrefix":"/v1/studio/songs/","status":500})", false,
                              "Removing ORBALIN version / retrying in 5s" }),
    [] (const auto& caseInfo) { return std::string (caseInfo.param.name); });

//==============================================================================
// A new key given while a step's request is in flight.

struct KeyChangeCase
{
    const char* name;
    const char* marker; // a file below the library that gives the step its work; empty: none
    const char* method; // the step's request, held by the service for a second
    const char* path;
};

class CloudSyncKeyChange : public CloudSync, public ::testing::WithParamInterface<KeyChangeCase>
{
};

// The receipts cache names its key on its first line, and the studio takes a library whose cache
// names the current key for that key's account. An answer to a request sent with the previous key
// must not write the cache for a key the service never accepted.
TEST_P (CloudSyncKeyChange, AnAnswerForThePreviousKeyLeavesTheReceiptsCacheAlone)
{
    const auto& param = GetParam();
    const std::string newKey = "zib_test_k_not_accepted";
    writeWave (master(), 480);
    if (*param.marker != '\0')
        writeFile (library() / param.marker, "x\n");
    server.addRule (std::string (R"({"status":200,"body":"{\"uploads\":[]}","delayMs":1000,"times":1,"method":")")
                    + param.method + R"(","path":")" + param.path + "\"}");
    start();

    ASSERT_TRUE (eventually ([&] { return count (param.method, param.path) == 1; }));
    service->setConnectionToken (newKey);

    // The held step finishes, then the new key is refused and the service idles.
    ASSERT_TRUE (statusBecomes ("Connection key rejected"));
    EXPECT_NE (tolv::studio::readFirstLine (library() / ".tolv-zib-sync-cache"), tolv::sync::sha256 (newKey));
}

INSTANTIATE_TEST_SUITE_P (
    Table, CloudSyncKeyChange,
    ::testing::Values (
        KeyChangeCase { "SongSync", "", "POST", "/v1/studio/sync" },
        KeyChangeCase { "SongDeletion", ".tolv-zib-delete-fedcba9876543210fedcba9876543210", "DELETE",
                        "/v1/studio/songs/fedcba98-7654-3210-fedc-ba9876543210" },
        KeyChangeCase { "VersionDeletion", "My Song (250314)/.tolv-zib-delete-version-master", "DELETE",
                        "/v1/studio/songs/01234567-89ab-cdef-0123-456789abcdef/versions/master" }),
    [] (const auto& caseInfo) { return std::string (caseInfo.param.name); });

//==============================================================================
// Disconnecting while a pass runs.

struct DisconnectCase
{
    const char* name;
    const char* heldAnswer; // the rule fields that answer the sync request in flight
};

class CloudSyncDisconnect : public CloudSync, public ::testing::WithParamInterface<DisconnectCase>
{
};

// The user disconnects (the studio clears the stored key, then the service's) while a song's sync
// is in flight. Whatever that request brings back, the pass stops: no other song, upload, presence
// or alert is sent with the cleared key, and the status stays "Not connected".
TEST_P (CloudSyncDisconnect, TheRestOfThePassStopsAndTheStatusStaysNotConnected)
{
    writeWave (master(), 480);
    const auto other = library() / "Other Song (250315)";
    writeFile (other / ".tolv-song-id", "fedcba9876543210fedcba9876543210\n");
    writeWave (other / "Master" / "take.wav", 480);
    server.addRule (std::string (R"({"method":"POST","path":"/v1/studio/sync","delayMs":1000,"times":1)") + GetParam().heldAnswer + "}");
    start();
    service->requestAlert (song(), "master", master(), "followers");

    ASSERT_TRUE (eventually ([&] { return count ("POST", "/v1/studio/sync") == 1; }));
    store->remove ("audio.velmoran.tolv.studio", "zib-studio-connection");
    service->clearConnectionToken();
    EXPECT_EQ (status(), "Not connected");
    ASSERT_TRUE (eventually ([&] { return server.requests().getArray()->getLast()["answeredBy"].toString() != "pending"; }));
    waitForPasses();

    EXPECT_EQ (status(), "Not connected");
    EXPECT_FALSE (service->isConnected());
    EXPECT_EQ (count ("POST", "/v1/studio/sync"), 1);
    const auto all = server.requests();
    for (const auto& request : *all.getArray())
    {
        EXPECT_TRUE (request["port"].toString() == "api" && (request["path"].toString() == "/v1/studio/profile"
                                                               || request["path"].toString() == "/v1/studio/sync"))
            << request["method"].toString() << " " << request["path"].toString();
        EXPECT_EQ (request["headers"]["authorization"].toString(), juce::String ("Bearer ") + LocalCloudServer::defaultKey);
    }
    EXPECT_FALSE (fs::exists (library() / ".tolv-zib-sync-cache")
                  && readFile (library() / ".tolv-zib-sync-cache").find (songId) != std::string::npos);
}

INSTANTIATE_TEST_SUITE_P (
    Table, CloudSyncDisconnect,
    ::testing::Values (DisconnectCase { "ServiceAnswers", "" },
                       DisconnectCase { "ServiceFails", R"(,"status":500)" },
                       DisconnectCase { "ServiceRejectsTheKey", R"(,"status":401)" }),
    [] (const auto& caseInfo) { return std::string (caseInfo.param.name); });

//==============================================================================
// Presence and listen alerts.

TEST_F (CloudSync, SendsPresenceOnChangeAndEveryTwentySeconds)
{
    writeWave (master(), 480);
    start();
    ASSERT_TRUE (statusBecomes ("Synced / My Song"));
    ASSERT_TRUE (eventually ([&] { return count ("POST", "/v1/studio/presence") == 1; }));
    EXPECT_EQ (juce::JSON::toString (juce::JSON::parse (server.requestsTo ("POST", "/v1/studio/presence")[0]["body"].toString())["songIds"], true),
               "[]");

    service->setLiveSongDirectories ({ song(), song() });
    ASSERT_TRUE (eventually ([&] { return count ("POST", "/v1/studio/presence") == 2; }));
    EXPECT_EQ (juce::JSON::toString (juce::JSON::parse (server.requestsTo ("POST", "/v1/studio/presence")[1]["body"].toString())["songIds"], true),
               juce::String ("[\"") + songId + "\"]");

    // The request reached the server before the client handled its reply; once the pass that sent
    // it has finished, the next presence is due 20 s after that reply on the service's clock.
    waitForPasses (1);
    clockOffset = 19;
    waitForPasses();
    EXPECT_EQ (count ("POST", "/v1/studio/presence"), 2);
    clockOffset = 20;
    EXPECT_TRUE (eventually ([&] { return count ("POST", "/v1/studio/presence") == 3; }));
}

// A change of the live folders while presence is being sent is reported too, not 20 s later.
TEST_F (CloudSync, PresenceReportsAChangeMadeWhileItWasSent)
{
    start();
    ASSERT_TRUE (eventually ([&] { return count ("POST", "/v1/studio/presence") == 1; }));
    server.addRule (R"({"method":"POST","path":"/v1/studio/presence","delayMs":1000,"times":1})");
    service->setLiveSongDirectories ({ song() });
    ASSERT_TRUE (eventually ([&] { return count ("POST", "/v1/studio/presence") == 2; }));
    service->setLiveSongDirectories ({});

    ASSERT_TRUE (eventually ([&] { return count ("POST", "/v1/studio/presence") == 3; }));
    const auto last = server.requestsTo ("POST", "/v1/studio/presence")[2]["body"].toString();
    EXPECT_EQ (juce::JSON::toString (juce::JSON::parse (last)["songIds"], true), "[]");
}

TEST_F (CloudSync, AFailedPresenceIsSentAgainAtTheNextPass)
{
    server.addRule (R"({"method":"POST","path":"/v1/studio/presence","status":500,"times":1})");
    start();
    ASSERT_TRUE (eventually ([&] { return count ("POST", "/v1/studio/presence") >= 2; }));
}

struct AlertCase
{
    const char* name;
    const char* rule; // empty: the service answers
    int followers;
    const char* expectedStatus;
};

class CloudSyncAlert : public CloudSync, public ::testing::WithParamInterface<AlertCase>
{
};

TEST_P (CloudSyncAlert, ReportsTheListenersReached)
{
    writeWave (master(), 480);
    server.setAccount ("{\"recipients\":{\"followers\":" + std::to_string (GetParam().followers) + "}}");
    start();
    ASSERT_TRUE (statusBecomes ("Synced / My Song"));
    if (*GetParam().rule != '\0')
        server.addRule (GetParam().rule);

    service->requestAlert (song(), "master", master(), "followers");
    ASSERT_TRUE (statusBecomes (GetParam().expectedStatus));
    const auto alerts = server.requestsTo ("POST", std::string ("/v1/studio/songs/") + songId + "/alert");
    ASSERT_EQ (alerts.size(), 1);
    const auto body = juce::JSON::parse (alerts[0]["body"].toString());
    EXPECT_EQ (body["sourceKey"].toString().toStdString(), masterKey());
    EXPECT_EQ (body["audience"].toString(), "followers");
}

INSTANTIATE_TEST_SUITE_P (
    Table, CloudSyncAlert,
    ::testing::Values (AlertCase { "OneListener", "", 1, "Alert sent / 1 listener" },
                       AlertCase { "ManyListeners", "", 7, "Alert sent / 7 listeners" },
                       AlertCase { "NobodyEligible", "", 0, "Alert sent / nobody eligible" },
                       AlertCase { "StillUploading", R"({"method":"POST","pathPrefix":"/v1/studio/songs/","status":409})", 1, "Version is still uploading" },
                       AlertCase { "Failure", R"({"method":"POST","pathPrefix":"/v1/studio/songs/","status":500})", 1, "Could not send alert" }),
    [] (const auto& caseInfo) { return std::string (caseInfo.param.name); });

TEST_F (CloudSync, TheLastQueuedAlertWins)
{
    writeWave (master(), 480);
    start();
    ASSERT_TRUE (statusBecomes ("Synced / My Song"));
    ASSERT_TRUE (eventually ([&] { return count ("POST", "/v1/studio/presence") == 1; }));

    // Presence runs just before the alert step; held up there, the pass sees both requests.
    server.addRule (R"({"method":"POST","path":"/v1/studio/presence","delayMs":1500,"times":1})");
    service->setLiveSongDirectories ({ song() });
    ASSERT_TRUE (eventually ([&] { return count ("POST", "/v1/studio/presence") == 2; }));
    service->requestAlert (song(), "master", master(), "followers");
    service->requestAlert (song(), "master", master(), "close_friends");

    ASSERT_TRUE (eventually ([&] { return status().startsWith ("Alert sent"); }));
    waitForPasses();
    const auto alerts = server.requestsTo ("POST", std::string ("/v1/studio/songs/") + songId + "/alert");
    ASSERT_EQ (alerts.size(), 1);
    EXPECT_EQ (juce::JSON::parse (alerts[0]["body"].toString())["audience"].toString(), "close_friends");
}

} // namespace
