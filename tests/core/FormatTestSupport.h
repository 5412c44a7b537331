#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace tolv::studio::test
{

/** Little-endian reads from a byte string, for checking file layouts byte by byte. */
inline std::uint32_t u32At (const std::string& bytes, std::size_t offset)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t> (static_cast<unsigned char> (bytes.at (offset + i))) << (8 * i);
    return value;
}

inline std::uint16_t u16At (const std::string& bytes, std::size_t offset)
{
    return static_cast<std::uint16_t> (static_cast<unsigned char> (bytes.at (offset))
                                       | (static_cast<unsigned char> (bytes.at (offset + 1)) << 8));
}

/** Runs a command line built from paths the test made itself and returns its standard output. */
inline std::string commandOutput (const std::string& command)
{
    std::unique_ptr<FILE, int (*) (FILE*)> pipe (::popen (command.c_str(), "r"), ::pclose);
    std::string output;

    if (pipe == nullptr)
        return output;

    std::array<char, 4096> buffer {};
    for (std::size_t n; (n = std::fread (buffer.data(), 1, buffer.size(), pipe.get())) > 0;)
        output.append (buffer.data(), n);

    return output;
}

} // namespace tolv::studio::test
