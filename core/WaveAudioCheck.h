#pragma once

#include <filesystem>

namespace tolv::studio
{

/** Whether the file is a WAV that the studio's player opens, draws and plays: "RIFF" (or "RF64"
    with its "ds64" sizes first) and "WAVE"; inside the size the header declares, a "fmt " chunk of
    integer PCM (8, 16, 24 or 32 bits) or 32-bit float samples, plain or in the extensible form,
    with at least one channel, a positive rate and a block size that matches them, followed by a
    "data" chunk whose samples lie wholly inside the file and hold at least one whole frame. A data
    size of all ones (a streamed file never finished) means the samples run to the end of the file.
    A file cut short (its header declaring more sample bytes than follow) or without frames fails.
    Reads the chunk headers only; never throws. */
bool holdsWaveAudio (const std::filesystem::path& file) noexcept;

} // namespace tolv::studio
