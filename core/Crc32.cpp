#include "Crc32.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
 #include <immintrin.h>
#endif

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

std::uint32_t updateRegisterByTables (std::uint32_t state, std::span<const std::byte> bytes) noexcept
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
#if defined(__x86_64__)
// Carry-less multiplication folds 64 bytes at a time into four 128-bit lanes, then reduces them
// to the 32-bit register (the method of Intel's "Fast CRC Computation for Generic Polynomials
// Using PCLMULQDQ Instruction", with its constants for the reflected polynomial 0xEDB88320).
// Folds one 128-bit lane forward over the distance the constants stand for, adding the next lane.
__attribute__ ((target ("pclmul,sse4.1")))
__m128i fold (__m128i lane, __m128i next, __m128i constants) noexcept
{
    const auto low = _mm_clmulepi64_si128 (lane, constants, 0x00);
    const auto high = _mm_clmulepi64_si128 (lane, constants, 0x11);
    return _mm_xor_si128 (_mm_xor_si128 (high, low), next);
}

// Takes and returns the running register; bytes.size() must be a multiple of 64, at least 64.
// With a copy target, every lane read is also stored there: one pass over the bytes does both.
__attribute__ ((target ("pclmul,sse4.1")))
std::uint32_t updateRegisterByFolding (std::uint32_t state, std::span<const std::byte> bytes, std::byte* copy) noexcept
{
    const auto* data = bytes.data();
    auto left = bytes.size();
    const auto* const first = data;
    const auto load = [&data, first, copy] (std::size_t offset)
    {
        const auto lane = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (data + offset));
        if (copy != nullptr)
            _mm_storeu_si128 (reinterpret_cast<__m128i*> (copy + (data - first) + offset), lane);
        return lane;
    };

    const auto k1k2 = _mm_set_epi64x (0x01c6e41596, 0x0154442bd4);
    const auto k3k4 = _mm_set_epi64x (0x00ccaa009e, 0x01751997d0);
    const auto k5k0 = _mm_set_epi64x (0, 0x0163cd6124);
    const auto poly = _mm_set_epi64x (0x01f7011641, 0x01db710641);
    const auto mask32 = _mm_setr_epi32 (~0, 0, ~0, 0);

    auto x1 = _mm_xor_si128 (load (0), _mm_cvtsi32_si128 (static_cast<int> (state)));
    auto x2 = load (16);
    auto x3 = load (32);
    auto x4 = load (48);
    data += 64;
    left -= 64;

    for (; left >= 64; left -= 64, data += 64)
    {
        x1 = fold (x1, load (0), k1k2);
        x2 = fold (x2, load (16), k1k2);
        x3 = fold (x3, load (32), k1k2);
        x4 = fold (x4, load (48), k1k2);
    }

    x1 = fold (x1, x2, k3k4);
    x1 = fold (x1, x3, k3k4);
    x1 = fold (x1, x4, k3k4);

    // 128 bits to 64, then to 32 by Barrett reduction.
    x2 = _mm_clmulepi64_si128 (x1, k3k4, 0x10);
    x1 = _mm_xor_si128 (_mm_srli_si128 (x1, 8), x2);

    x2 = _mm_srli_si128 (x1, 4);
    x1 = _mm_xor_si128 (_mm_clmulepi64_si128 (_mm_and_si128 (x1, mask32), k5k0, 0x00), x2);

    x2 = _mm_clmulepi64_si128 (_mm_and_si128 (x1, mask32), poly, 0x10);
    x2 = _mm_clmulepi64_si128 (_mm_and_si128 (x2, mask32), poly, 0x00);
    x1 = _mm_xor_si128 (x1, x2);

    return static_cast<std::uint32_t> (_mm_extract_epi32 (x1, 1));
}

bool canFold() noexcept
{
    static const bool supported = __builtin_cpu_supports ("pclmul") && __builtin_cpu_supports ("sse4.1");
    return supported;
}
#endif

std::uint32_t updateRegister (std::uint32_t state, std::span<const std::byte> bytes, std::byte* copy) noexcept
{
#if defined(__x86_64__)
    if (bytes.size() >= 64 && canFold())
    {
        const auto folded = bytes.size() - bytes.size() % 64;
        state = updateRegisterByFolding (state, bytes.first (folded), copy);
        bytes = bytes.subspan (folded);
        copy = copy != nullptr ? copy + folded : nullptr;
    }
#endif

    if (copy != nullptr && ! bytes.empty())
        std::memcpy (copy, bytes.data(), bytes.size());

    return updateRegisterByTables (state, bytes);
}
} // namespace

void Crc32::update (std::span<const std::byte> bytes) noexcept
{
    state = updateRegister (state, bytes, nullptr);
}

void Crc32::updateCopying (std::span<const std::byte> bytes, std::byte* destination) noexcept
{
    state = updateRegister (state, bytes, destination);
}

std::uint32_t Crc32::calculate (std::span<const std::byte> bytes) noexcept
{
    Crc32 crc;
    crc.update (bytes);
    return crc.value();
}

} // namespace tolv::studio
