#include "TextFiles.h"

#include "FileSync.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace tolv::studio
{

void replaceFileWithText (const std::filesystem::path& path, std::string_view text, std::string_view temporarySuffix,
                          Durability durability)
{
    // After a power cut the new name must hold the new text, never an empty file: the text
    // reaches the disk before the rename, and the rename before anyone is told of it.
    FreshFile file (path, temporarySuffix);
    writeAll (file.descriptor(), std::as_bytes (std::span (text)), "Could not write " + file.path().string() + ": ");
    file.replaceTarget (durability);
}

std::string readFirstToken (const std::filesystem::path& path)
{
    // A song listing reads one of these per song: plain reads cost a fraction of a file stream.
    FileDescriptor file (::open (path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string token;
    if (file.get() < 0)
        return token;

    const auto isSpace = [] (char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    char buffer[256];

    for (;;)
    {
        const auto got = ::read (file.get(), buffer, sizeof (buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return token;

        for (const auto c : std::string_view (buffer, static_cast<std::size_t> (got)))
        {
            if (! isSpace (c))
                token += c;
            else if (! token.empty())
                return token;
        }
    }
}

std::string readFirstLine (const std::filesystem::path& path)
{
    std::ifstream in (path, std::ios::binary);
    std::string line;
    std::getline (in, line);
    return line;
}

bool isRegularFileQuietly (const std::filesystem::path& path) noexcept
{
    std::error_code error;
    return std::filesystem::is_regular_file (path, error);
}

std::filesystem::path withoutTrailingSeparator (const std::filesystem::path& folder)
{
    return folder.has_filename() ? folder : folder.parent_path();
}

} // namespace tolv::studio
