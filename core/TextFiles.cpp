#include "TextFiles.h"

#include <fstream>

namespace tolv::studio
{

void replaceFileWithText (const std::filesystem::path& path, std::string_view text, std::string_view temporarySuffix)
{
    auto temporary = path;
    temporary += std::string (temporarySuffix);

    {
        std::ofstream out;
        out.exceptions (std::ios::failbit | std::ios::badbit);
        out.open (temporary, std::ios::binary | std::ios::trunc);
        out.write (text.data(), static_cast<std::streamsize> (text.size()));
        out.flush();
        out.close();
    }

    std::filesystem::rename (temporary, path);
}

std::string readFirstToken (const std::filesystem::path& path)
{
    std::ifstream in (path, std::ios::binary);
    std::string token;
    in >> token;
    return token;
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
