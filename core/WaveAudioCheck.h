#pragma once

#include <filesystem>

namespace tolv::studio
{

/** Whether the file is a WAV that a player can read audio from: "RIFF" (or "RF64" / "BW64" with
    its "ds64" sizes) and "WAVE", a "fmt " chunk of integer PCM (8, 16, 24 or 32 bits) or float
    (32 or 64 bits) samples, plain or in the extensible form, with at least one channel, a
    positive rate and a block size that matches them, and a "data" chunk that lies wholly inside
    the file and holds at least one whole frame. A file cut short (its header declaring more
    sample bytes than follow) or without frames fails. Reads the chunk headers only; never throws. */
bool holdsWaveAudio (const std::filesystem::path& file) noexcept;

} // namespace tolv::studio
