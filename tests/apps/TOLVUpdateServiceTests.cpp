/*
 * Exercises the update service's version comparison, its fixed identity when no application runs,
 * the validation of the service address taken from an environment setting, and blocking checks
 * against a local HTTP server whose reply each test chooses. The network tests point the address
 * setting at a LocalUpdateServer, run checkBlocking, then read both the result (kind, message,
 * release info) and the requests the server recorded, so a test can prove that no request, or
 * exactly one, was sent. Each setting is held by a ScopedEnvironment for the scope that set it.
 * The last test drives the asynchronous checkForUpdates through a message loop that the test pumps
 * itself.
 */
#include "TOLVUpdateService.h"
#include "MessagePump.h"
#include "ScopedEnvironment.h"
#include "UpdateServerFixture.h"

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

namespace
{
using tolv::app::test::ScopedEnvironment;
using tolv::testing::LocalUpdateServer;

// The exact sentences the service gives for a newer build and for a failed contact; tests compare
// result.message with them text for text.
const juce::String updateAvailable = "A newer VORN DRAVLIN build is available.";
const juce::String unreachable = "DRAVLIN could not reach the update service.";

/** A release reply; `build` and any extra members are written as JSON text as they stand. */
std::string releaseBody (const std::string& build, const std::string& extra = {})
{
    // The build is spliced in raw, so a test can send a number beyond int range, a real, a quoted
    // string or a boolean; extra must begin with a comma because it follows the download member.
    // For example, releaseBody ("19") gives a body whose latestBuild member is the number 19.
    return R"({"product":"tolv","latestVersion":"0.1.0","latestBuild":)" + build
         + R"(,"downloadUrl":"https://downloads.example.com/dravlin-0.1.0.dmg")" + extra + "}";
}

// A result without a usable release must carry an all-empty info: empty texts and build 0, so
// nothing from a rejected reply reaches the caller.
void expectNoRelease (const TOLVUpdateResult& result)
{
    EXPECT_EQ (result.info.latestVersion, juce::String());
    EXPECT_EQ (result.info.latestBuild, 0);
    EXPECT_EQ (result.info.downloadUrl, juce::String());
    EXPECT_EQ (result.info.releaseNotesUrl, juce::String());
    EXPECT_EQ (result.info.summary, juce::String());
}

//==============================================================================
struct VersionCase
{
    const char* candidateVersion;
    int candidateBuild;
    const char* currentVersion;
    int currentBuild;
    // Whether the candidate pair must count as newer than the current pair under isNewer.
    bool newer;
};

TEST (TOLVUpdateServiceIsNewer, ComparesVersionsPartByPartThenBuilds)
{
    // Each row holds the candidate version and build, the current version and build, and the
    // answer. Versions compare part by part as the numbers at each part's start, and a missing
    // part counts as 0. Builds decide only between equal versions. So 0.10.0 beats 0.9.0 because
    // 10 > 9, while 0.0.9 build 99 loses to 0.1.0 build 18 because the second part is 0 against 1.
    const VersionCase cases[] = {
        { "0.1.0", 18, "0.1.0", 18, false },
        { "0.1.0", 19, "0.1", 18, true },          // a missing part counts as 0, then the build decides
        { "0.1.0-beta", 18, "0.1.0", 18, false },  // the suffix is ignored, the build is equal
        { "0.1.0-beta", 19, "0.1.0", 18, true },
        { "0.0.9", 99, "0.1.0", 18, false },       // the version decides before the build
        { "0.2", 1, "0.1.9", 18, true },
        { "0.10.0", 1, "0.9.0", 18, true },        // parts compare as numbers, not as text
        { "0.9.0", 99, "0.10.0", 1, false },
        { "1.0-rc1", 18, "1.0", 18, false },       // "1.0-rc1" compares as 1.0
        { "1.0-rc1", 19, "1.0.0", 18, true },
        { "1.2.3.1", 1, "1.2.3", 18, true },
        { "1.2.3.0", 18, "1.2.3", 18, false },
        { "1.a.0", 99, "1.0.1", 18, false },       // a part without a leading integer is 0
        { "2x.0", 1, "1.9", 18, true },            // a part's leading integer counts
        { "v2.0", 99, "0.1.0", 18, false },        // "v2" has no leading integer
        { "007.1", 1, "7.0", 18, true },           // leading zeros change nothing
        { "", 19, "0.0", 18, true },
        { "", 19, "0.1.0", 18, false },
        { "0.1.0", 18, "0.1.0", 17, true },
        { "99999999999999999999999.0", 1, "0.1.0", 18, true }, // no part is too long to compare
        { "0.1.0", 18, "99999999999999999999999", 18, false },
    };

    for (const auto& c : cases)
    {
        // Every row runs inside one test, so the trace names the failing row in the output.
        SCOPED_TRACE (juce::String (c.candidateVersion) + " build " + juce::String (c.candidateBuild)
                      + " against " + c.currentVersion + " build " + juce::String (c.currentBuild));
        EXPECT_EQ (TOLVUpdateService::isNewer (c.candidateVersion, c.candidateBuild, c.currentVersion, c.currentBuild), c.newer);
    }
}

TEST (TOLVUpdateServiceIdentity, WithoutAnApplicationTheVersionIs010AndTheBuild18)
{
    // The precondition of this case: the test process has no JUCE application instance.
    EXPECT_EQ (juce::JUCEApplicationBase::getInstance(), nullptr);
    // With no application the version is this fixed string; currentBuild is read as a static
    // member, not computed per call.
    EXPECT_EQ (TOLVUpdateService::currentVersion(), "0.1.0");
    EXPECT_EQ (TOLVUpdateService::currentBuild, 18);
}

//==============================================================================
struct AddressCase
{
    const char* name;
    const char* setting;  // nullptr: unset
    const char* expected; // "" when the setting is refused
};

// Parameterised over AddressCase, so each setting becomes a test of its own.
class TOLVUpdateServiceAddress : public testing::TestWithParam<AddressCase> {};

TEST_P (TOLVUpdateServiceAddress, IsReadFromTheSettingAndValidated)
{
    // A nullptr value unsets the variable for this scope, so the unset path is covered as well as
    // the empty-string one.
    ScopedEnvironment setting (TOLVUpdateService::serviceAddressVariable, GetParam().setting);
    // serviceAddress gives the accepted address or an empty string. The cases show https to any
    // host, plain http only to the loopback address, and trailing slashes trimmed. They also show
    // other schemes, queries, user information and shell characters refused.
    EXPECT_EQ (TOLVUpdateService::serviceAddress(), GetParam().expected);
}

// The last argument names each generated test after its case, so a failing setting shows up by
// name.
INSTANTIATE_TEST_SUITE_P (Settings, TOLVUpdateServiceAddress, testing::Values (
    AddressCase { "UnsetGivesTheDefault", nullptr, "https://updates.vornaudio.com" },
    AddressCase { "EmptyGivesTheDefault", "", "https://updates.vornaudio.com" },
    AddressCase { "Https", "https://updates.example.com", "https://updates.example.com" },
    AddressCase { "TrailingSlashesGo", "https://updates.example.com/api//", "https://updates.example.com/api" },
    AddressCase { "LoopbackHttp", "http://127.0.0.1:8123", "http://127.0.0.1:8123" },
    AddressCase { "RemoteHttpRefused", "http://updates.example.com", "" },
    AddressCase { "FileRefused", "file:///tmp/release.json", "" },
    AddressCase { "QueryRefused", "https://updates.example.com/?x=1", "" },
    AddressCase { "UserInformationRefused", "http://user@127.0.0.1:8123", "" },
    AddressCase { "ShellCharactersRefused", "https://updates.example.com/$(id)", "" }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

TEST (TOLVUpdateServiceAddressSetting, ARefusedSettingSendsNoRequest)
{
    // This server would answer with a valid newer release, so a failure here can only come from
    // refusing the address.
    LocalUpdateServer server ({ 200, releaseBody ("19") });
    // Puts user information before the server's host and port: the same reachable server, but an
    // address that validation refuses.
    const auto refused = "http://user@" + server.baseUrl().substr (std::string ("http://").size());
    ScopedEnvironment setting (TOLVUpdateService::serviceAddressVariable, refused.c_str());

    const auto result = TOLVUpdateService::checkBlocking();
    EXPECT_EQ (result.kind, TOLVUpdateResult::failed);
    EXPECT_EQ (result.message, unreachable);
    // The server recorded no request, so the refusal happened before anything was sent.
    EXPECT_EQ (server.requests().size(), 0);
}

//==============================================================================
/** checkBlocking against the local server, with the service address pointed at it. */
TOLVUpdateResult checkAgainst (const LocalUpdateServer& server, const std::string& path = {})
{
    // The path is appended to the server's base, which lets a test check how a base that has a
    // path and a trailing slash is joined to the endpoint.
    const auto address = server.baseUrl() + path;
    // The setting lasts only until this function returns, after the blocking check has finished.
    ScopedEnvironment setting (TOLVUpdateService::serviceAddressVariable, address.c_str());
    return TOLVUpdateService::checkBlocking();
}

TEST (TOLVUpdateServiceRequest, IsAPlainGetOfTheLatestVersionWithProductAndPlatform)
{
    LocalUpdateServer server ({ 200, releaseBody ("18") });
    // A base ending in a slash; the expected path below shows that slash trimmed and the endpoint
    // and its query appended once.
    checkAgainst (server, "/base/");

    const auto requests = server.requests();
    // ASSERT rather than EXPECT, so the index below is never read from an empty list.
    ASSERT_EQ (requests.size(), 1);
    EXPECT_EQ (requests[0]["method"].toString(), "GET");
    EXPECT_EQ (requests[0]["path"].toString(), "/base/v1/app/latest-version?product=tolv&platform=macos-arm64");
    EXPECT_EQ (static_cast<int> (requests[0]["bodyLength"]), 0);
    // A plain GET must carry no credentials, cookies or body type.
    for (const auto* header : { "authorization", "cookie", "content-type" })
        EXPECT_FALSE (requests[0]["headers"].hasProperty (header)) << header;
}

struct ReplyCase
{
    const char* name;
    LocalUpdateServer::Reply reply;
    // Compared with result.kind as a plain int. The rows use 0 to 3, and build matters only for
    // the two kinds that keep a release.
    int kind;
    const char* message;
    int build; // the build read from the reply, for kinds 0 and 1
};

class TOLVUpdateServiceReply : public testing::TestWithParam<ReplyCase> {};

TEST_P (TOLVUpdateServiceReply, GivesTheKindAndSentenceOfTheReply)
{
    const auto& c = GetParam();
    LocalUpdateServer server (c.reply);
    const auto result = checkAgainst (server);

    EXPECT_EQ (result.kind, c.kind);
    EXPECT_EQ (result.message, c.message);
    // Only the up-to-date and update-available kinds keep the parsed release; every other kind
    // must leave info empty. Against the running 0.1.0 build 18, builds 17 and 18 give up to date
    // and build 19 gives a newer build.
    if (c.kind == TOLVUpdateResult::upToDate || c.kind == TOLVUpdateResult::updateAvailable)
    {
        EXPECT_EQ (result.info.latestVersion, "0.1.0");
        EXPECT_EQ (result.info.latestBuild, c.build);
        EXPECT_EQ (result.info.downloadUrl, "https://downloads.example.com/dravlin-0.1.0.dmg");
    }
    else
    {
        expectNoRelease (result);
    }
}

// Extra members after the download address, among them an unknown member holding an array, which a
// valid reply may carry without being rejected.
const std::string notes = R"(,"releaseNotesUrl":"https://example.com/notes","summary":"Faster waveforms.","extra":[1,2])";

// For a 200 reply the build must be a JSON number whose value is a whole int from 1 to 2147483647.
// So 19.0 passes, while 19.5, 0, negatives, text, booleans and values outside int range fail, even
// values that would wrap or truncate to 19 if narrowed. Version and download address must be
// present and non-empty, and product must match exactly. A 404 means nothing is published; other
// statuses, redirects and empty bodies count as unreachable.
INSTANTIATE_TEST_SUITE_P (Replies, TOLVUpdateServiceReply, testing::Values (
    ReplyCase { "SameBuild", { 200, releaseBody ("18") }, 0, "VORN DRAVLIN is up to date.", 18 },
    ReplyCase { "OlderBuild", { 200, releaseBody ("17") }, 0, "VORN DRAVLIN is up to date.", 17 },
    ReplyCase { "NewerBuild", { 200, releaseBody ("19", notes) }, 1, "A newer VORN DRAVLIN build is available.", 19 },
    ReplyCase { "IntegralRealBuild", { 200, releaseBody ("19.0") }, 1, "A newer VORN DRAVLIN build is available.", 19 },
    ReplyCase { "LargestIntBuild", { 200, releaseBody ("2147483647") }, 1, "A newer VORN DRAVLIN build is available.", 2147483647 },
    ReplyCase { "NoDownloadAddress", { 200, R"({"product":"tolv","latestVersion":"0.1.0","latestBuild":19})" }, 3, "The update service returned an incomplete DRAVLIN release.", 0 },
    ReplyCase { "EmptyVersion", { 200, R"({"product":"tolv","latestVersion":"","latestBuild":19,"downloadUrl":"https://x.example.com"})" }, 3, "The update service returned an incomplete DRAVLIN release.", 0 },
    ReplyCase { "NoBuild", { 200, R"({"product":"tolv","latestVersion":"0.2.0","downloadUrl":"https://x.example.com"})" }, 3, "The update service returned an incomplete DRAVLIN release.", 0 },
    ReplyCase { "BuildZero", { 200, releaseBody ("0") }, 3, "The update service returned an incomplete DRAVLIN release.", 0 },
    ReplyCase { "NegativeBuild", { 200, releaseBody ("-19") }, 3, "The update service returned an incomplete DRAVLIN release.", 0 },
    ReplyCase { "FractionalBuild", { 200, releaseBody ("19.5") }, 3, "The update service returned an incomplete DRAVLIN release.", 0 },
    ReplyCase { "BuildAboveIntRange", { 200, releaseBody ("2147483648") }, 3, "The update service returned an incomplete DRAVLIN release.", 0 },
    ReplyCase { "BuildThatTruncatesTo19", { 200, releaseBody ("4294967315") }, 3, "The update service returned an incomplete DRAVLIN release.", 0 },
    ReplyCase { "BuildBelowIntRange", { 200, releaseBody ("-2147483649") }, 3, "The update service returned an incomplete DRAVLIN release.", 0 },
    ReplyCase { "HugeRealBuild", { 200, releaseBody ("1e300") }, 3, "The update service returned an incomplete DRAVLIN release.", 0 },
    ReplyCase { "HugeIntegerBuild", { 200, releaseBody ("123456789012345678901234567890") }, 3, "The update service returned an incomplete DRAVLIN release.", 0 },
    ReplyCase { "IntegerBuildThatWrapsTo19", { 200, releaseBody ("18446744073709551635") }, 3, "The update service returned an incomplete DRAVLIN release.", 0 },
    ReplyCase { "HugeIntegerWithFractionBuild", { 200, releaseBody ("123456789012345678901234567890.5") }, 3, "The update service returned an incomplete DRAVLIN release.", 0 },
    ReplyCase { "BuildAsText", { 200, releaseBody ("\"19\"") }, 3, "The update service returned an incomplete DRAVLIN release.", 0 },
    ReplyCase { "BuildAsBoolean", { 200, releaseBody ("true") }, 3, "The update service returned an incomplete DRAVLIN release.", 0 },
    ReplyCase { "ProductInOtherCase", { 200, R"({"product":"TOLV","latestVersion":"0.2.0","latestBuild":19,"downloadUrl":"https://x.example.com"})" }, 3, "The update service returned an invalid DRAVLIN release.", 0 },
    ReplyCase { "NoProduct", { 200, R"({"latestVersion":"0.2.0","latestBuild":19,"downloadUrl":"https://x.example.com"})" }, 3, "The update service returned an invalid DRAVLIN release.", 0 },
    ReplyCase { "NotJson", { 200, "<html><body>Service moved</body></html>" }, 3, "The update service returned an invalid DRAVLIN release.", 0 },
    ReplyCase { "JsonArray", { 200, R"([{"product":"tolv"}])" }, 3, "The update service returned an invalid DRAVLIN release.", 0 },
    ReplyCase { "NotFoundWithBody", { 404, R"({"error":"no release"})" }, 2, "No DRAVLIN release has been published yet.", 0 },
    ReplyCase { "NotFoundWithoutBody", { 404, "" }, 2, "No DRAVLIN release has been published yet.", 0 },
    ReplyCase { "ServerError", { 500, releaseBody ("19") }, 3, "DRAVLIN could not reach the update service.", 0 },
    ReplyCase { "Redirect", { 302, releaseBody ("19") }, 3, "DRAVLIN could not reach the update service.", 0 },
    ReplyCase { "EmptyNoContent", { 204, "" }, 3, "DRAVLIN could not reach the update service.", 0 },
    ReplyCase { "EmptyOk", { 200, "" }, 3, "DRAVLIN could not reach the update service.", 0 }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

TEST (TOLVUpdateServiceCheck, ANewerReleaseKeepsItsNotesAndSummary)
{
    // Build 7 is below the running 18, yet the release is newer because 0.2.0 beats 0.1.0 before
    // builds are compared. The summary mixes a JSON unicode escape, escaped quotes and a long
    // digit run inside text.
    LocalUpdateServer server ({ 200, R"({"product":"tolv","latestVersion":"0.2.0-rc1","latestBuild":7,)"
                                     R"("downloadUrl":"https://downloads.example.com/d.dmg",)"
                                     R"("releaseNotesUrl":"https://example.com/notes","summary":"Faster waveforms \u2014 \"build 12345678901234567890\"."})" });
    const auto result = checkAgainst (server);

    EXPECT_EQ (result.kind, TOLVUpdateResult::updateAvailable);
    EXPECT_EQ (result.info.latestVersion, "0.2.0-rc1");
    EXPECT_EQ (result.info.latestBuild, 7);
    EXPECT_EQ (result.info.downloadUrl, "https://downloads.example.com/d.dmg");
    EXPECT_EQ (result.info.releaseNotesUrl, "https://example.com/notes");
    // The escape must come back as the UTF-8 character, and the digits inside the summary stay
    // text, not a number.
    EXPECT_EQ (result.info.summary, juce::String::fromUTF8 ("Faster waveforms \xe2\x80\x94 \"build 12345678901234567890\"."));
}

TEST (TOLVUpdateServiceCheck, ARefusedPortCannotBeReached)
{
    // A socket bound but not listening: its port refuses connections while it is held here.
    const int holder = ::socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    // The zeroed address has port 0, so the kernel picks a free loopback port; getsockname then
    // reads which one it chose.
    ASSERT_EQ (::bind (holder, reinterpret_cast<sockaddr*> (&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ (::getsockname (holder, reinterpret_cast<sockaddr*> (&address), &length), 0);

    // Nothing listens on the held port, so the connection is refused instead of waiting for a
    // timeout.
    const auto refused = "http://127.0.0.1:" + std::to_string (ntohs (address.sin_port));
    ScopedEnvironment setting (TOLVUpdateService::serviceAddressVariable, refused.c_str());
    // The socket is closed only after the check, so the port stays bound and unanswered for the
    // whole call.
    const auto result = TOLVUpdateService::checkBlocking();
    ::close (holder);

    EXPECT_EQ (result.kind, TOLVUpdateResult::failed);
    EXPECT_EQ (result.message, unreachable);
    expectNoRelease (result);
}

TEST (TOLVUpdateServiceCheck, AServerThatNeverAnswersTimesOut)
{
    // The server would answer after a minute; the check gives up after 8 s without progress.
    LocalUpdateServer server ({ 200, releaseBody ("19"), 60000 });
    // Times the whole call. The 30 s bound sits well above the 8 s stall limit but far below the
    // minute-long delay, so only a check that waited for the reply fails.
    const auto started = std::chrono::steady_clock::now();
    const auto result = checkAgainst (server);
    const auto waited = std::chrono::steady_clock::now() - started;

    EXPECT_EQ (result.kind, TOLVUpdateResult::failed);
    EXPECT_EQ (result.message, unreachable);
    // Exactly one request reached the server; nothing was retried after the timeout.
    EXPECT_EQ (server.requests().size(), 1);
    EXPECT_LT (waited, std::chrono::seconds (30));
}

/** The most memory this process has held so far, from /proc. */
std::size_t peakResidentBytes()
{
    // VmHWM is the peak resident set size in kB, scaled here to bytes; 0 comes back when the file
    // or the line is missing.
    std::ifstream status ("/proc/self/status");
    for (std::string line; std::getline (status, line);)
        if (line.rfind ("VmHWM:", 0) == 0)
            return std::stoul (line.substr (6)) * 1024;
    return 0;
}

TEST (TOLVUpdateServiceCheck, AReplyWithoutEndCannotBeReachedAndIsNotHeldInMemory)
{
    // The server streams until the client hangs up (it gives up by itself only after 256 MiB).
    LocalUpdateServer server ({ 200, {}, 0, {}, true });
    // Peak memory rather than current memory, so a buffer grown and freed during the check still
    // shows up.
    const auto before = peakResidentBytes();
    const auto result = checkAgainst (server);
    // The growth of the high-water mark during the check; it is 0 when the check never went above
    // the earlier peak.
    const auto grown = peakResidentBytes() - before;

    EXPECT_EQ (result.kind, TOLVUpdateResult::failed);
    EXPECT_EQ (result.message, unreachable);
    expectNoRelease (result);
    // 16 MiB leaves room for the client's ordinary buffers, but not for reading on toward the
    // server's 256 MiB limit.
    EXPECT_LT (grown, 16u * 1024 * 1024) << "the reply was read far beyond any release's size";
}

class TOLVUpdateServiceRedirect : public testing::TestWithParam<int> {};

TEST_P (TOLVUpdateServiceRedirect, IsNotFollowedToAnotherPort)
{
    // A working server on another port that would give a valid newer release if the redirect were
    // followed.
    LocalUpdateServer elsewhere ({ 200, releaseBody ("19") });
    // The reply's fourth member is the target that goes with the redirect status: the other
    // server's full endpoint address.
    LocalUpdateServer server ({ GetParam(), {}, 0, elsewhere.baseUrl() + "/v1/app/latest-version?product=tolv&platform=macos-arm64" });
    const auto result = checkAgainst (server);

    EXPECT_EQ (result.kind, TOLVUpdateResult::failed);
    EXPECT_EQ (result.message, unreachable);
    expectNoRelease (result);
    EXPECT_EQ (server.requests().size(), 1);
    // The other server must have seen no request at all.
    EXPECT_EQ (elsewhere.requests().size(), 0) << "the redirect was followed";
}

// Every HTTP redirect status, each test named after its number.
INSTANTIATE_TEST_SUITE_P (Statuses, TOLVUpdateServiceRedirect, testing::Values (301, 302, 303, 307, 308),
                          [] (const auto& testInfo) { return "Status" + std::to_string (testInfo.param); });

//==============================================================================
TEST (TOLVUpdateServiceCheckForUpdates, ReturnsAtOnceAndDeliversTheResultOnTheMessageThread)
{
    // A display number nobody serves, so initialising JUCE's GUI side never attaches to a display
    // left behind by another run.
    ScopedEnvironment display ("DISPLAY", ":65000"); // no display is needed; never reach one
    ScopedEnvironment wayland ("WAYLAND_DISPLAY", nullptr);
    // Creates the message manager that delivering the result needs.
    juce::ScopedJuceInitialiser_GUI juce;
    // The server answers only after 300 ms, well after checkForUpdates has returned, so an empty
    // optional right after the call shows that the call does not block.
    LocalUpdateServer server ({ 200, releaseBody ("19"), 300 });
    const auto address = server.baseUrl();
    ScopedEnvironment setting (TOLVUpdateService::serviceAddressVariable, address.c_str());

    std::optional<TOLVUpdateResult> delivered;
    bool onMessageThread = false;
    TOLVUpdateService::checkForUpdates ([&] (TOLVUpdateResult result)
    {
        // Recorded inside the callback, because the thread it runs on is what the test checks.
        onMessageThread = juce::MessageManager::existsAndIsCurrentThread();
        delivered = result;
    });
    EXPECT_FALSE (delivered.has_value());

    // No message loop runs on its own here, so the test pumps messages until the callback has run;
    // ASSERT stops before an empty optional is dereferenced.
    ASSERT_TRUE (tolv::app::test::pumpMessagesUntil ([&] { return delivered.has_value(); }));
    EXPECT_TRUE (onMessageThread);
    EXPECT_EQ (delivered->kind, TOLVUpdateResult::updateAvailable);
    EXPECT_EQ (delivered->message, updateAvailable);
    EXPECT_EQ (delivered->info.latestBuild, 19);
}
} // namespace
