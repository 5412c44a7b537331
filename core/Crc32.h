#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tolv::studio
{

/** The standard CRC-32 (reflected polynomial 0xEDB88320, initial register and final XOR
    0xFFFFFFFF): the checksum of zlib, gzip and PNG. It protects segment audio and manifests. */
class Crc32
{
public:
    /** Feeds bytes into the running register. */
    void update (std::span<const std::byte> bytes) noexcept;

    /** Feeds bytes into the running register and copies them to the destination (which must
        hold as many and not overlap them) in the same pass. */
    void updateCopying (std::span<const std::byte> bytes, std::byte* destination) noexcept;

    /** The CRC-32 of every byte fed so far. */
    std::uint32_t value() const noexcept { return state ^ 0xFFFFFFFFu; }

    /** The CRC-32 of one buffer (0 for an empty one). */
    static std::uint32_t calculate (std::span<const std::byte> bytes) noexcept;

private:
    std::uint32_t state = 0xFFFFFFFFu;
};

} // namespace tolv::studio
