#include "Crc32.h"

#include <array>
#include <bit>
#include <cstring>

namespace tolv::studio
{
namespace
{
// Slicing by 16: table k holds the register change of a byte followed by k zero bytes, so
// sixteen bytes cost sixteen independent lookups instead of a chain of sixteen. kTable[0] is
// the classic byte-at-a-time table.
constexpr std::size_t kSlices = 16;
using CrcTables = std::array<std::array<std::uint32_t, 256>, kSlices>;

constexpr CrcTables makeTables()
{
    CrcTables tables {};

    for (std::uint32_t i = 0; i < 256; ++i)
    {
        auto entry = i;
        for (int bit = 0; bit < 8; ++bit)
            entry = (entry & 1u) != 0 ? (entry >> 1) ^ 0xEDB88320u : entry >> 1;
        tables[0][i] = entry;
    }

    for (std::size_t slice = 1; slice < kSlices; ++slice)
        for (std::size_t i = 0; i < 256; ++i)
            tables[slice][i] = (tables[slice - 1][i] >> 8) ^ tables[0][tables[slice - 1][i] & 0xFFu];

    return tables;
}

constexpr CrcTables kTable = makeTables();

std::uint32_t loadLittleEndian32 (const std::byte* bytes) noexcept
{
    std::uint32_t word = 0;
    std::memcpy (&word, bytes, sizeof word);

    if constexpr (std::endian::native == std::endian::big)
        word = __builtin_bswap32 (word);

    return word;
}

std::uint32_t updateRegister (std::uint32_t state, std::span<const std::byte> bytes) noexcept
{
    const auto* data = bytes.data();
    auto left = bytes.size();

    for (; left >= kSlices; left -= kSlices, data += kSlices)
    {
        const auto w0 = loadLittleEndian32 (data) ^ state;
        const auto w1 = loadLittleEndian32 (data + 4);
        const auto w2 = loadLittleEndian32 (data + 8);
        const auto w3 = loadLittleEndian32 (data + 12);

        state = kTable[15][w0 & 0xFFu] ^ kTable[14][(w0 >> 8) & 0xFFu]
              ^ kTable[13][(w0 >> 16) & 0xFFu] ^ kTable[12][w0 >> 24]
              ^ kTable[11][w1 & 0xFFu] ^ kTable[10][(w1 >> 8) & 0xFFu]
              ^ kTable[9][(w1 >> 16) & 0xFFu] ^ kTable[8][w1 >> 24]
              ^ kTable[7][w2 & 0xFFu] ^ kTable[6][(w2 >> 8) & 0xFFu]
              ^ kTable[5][(w2 >> 16) & 0xFFu] ^ kTable[4][w2 >> 24]
              ^ kTable[3][w3 & 0xFFu] ^ kTable[2][(w3 >> 8) & 0xFFu]
              ^ kTable[1][(w3 >> 16) & 0xFFu] ^ kTable[0][w3 >> 24];
    }

    for (; left > 0; --left, ++data)
        state = kTable[0][(state ^ std::to_integer<std::uint32_t> (*data)) & 0xFFu] ^ (state >> 8);

    return state;
}
} // namespace

void Crc32::update (std::span<const std::byte> bytes) noexcept
{
    state = updateRegister (state, bytes);
}

std::uint32_t Crc32::calculate (std::span<const std::byte> bytes) noexcept
{
    Crc32 crc;
    crc.update (bytes);
    return crc.value();
}

} // namespace tolv::studio
