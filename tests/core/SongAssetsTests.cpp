/*
 * Tests the song-asset helpers: choosing the file to use from each asset folder, rewriting
 * READMEs, moving mixes from the old layout, the audio marker with abandoning and removing empty
 * songs, importing a master WAV, and several writers on one song. Each fixture test starts from a
 * song folder that resolveSongDirectory makes in a fresh temporary library. Master imports are
 * checked through importError, which turns importMaster's refusal into its message text. Tables of
 * cases go through parameterized suites, each row naming its files and the result expected.
 */
#include "SongAssets.h"
#include "SongFolders.h"
#include "TemporaryFolder.h"
#include "WaveAudioCheck.h"
#include "WaveBytes.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <thread>

namespace tolv::studio::test
{
namespace
{

namespace fs = std::filesystem;

// A fixed song id; resolving it again with the same name and suffix must return the same folder,
// which the abandoning test relies on.
constexpr std::array<std::uint8_t, 16> kId { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };

class SongAssetsTest : public ::testing::Test
{
protected:
    TemporaryFolder library;
    // Default member initializers run in declaration order, so library must stay declared above
    // song for its path to exist when the song folder is resolved.
    fs::path song = resolveSongDirectory (library.path(), kId, "Song", "240517");

    // Imports into the fixture's song; the static overload takes any folder, for songs that have
    // vanished.
    std::string importError (const fs::path& source) { return importError (source, song); }

