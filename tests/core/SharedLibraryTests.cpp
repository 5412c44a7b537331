// A library on a shared disk: another user who can write it puts symbolic links at the names the
// studio used to write its files through, all pointing at a private file of the user's.

#include "AnotherUser.h"
#include "PassTrackerTestSupport.h"

#include "SongAssets.h"

#include <sys/stat.h>

namespace tolv::studio::test
{
namespace
{

class SharedLibrary : public PassTrackerTest
{
public:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to act as another user";

        writeFile (secret, secretText);
        fs::permissions (secret, fs::perms::owner_read | fs::perms::owner_write);
    }

    /** The library and every folder in it open to everybody, as on a shared disk. */
    void shareLibrary() const
    {
        fs::permissions (library, fs::perms::all);
        for (const auto& entry : fs::recursive_directory_iterator (library))
            if (entry.is_directory())
                fs::permissions (entry.path(), fs::perms::all);
    }

    /** The other user's links at the names, relative to the song folder, all to the secret. */
    void plantLinks (const std::vector<std::string>& names) const
    {
        std::vector<fs::path> links;
        for (const auto& name : names)
            links.push_back (song / name);
        const auto command = linkCommand (links, secret);
        ASSERT_EQ (runAsAnotherUser (command), 0) << command;

        for (const auto& name : names)
            ASSERT_EQ (fs::symlink_status (song / name).type(), fs::file_type::symlink) << name;
    }

    void pass (std::int64_t frames, int seed)
    {
        auto tracker = open();
        play (*tracker, 0, frames, seed);
        stop (*tracker);
    }

    fs::path secret = folder.path() / "private" / "secret";
    const std::string secretText = "the user's own words\n";
};

TEST_F (SharedLibrary, APassAndTheSongFilesFollowNoLinkAnotherUserPlaced)
{
    pass (2 * bar + 100, 1);
    const auto firstFullMix = readFile (latestFullMixPath (song));
    ASSERT_EQ (readFloatWave (latestFullMixPath (song)), playedAudio (1, 0, 2 * bar)) << log();
    const auto manifest = newestRevisionManifest (song);
    ASSERT_TRUE (manifest.has_value());

    shareLibrary();
    // The names the studio wrote through before it made each file new under a name of its own.
    plantLinks ({ ".tolv-timing.tmp",
                  ".tolv-capture-ordinal.tmp",
                  ".tolv-capture-ordinal.partial",
                  ".tolv-render-rules.tmp",
                  ".tolv-audio-captured.partial",
                  manifest->filename().string() + ".tmp",
                  "Mix/Latest Full Mix.wav.partial",
                  "Mix/Latest Edits.wav.partial",
                  "Mix/.Latest Full Mix.wav.spare-render.tmp",
                  "Mix/.Latest Edits.wav.spare-render.tmp",
                  "Mix/README.txt.tmp",
                  "Master/00-TOLV Master.wav.partial",
                  // A folder of the other user's, and the entry itself, which was copied in place.
                  "Full Mix History/Full Mix 000000000001.wav",
                  "Full Mix History/Full Mix 000000000001.manifest.tmp" });
    fs::remove (song / "Mix" / "README.txt");

    // A longer pass replaces the Full Mix, which is archived.
    pass (3 * bar + 100, 2);
    EXPECT_EQ (readFile (secret), secretText) << "after the pass";
    saveTimingMetadata (song, loadTimingMetadata (song));
    forgetRenderRules (song);
    markRenderRulesCurrent (song);
    ensureSongAssetDirectories (song);
    const auto master = folder.path() / "master.wav";
    writeFile (master, readFile (latestFullMixPath (song)));
    importMaster (song, master);

    EXPECT_EQ (readFile (secret), secretText) << log();
    EXPECT_EQ (namesIn (secret.parent_path()), std::vector<std::string> { "secret" });

    EXPECT_EQ (count ("Pass accepted / 3 complete bars"), 1) << log();
    EXPECT_EQ (readFloatWave (latestFullMixPath (song)), playedAudio (2, 0, 3 * bar));
    EXPECT_EQ (readFloatWave (latestEditsPath (song)), playedAudio (2, 0, 3 * bar));
    EXPECT_EQ (readFile (song / "Full Mix History" / "Full Mix 000000000001.wav"), firstFullMix);
    EXPECT_EQ (loadCaptureOrdinal (song), 2u);
    EXPECT_TRUE (renderRulesAreCurrent (song));
    EXPECT_EQ (readFile (song / "Master" / "00-TOLV Master.wav"), readFile (master));
    EXPECT_EQ (currentManifest (song).segments.size(), 1u);
    for (const auto& file : { latestFullMixPath (song), latestEditsPath (song), song / "Mix" / "README.txt",
                              song / ".tolv-capture-ordinal", song / ".tolv-render-rules", song / ".tolv-timing" })
        EXPECT_EQ (fs::symlink_status (file).type(), fs::file_type::regular) << file;
}

} // namespace
} // namespace tolv::studio::test
