// The master import's check against the window's own reader: a master the import takes is one the
// window opens with a length (and so draws and plays), and one it refuses is one the window could
// not play. WAVs are built byte by byte; what each should do is worked out from the format.

#include "StudioWindowFixture.h"
#include "WaveAudioCheck.h"
#include "WaveBytes.h"

#include <fstream>

namespace
{

using namespace tolv::app::test;
using tolv::studio::test::waveBytes;
using Take = StudioComponent::Take;

struct ReadabilityCase
{
    const char* name;
    std::string bytes;
    bool windowPlays;    // the window's reader opens it with at least one frame
    bool imported;       // the import's check takes it
};

class MasterReadability : public StudioWindowTest, public ::testing::WithParamInterface<ReadabilityCase>
{
};

TEST_P (MasterReadability, TheImportTakesWhatTheWindowPlays)
{
    open (false);
    const auto file = folder.path() / "chosen.wav";
    std::ofstream (file, std::ios::binary) << GetParam().bytes;

    component->refreshTakeMetadata (Take::master, file);
    const auto& master = component->takeState (Take::master);
    EXPECT_EQ (master.path == file && master.lengthSeconds > 0.0, GetParam().windowPlays) << "the window's reader";
    EXPECT_EQ (tolv::studio::holdsWaveAudio (file), GetParam().imported) << "the import's check";
}

std::string firstBytes (const std::string& bytes, std::size_t count) { return bytes.substr (0, count); }

INSTANTIATE_TEST_SUITE_P (
    Files, MasterReadability,
    ::testing::Values (
        ReadabilityCase { "Pcm16", waveBytes ({}), true, true },
        ReadabilityCase { "Pcm8Mono", waveBytes ({ .channels = 1, .bitsPerSample = 8 }), true, true },
        ReadabilityCase { "Pcm32", waveBytes ({ .bitsPerSample = 32 }), true, true },
        ReadabilityCase { "Float32", waveBytes ({ .formatTag = 3, .bitsPerSample = 32 }), true, true },
        // The reader reads no sample wider than 32 bits.
        ReadabilityCase { "Float64", waveBytes ({ .formatTag = 3, .bitsPerSample = 64 }), false, false },
        ReadabilityCase { "ExtensibleFloat64", waveBytes ({ .formatTag = 3, .bitsPerSample = 64, .extensible = true }), false, false },
        ReadabilityCase { "ExtensibleFloat32", waveBytes ({ .formatTag = 3, .bitsPerSample = 32, .extensible = true }), true, true },
        ReadabilityCase { "ExtensiblePcm24", waveBytes ({ .bitsPerSample = 24, .extensible = true }), true, true },
        // "RIFF" and "RF64" only.
        ReadabilityCase { "Bw64", waveBytes ({ .container = "BW64" }), false, false },
        ReadabilityCase { "Rf64", waveBytes ({ .container = "RF64" }), true, true },
        // Chunks count only inside the size the header declares.
        ReadabilityCase { "RiffSizeZero", waveBytes ({ .riffSizeField = 0 }), false, false },
        ReadabilityCase { "RiffSizeEndsBeforeTheFormat", waveBytes ({ .riffSizeField = 4 }), false, false },
        ReadabilityCase { "RiffSizeEndsInsideTheSamples", waveBytes ({ .riffSizeField = 40 }), true, true },
        // Samples met before their format are counted as none.
        ReadabilityCase { "DataBeforeFormat", waveBytes ({ .dataBeforeFormat = true }), false, false },
        // A streamed file whose sizes were never filled in: the samples run to the end.
        ReadabilityCase { "StreamedSizesUnknown", waveBytes ({ .riffSizeField = 0xffffffffu, .dataSizeField = 0xffffffffu }), true, true },
        ReadabilityCase { "ChunkAfterTheSamples", waveBytes ({ .channels = 1, .bitsPerSample = 8, .frames = 3, .listAfterData = true }), true, true },
        ReadabilityCase { "NoFrames", waveBytes ({ .frames = 0 }), false, false },
        // The reader opens a file cut short and plays silence for what is missing; such a file
        // (one still being copied) never replaces a master.
        ReadabilityCase { "SamplesCutShort", firstBytes (waveBytes ({ .frames = 4800 }), 4000), true, false }),
    [] (const auto& param) { return std::string (param.param.name); });

} // namespace
