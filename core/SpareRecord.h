#pragma once

#include "FileSync.h"
#include "MixLayout.h"

#include <filesystem>
#include <optional>

namespace tolv::studio
{

/** What the spare file beside a mix holds, as the updater that wrote it recorded: the render of
    a plan, laid out (its joins included, since the segment audio that decided them may be gone
    later), and the stamp the spare had once it was written. A spare whose file no longer shows
    that stamp holds something else. */
struct SpareRecord
{
    LaidOutPlan held;
    FileStamp stamp;
};

/** The record kept beside a mix file's spare: hidden, and named so that no take, version,
    manifest or temporary file is taken for it ("Mix/.Latest Full Mix.wav.spare-render"). */
std::filesystem::path spareRecordPath (const std::filesystem::path& mixFile);

/** Writes the record in place of the one before; it is on disk when this returns. Throws what
    writing a small file throws. */
void saveSpareRecord (const std::filesystem::path& file, const SpareRecord& record);

/** The record, or none when it is missing, unreadable, malformed or describes a plan that
    cannot be laid out. */
std::optional<SpareRecord> loadSpareRecord (const std::filesystem::path& file) noexcept;

} // namespace tolv::studio