    // Returns the runtime_error message importMaster throws, or an empty string when it succeeds;
    // any other exception type escapes and fails the test.
    static std::string importError (const fs::path& source, const fs::path& into)
    {
        try
        {
            importMaster (into, source);
        }
        catch (const std::runtime_error& error)
        {
            return error.what();
        }
        return {};
    }
};

// One chooser row: the asset folder, the files written into it, and the name expected back, where
// an empty name means no file is chosen.
struct ChooserCase
{
    std::string folder;
    std::vector<std::string> files;
    std::string expected;
};

class SongAssetChooser : public SongAssetsTest, public ::testing::WithParamInterface<ChooserCase>
{
};

TEST_P (SongAssetChooser, PicksTheAlphabeticallyFirstSupportedFile)
{
    const auto& c = GetParam();
    for (const auto& file : c.files)
        writeFile (song / c.folder / file, "x");
    // A folder whose name sorts before every file and ends in .wav; no row expects it, so a
    // chooser must never pick a folder.
    fs::create_directories (song / c.folder / "000 folder.wav");

    // Anything other than Master, Edit or Mix, here only Artwork, goes to newestArtwork.
    const auto chosen = c.folder == "Master" ? newestMaster (song)
                      : c.folder == "Edit"   ? newestEdit (song)
                      : c.folder == "Mix"    ? newestMix (song)
                                             : newestArtwork (song);

    // An empty expected name stands for a default-constructed path, which is what a chooser
    // returns when nothing qualifies.
    EXPECT_EQ (chosen, c.expected.empty() ? fs::path() : song / c.folder / c.expected);
}

INSTANTIATE_TEST_SUITE_P (
    Table,
    SongAssetChooser,
    ::testing::Values (ChooserCase { "Master", { "Take.WAV", "01-final.Wave" }, "01-final.Wave" },
                       ChooserCase { "Master", { "master.wav.partial", "master.aif", "README.txt" }, "" },
                       ChooserCase { "Mix", {}, "" },
                       ChooserCase { "Mix", { "Latest Full Mix.wav", "zz.wav" }, "Latest Full Mix.wav" },
                       ChooserCase { "Mix", { "Latest Full Mix.wav", "Final.wav" }, "Final.wav" },
                       ChooserCase { "Edit", { "Latest Edits.wav", "01-edit.wav" }, "01-edit.wav" },
                       ChooserCase { "Artwork", { "b.PNG", "c.webp", "a.gif", "README.txt" }, "b.PNG" },
                       ChooserCase { "Artwork", { "cover.JPEG", "d.jpg" }, "cover.JPEG" }));

TEST_F (SongAssetsTest, TakePathsLieInTheAssetFolders)
{
    EXPECT_EQ (latestFullMixPath (song), song / "Mix" / "Latest Full Mix.wav");
    EXPECT_EQ (latestEditsPath (song), song / "Edit" / "Latest Edits.wav");
}

TEST_F (SongAssetsTest, ReadmeIsRewrittenWhenDeletedOrEmptyAndKeptWhenEdited)
{
    // An empty README is what a power cut leaves of one written without a sync.
    fs::remove (song / "Mix" / "README.txt");
    writeFile (song / "Master" / "README.txt", "");
    writeFile (song / "Edit" / "README.txt", "mine");

    ensureSongAssetDirectories (song);

    // The rewritten READMEs must have these exact sizes, and Mix and Master differ, so each folder
    // gets its own text; the edited Edit README is left as the user wrote it.
    EXPECT_EQ (fs::file_size (song / "Mix" / "README.txt"), 525u);
    EXPECT_EQ (fs::file_size (song / "Master" / "README.txt"), 527u);
    EXPECT_EQ (readFile (song / "Edit" / "README.txt"), "mine");
}

// The old-layout Full Mix at the song root moves into Mix because nothing is there, while the old
// Latest Edits stays at the root because Edit already holds one: neither copy is overwritten or
// lost.
TEST_F (SongAssetsTest, OldLayoutMixesMoveUnlessTheNewPlaceIsTaken)
{
    writeFile (song / "Latest Full Mix.wav", "old full");
    writeFile (song / "Latest Edits.wav", "old edits");
    writeFile (latestEditsPath (song), "new edits");

    ensureSongAssetDirectories (song);

    EXPECT_EQ (readFile (latestFullMixPath (song)), "old full");
    EXPECT_FALSE (fs::exists (song / "Latest Full Mix.wav"));
    EXPECT_EQ (readFile (latestEditsPath (song)), "new edits");
    EXPECT_EQ (readFile (song / "Latest Edits.wav"), "old edits");
}

TEST_F (SongAssetsTest, AudioMarkerAndAbandoning)
{
    EXPECT_FALSE (songHasAudio (song));

    abandonSongIfNoAudio (song);
    // Abandoning a song without audio only writes a marker holding "1\n" and hides the song from
    // listSongs; the folder itself is kept.
    EXPECT_EQ (readFile (song / ".tolv-provisional-abandoned"), "1\n");
    EXPECT_TRUE (listSongs (library.path()).empty());

    // Meeting the song again brings it back.
    EXPECT_EQ (resolveSongDirectory (library.path(), kId, "Song", "240517"), song);
    EXPECT_EQ (listSongs (library.path()).size(), 1u);

    // With the audio marker written, abandoning adds no marker and deleteSongIfNoAudio returns
    // false and keeps the folder.
    markSongHasAudio (song);
    EXPECT_EQ (readFile (song / ".tolv-audio-captured"), "1\n");
    EXPECT_TRUE (songHasAudio (song));
    abandonSongIfNoAudio (song);
    EXPECT_FALSE (fs::exists (song / ".tolv-provisional-abandoned"));
    EXPECT_FALSE (deleteSongIfNoAudio (song));
    EXPECT_TRUE (fs::exists (song));
}

TEST_F (SongAssetsTest, AnyTakeFileCountsAsAudio)
{
    // Any WAV in an asset folder counts, not only the fixed take names.
    writeFile (song / "Mix" / "take.wav", "x");
    EXPECT_TRUE (songHasAudio (song));
}

// One removal row: an extra file relative to the song, empty for none, and whether
// deleteSongIfNoAudio should then remove the song.
struct EmptySongCase
{
    std::string file;
    bool removed;
};

class EmptySongRemoval : public SongAssetsTest, public ::testing::WithParamInterface<EmptySongCase>
{
};

TEST_P (EmptySongRemoval, RemovesOnlySongsWithoutUserFiles)
{
    // Every row has a segment and a manifest, so these alone never keep a song from removal.
    writeFile (song / "segments" / "0123.wav", "segment");
    writeFile (song / "revision-1.manifest", "manifest");
    if (! GetParam().file.empty())
        writeFile (song / GetParam().file, "x");

    EXPECT_EQ (deleteSongIfNoAudio (song), GetParam().removed);
    EXPECT_EQ (fs::exists (song), ! GetParam().removed);
}

// Hidden state files and .tmp or .partial leftovers do not count as the user's; any other file,
// whether at the song root, nested in an asset folder or in a folder the studio does not make,
// keeps the song.
INSTANTIATE_TEST_SUITE_P (Table,
                          EmptySongRemoval,
                          ::testing::Values (EmptySongCase { "", true },
                                             EmptySongCase { ".tolv-timing", true },
                                             EmptySongCase { ".tolv-capture-ordinal.tmp", true },
                                             EmptySongCase { "segments/0123.wav.partial", true },
                                             EmptySongCase { "Artwork/cover.png", false },
                                             EmptySongCase { "Master/notes.txt", false },
                                             EmptySongCase { "Master/stems/vocal.wav", false },
                                             EmptySongCase { "Mix/sub/take.wav", false },
                                             EmptySongCase { "notes.txt", false },
                                             EmptySongCase { "Stems/vocal.wav", false },
                                             EmptySongCase { "segments/takes/a.wav", false },
                                             EmptySongCase { "Edit/take.wav", false }));

TEST_F (SongAssetsTest, EmptySongRemovalLeavesSongsWithUnreadableAssetFolders)
{
    // An asset folder that cannot be read makes removal refuse rather than guess; a song path that
    // does not exist also returns false.
    fs::remove_all (song / "Edit");
    EXPECT_FALSE (deleteSongIfNoAudio (song));
    EXPECT_TRUE (fs::exists (song));
    EXPECT_FALSE (deleteSongIfNoAudio (library.path() / "absent"));
}

TEST_F (SongAssetsTest, ImportRefusesMissingAndNonWavSources)
{
    writeFile (library.path() / "take.aif", "x");
    // A folder named like a WAV gets the same message as a missing file, while an existing file
    // with another extension gets its own message.
    fs::create_directories (library.path() / "folder.wav");

    EXPECT_EQ (importError (library.path() / "absent.wav"), "The selected master file does not exist");
    EXPECT_EQ (importError (library.path() / "folder.wav"), "The selected master file does not exist");
    EXPECT_EQ (importError (library.path() / "take.aif"), "The selected master must be a WAV file");
    // Neither refusal marks the song as having audio.
    EXPECT_FALSE (songHasAudio (song));
}

TEST_F (SongAssetsTest, ImportReplacesThePreviousMaster)
{
    const auto first = waveBytes ({});
    // The second source is 24-bit so its bytes differ from the first and the replacement is
    // visible; the first source's .WAVE extension shows the check ignores case.
    const auto second = waveBytes ({ .bitsPerSample = 24 });
    writeFile (library.path() / "first.WAVE", first);
    writeFile (library.path() / "second.wav", second);

    const auto target = importMaster (song, library.path() / "first.WAVE");
    EXPECT_EQ (target, song / "Master" / "00-TOLV Master.wav");
    EXPECT_EQ (readFile (target), first);
    EXPECT_TRUE (fs::is_regular_file (song / ".tolv-audio-captured"));

    EXPECT_EQ (importMaster (song, library.path() / "second.wav"), target);
    EXPECT_EQ (readFile (target), second);
    // No .partial file is left beside the target once an import succeeds.
    EXPECT_FALSE (fs::exists (target.string() + ".partial"));
    EXPECT_EQ (newestMaster (song), target);

    // Importing the imported master itself changes nothing.
    fs::remove (song / ".tolv-audio-captured");
    EXPECT_EQ (importMaster (song, target), target);
    EXPECT_EQ (readFile (target), second);
    EXPECT_FALSE (fs::exists (song / ".tolv-audio-captured"));
}

TEST_F (SongAssetsTest, FailedCopyKeepsTheOldMaster)
{
    const auto old = waveBytes ({});
    writeFile (library.path() / "old.wav", old);
    writeFile (library.path() / "new.wav", waveBytes ({ .frames = 960 }));
    const auto target = importMaster (song, library.path() / "old.wav");

    {
        // While this limit is in scope the copy must fail with the copy message; after it, the old
        // master is unchanged and Master holds nothing new.
        const FileSizeLimit limit (1024);
        EXPECT_EQ (importError (library.path() / "new.wav"), "Could not copy the selected master");
    }
    EXPECT_EQ (readFile (target), old);
    EXPECT_EQ (namesIn (target.parent_path()), std::vector<std::string> ({ "00-TOLV Master.wav", "README.txt" }));
}

TEST_F (SongAssetsTest, FailedFinalRenameRemovesTheCopy)
{
    writeFile (library.path() / "new.wav", waveBytes ({}));
    const auto target = song / "Master" / "00-TOLV Master.wav";
    // A folder with a file in it sits at the target path, so the final rename fails; the copy is
    // removed, and the listed "00-TOLV Master.wav" is that blocking folder, its file untouched.
    writeFile (target / "blocker", "x");

    EXPECT_EQ (importError (library.path() / "new.wav"), "Could not finish importing the selected master");
    EXPECT_EQ (namesIn (target.parent_path()), std::vector<std::string> ({ "00-TOLV Master.wav", "README.txt" }));
    EXPECT_EQ (readFile (target / "blocker"), "x");
}

// What may replace a good master: only a WAV whose samples are all there and hold a frame.
struct MasterSourceCase
{
    // Case name, used as the test's suffix by the name generator in the table.
    const char* name;
    std::string bytes;
    // Whether holdsWaveAudio and importMaster both accept the bytes.
    bool accepted;
};

class MasterSource : public SongAssetsTest, public ::testing::WithParamInterface<MasterSourceCase>
{
};

TEST_P (MasterSource, ReplacesTheMasterOnlyWhenItIsAReadableWavWithAudio)
{
    // A good 32-bit float master is imported first so that every refusal can be seen to leave it
    // in place.
    const auto good = waveBytes ({ .formatTag = 3, .bitsPerSample = 32, .frames = 4800 });
    writeFile (library.path() / "good.wav", good);
    const auto target = importMaster (song, library.path() / "good.wav");
    const auto source = library.path() / "chosen.wav";
    writeFile (source, GetParam().bytes);

    // holdsWaveAudio must agree with the import's own decision in every row.
    EXPECT_EQ (holdsWaveAudio (source), GetParam().accepted);
    if (GetParam().accepted)
    {
        EXPECT_EQ (importError (source), "");
        EXPECT_EQ (readFile (target), GetParam().bytes);
    }
    else
    {
        EXPECT_EQ (importError (source), "The selected master is not a readable WAV file");
        EXPECT_EQ (readFile (target), good) << "the good master stays";
        EXPECT_FALSE (fs::exists (target.string() + ".partial"));

        // Refused before anything is made for it, as a new song's flow asks first.
        try
        {
            // checkMasterSource must refuse with the same message without being given a song, so a
            // caller can check before making one.
            checkMasterSource (source);
            ADD_FAILURE() << "no refusal";
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_STREQ (error.what(), "The selected master is not a readable WAV file");
        }
    }
}

std::string randomBytes (std::size_t count)
{
    // A fixed seed gives the same bytes on every run, so this case cannot pass or fail by chance.
    std::mt19937 generator (20240517);
    std::string bytes (count, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char> (generator() & 0xffu);
    return bytes;
}

std::string firstBytes (const std::string& bytes, std::size_t count) { return bytes.substr (0, count); }

/** A WAV of twelve seconds, the master a user had. */
const std::string twelveSeconds = waveBytes ({ .sampleRate = 8000, .frames = 96000 });

std::string withByteAt (std::string bytes, std::size_t offset, char value)
{
    // at() throws std::out_of_range rather than writing past the end if an offset exceeds the
    // built file.
    bytes.at (offset) = value;
    return bytes;
}

// Refused: noise, empty or truncated files, zero frames or channels, compressed or 64-bit float
// samples, a BW64 container, a zero RIFF size and data before the format; accepted: all-ones
// streamed sizes, RF64 float, extensible PCM and 32-bit float, and odd 8-bit data with no pad byte
// or a chunk after it.
INSTANTIATE_TEST_SUITE_P (
    Files, MasterSource,
    ::testing::Values (
        MasterSourceCase { "RandomBytes", randomBytes (200 * 1024), false },
        MasterSourceCase { "Empty", "", false },
        MasterSourceCase { "HeaderCutShort", firstBytes (twelveSeconds, 30), false },
        MasterSourceCase { "HeaderWithoutFrames", waveBytes ({ .frames = 0 }), false },
        MasterSourceCase { "SamplesCutShort", firstBytes (twelveSeconds, 1000), false },
        MasterSourceCase { "LastByteMissing", firstBytes (twelveSeconds, twelveSeconds.size() - 1), false },
        MasterSourceCase { "LessThanAFrame", withByteAt (waveBytes ({ .frames = 0 }), 40, 2) + "\x01\x02", false },
        MasterSourceCase { "NoFormatChunk", withByteAt (twelveSeconds, 12, 'x'), false },
        MasterSourceCase { "NotWave", withByteAt (twelveSeconds, 8, 'A'), false },
        MasterSourceCase { "NoChannels", waveBytes ({ .channels = 0 }), false },
        MasterSourceCase { "CompressedSamples", waveBytes ({ .formatTag = 2, .bitsPerSample = 4 }), false },
        MasterSourceCase { "TwelveSecondsPcm16", twelveSeconds, true },
        MasterSourceCase { "OneFrame", waveBytes ({ .frames = 1 }), true },
        MasterSourceCase { "Pcm24Mono", waveBytes ({ .channels = 1, .bitsPerSample = 24 }), true },
        MasterSourceCase { "Float32", waveBytes ({ .formatTag = 3, .bitsPerSample = 32 }), true },
        MasterSourceCase { "Float64", waveBytes ({ .formatTag = 3, .bitsPerSample = 64 }), false },
        MasterSourceCase { "ExtensibleFloat64", waveBytes ({ .formatTag = 3, .bitsPerSample = 64, .extensible = true }), false },
        MasterSourceCase { "ExtensibleFloat32", waveBytes ({ .formatTag = 3, .bitsPerSample = 32, .extensible = true }), true },
        MasterSourceCase { "Bw64", waveBytes ({ .container = "BW64" }), false },
        MasterSourceCase { "RiffSizeZero", waveBytes ({ .riffSizeField = 0 }), false },
        MasterSourceCase { "DataBeforeFormat", waveBytes ({ .dataBeforeFormat = true }), false },
        MasterSourceCase { "StreamedSizesUnknown", waveBytes ({ .riffSizeField = 0xffffffffu, .dataSizeField = 0xffffffffu }), true },
        MasterSourceCase { "ExtensiblePcm24", waveBytes ({ .bitsPerSample = 24, .extensible = true }), true },
        MasterSourceCase { "Rf64Float", waveBytes ({ .container = "RF64", .formatTag = 3, .bitsPerSample = 32 }), true },
        MasterSourceCase { "Rf64CutShort", firstBytes (waveBytes ({ .container = "RF64", .frames = 4800 }), 4000), false },
        MasterSourceCase { "OddSamplesWithoutPadByte", waveBytes ({ .channels = 1, .bitsPerSample = 8, .frames = 3 }), true },
        MasterSourceCase { "ChunkAfterTheSamples", waveBytes ({ .channels = 1, .bitsPerSample = 8, .frames = 3, .listAfterData = true }), true }),
    [] (const auto& param) { return std::string (param.param.name); });

// A song renamed or removed after a caller found it (a chooser left open, a sync pass) is never
// made again under its old name, where no listing or sync would see it.
TEST_F (SongAssetsTest, AVanishedSongIsNeitherRecreatedNorGivenAMaster)
{
    // Two folders that are no longer the song: the old path after a rename, and an empty folder
    // with no song id in it.
    writeFile (library.path() / "master.wav", waveBytes ({}));
    const auto renamed = library.path() / "Renamed (240517)";
    fs::rename (song, renamed);
    const auto emptied = library.path() / "Emptied (240517)";
    fs::create_directories (emptied);

    for (const auto& gone : { song, emptied })
    {
        // Both the import and ensureSongAssetDirectories must refuse with the same
        // unavailable-song message.
        EXPECT_EQ (importError (library.path() / "master.wav", gone), "The selected DRAVLIN song is unavailable") << gone;
        try
        {
            ensureSongAssetDirectories (gone);
            ADD_FAILURE() << "no error for " << gone;
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_STREQ (error.what(), "The selected DRAVLIN song is unavailable");
        }
    }
    // After the refusals, the old path was not made again, the empty folder stays empty and the
    // renamed song got no master.
    EXPECT_FALSE (fs::exists (song));
    EXPECT_TRUE (fs::is_empty (emptied));
    EXPECT_FALSE (fs::exists (renamed / "Master" / "00-TOLV Master.wav"));
}

TEST (SongAssetsConcurrency, WritersOfTheSameSongDoNotFailEachOther)
{
    TemporaryFolder library;
    for (int round = 0; round < 20; ++round)
    {
        // A fresh song folder each round, so every round races on folder creation, README writing
        // and the marker from scratch.
        const auto song = library.path() / ("Song " + std::to_string (round));
        writeFile (song / ".tolv-song-id", "0123456789abcdef0123456789abcdef\n");

        std::vector<std::thread> writers;
        // One slot per thread, each written only by its own thread, so no two threads write the
        // same int.
        std::vector<int> failures (4, 0);
        for (std::size_t w = 0; w < failures.size(); ++w)
            writers.emplace_back ([&, w] {
                try
                {
                    ensureSongAssetDirectories (song);
                    markSongHasAudio (song);
                }
                catch (const std::exception&)
                {
                    failures[w] = 1;
                }
            });
        for (auto& writer : writers)
            writer.join();

        EXPECT_EQ (failures, std::vector<int> (4, 0));
        // The README must have its full size after four threads wrote it at once, so no writer may
        // leave it truncated or doubled.
        EXPECT_EQ (fs::file_size (song / "Artwork" / "README.txt"), 440u);
        EXPECT_EQ (readFile (song / ".tolv-audio-captured"), "1\n");
    }
}

} // namespace
} // namespace tolv::studio::test
