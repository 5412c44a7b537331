#include "SongIdentityCatalog.h"

#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace tolv::studio
{
namespace
{
    // A field can hold no line or field separator: a folder moved in by hand may have one in its name.
    void appendField (std::string& line, const std::string& field)
    {
        for (const char c : field)
            line += (c == '\t' || c == '\r' || c == '\n') ? ' ' : c;
    }
} // namespace

std::string formatSongIdentityCatalog (const std::vector<SongEntry>& songs)
{
    std::string text;

    for (const auto& song : songs)
    {
        appendField (text, song.identity);
        text += '\t';
        appendField (text, song.creationDate);
        text += '\t';
        appendField (text, song.displayName);
        text += song.hasAudio ? "\t1\t" : "\t0\t";
        appendField (text, song.directory.string());
        text += '\n';
    }

    return text;
}

void writeSongIdentityCatalog (const fs::path& catalogFile, const std::vector<SongEntry>& songs)
{
    std::error_code error;
    fs::create_directories (catalogFile.parent_path(), error);

    if (error)
        return;

    auto temporary = catalogFile;
    temporary += ".tmp";
    const auto text = formatSongIdentityCatalog (songs);

    {
        std::ofstream out (temporary, std::ios::binary | std::ios::trunc);
        out.write (text.data(), static_cast<std::streamsize> (text.size()));
        out.close();

        // A short write leaves the temporary file behind; the next publication truncates it.
        if (! out)
            return;
    }

    fs::rename (temporary, catalogFile, error);

    if (error)
    {
        fs::remove (catalogFile, error);
        fs::rename (temporary, catalogFile, error);
    }
}

} // namespace tolv::studio
