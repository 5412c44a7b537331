#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tolv::studio
{

/** Tempo and meter of a song; all zero when none is known. */
struct TimingMetadata
{
    double bpm = 0.0;
    std::int32_t numerator = 0;
    std::int32_t denominator = 0;
};

/** The song's ".tolv-timing"; all zero when the file is missing or malformed. */
TimingMetadata loadTimingMetadata (const std::filesystem::path& songDirectory);

/** Replaces the song's ".tolv-timing"; throws on every failure. */
void saveTimingMetadata (const std::filesystem::path& songDirectory, const TimingMetadata& timing);

/** The song's ".tolv-capture-ordinal"; 0 when the file is missing or malformed. */
std::uint64_t loadCaptureOrdinal (const std::filesystem::path& songDirectory);

/** Replaces the song's ".tolv-capture-ordinal"; throws on every failure. */
void saveCaptureOrdinal (const std::filesystem::path& songDirectory, std::uint64_t ordinal);

/** True when the song's mixes were rendered by the current render rules. */
bool renderRulesAreCurrent (const std::filesystem::path& songDirectory);

/** Records that the song's mixes follow the current render rules; throws on every failure. */
void markRenderRulesCurrent (const std::filesystem::path& songDirectory);

/** Drops the render-rules marker before a manifest changes, so that a failure half-way
    makes the next tracker set-up render both mixes again. A marker that cannot be removed is
    passed over; a removal that cannot be made durable throws, since the marker could return
    after a power cut and vouch for mixes of an older manifest. */
void forgetRenderRules (const std::filesystem::path& songDirectory);

/** The file that records the revision with this id. */
std::filesystem::path revisionManifestPath (const std::filesystem::path& songDirectory,
                                            const std::array<std::uint8_t, 16>& revisionId);

/** The song's current revision: its most recently written revision manifest, the first
    listed among equal times. Throws the file-system error of any listing failure. */
std::optional<std::filesystem::path> newestRevisionManifest (const std::filesystem::path& songDirectory);

/** The same choice, passing over whatever cannot be read. */
std::optional<std::filesystem::path> newestRevisionManifestQuietly (const std::filesystem::path& songDirectory) noexcept;

/** Every readable revision manifest of the song, most recently written first (ties in listing order). */
std::vector<std::filesystem::path> revisionManifestsNewestFirst (const std::filesystem::path& songDirectory) noexcept;

/** Gives a revision manifest that was just started a modification time strictly later than
    every other revision's: file times are coarse, and a tie would let an older revision
    remain the song's current one. */
void makeNewestRevision (const std::filesystem::path& manifestPath);

/** N random bytes from the system's entropy source, never all zero. */
template <std::size_t N>
std::array<std::uint8_t, N> randomId()
{
    std::random_device device ("/dev/urandom");
    std::array<std::uint8_t, N> id {};

    for (;;)
    {
        bool anySet = false;
        for (auto& byte : id)
        {
            byte = static_cast<std::uint8_t> (device() & 0xFFu);
            anySet = anySet || byte != 0;
        }

        if (anySet)
            return id;
    }
}

/** Lowercase hexadecimal text of the bytes, two digits each, in array order. */
template <std::size_t N>
std::string idHex (const std::array<std::uint8_t, N>& id)
{
    constexpr const char* digits = "0123456789abcdef";
    std::string text;
    text.reserve (2 * N);

    for (const auto byte : id)
    {
        text.push_back (digits[byte >> 4]);
        text.push_back (digits[byte & 0x0Fu]);
    }

    return text;
}

} // namespace tolv::studio
