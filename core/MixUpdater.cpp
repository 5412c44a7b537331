#include "MixUpdater.h"

#include "FloatWaveWriter.h"
#include "FreshFile.h"
#include "MixRenderer.h"
#include "TextFiles.h"

#include <algorithm>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace tolv::studio
{

namespace fs = std::filesystem;

namespace
{

FileDescriptor openWithoutFollowing (const fs::path& file, int flags) noexcept
{
    return FileDescriptor (::open (file.c_str(), flags | O_CLOEXEC | O_NOFOLLOW));
}

/** Removes the second name a replaced mix was kept under where it is not handed over: while
    the mix still has its own name, or at once when the name cannot be handed over. */
void dropName (const fs::path& kept) noexcept
{
    std::error_code ignored;
    fs::remove (kept, ignored);
}

/** 8 MiB: a few milliseconds to copy, so a stop is heard at once. */
constexpr std::uint64_t kFramesPerCopiedChunk = std::uint64_t (1) << 20;

/** Copies a whole mix of this many frames into a new file a chunk at a time, asking the stop
    between chunks; the copy appears whole and durable, or not at all. */
void copyMix (const fs::path& mixFile, const fs::path& copyFile, std::uint64_t frames, std::uint32_t sampleRate, const RenderStop& stop)
{
    const auto mix = openWithoutFollowing (mixFile, O_RDONLY);
    if (! mix)
        throw std::runtime_error ("Unable to open " + mixFile.string());

    stop.check();
    FloatWaveWriter copy (copyFile, sampleRate, 2, stop.releaser());
    for (std::uint64_t first = 0; first < frames; first += kFramesPerCopiedChunk)
    {
        stop.check();
        copy.appendCopiedFrames (mix.get(), first, std::min (kFramesPerCopiedChunk, frames - first));
    }

    stop.check();
    copy.commit (stop);
}

} // namespace

fs::path spareMixPath (const fs::path& mixFile)
{
    return mixFile.parent_path() / ("." + mixFile.filename().string() + ".spare");
}

MixUpdater::MixUpdater (RemoveFile removeFile)
    : remover (std::move (removeFile))
{
}

void MixUpdater::update (const MixPlan& previous,
                         const MixPlan& plan,
                         const fs::path& songFolder,
                         const fs::path& mixFile,
                         std::uint32_t sampleRate,
                         double crossfadeMs,
                         const std::function<void()>& beforeSwap,
                         const RenderStop& stop)
{
    // A stop asked before the update finds everything as it was.
    stop.check();
    const auto spareFile = spareMixPath (mixFile);
    // Laid out now, while the segments that decide its joins are there.
    auto held = MixRenderer::layOutHeld (previous, songFolder, sampleRate, crossfadeMs);

    // Until this update is done, the spare holds nothing known: whatever fails on the way, it
    // is never taken for a render again. Where the caller cannot vouch for the mix, nothing on
    // disk is trusted, the spare included.
    const auto known = forgetSpare (mixFile);
    auto spare = known && held ? openUnsharedSpare (spareFile, *known) : FileDescriptor();

    if (spare)
    {
        const auto mix = MixRenderer::layOut (plan, songFolder, sampleRate, crossfadeMs);
        MixRenderer::overwrite (&known->held, mix, songFolder, spare.get(), sampleRate, &verified);
        spare.reset();

        if (beforeSwap)
            beforeSwap();
        if (swapIntoPlace (spareFile, mixFile) && held)
            rememberSpare (mixFile, std::move (*held));
        return;
    }

    const bool firstMix = ! isRegularFileQuietly (mixFile);
    const bool linked = renderKeepingCurrentAsSpare (previous, plan, songFolder, mixFile, sampleRate, crossfadeMs, stop);
    if (linked && held)
        rememberSpare (mixFile, std::move (*held));
    else if (linked || firstMix)
        copyMixAsSpare (plan, songFolder, mixFile, sampleRate, crossfadeMs, stop);
}

void MixUpdater::replace (const MixPlan& previous,
                          const MixPlan& plan,
                          const fs::path& songFolder,
                          const fs::path& mixFile,
                          std::uint32_t sampleRate,
                          double crossfadeMs,
                          const RenderStop& stop)
{
    rerenderHandingOverReplaced (keepUnderTemporaryName (mixFile), previous, plan, songFolder, mixFile, sampleRate, crossfadeMs, stop);
}

/** The record goes first, and for good: a spare that is written to must never be found beside
    a record of what it held before, not even after a power cut. A record that cannot be removed
    leaves its spare unused. */
std::optional<SpareRecord> MixUpdater::forgetSpare (const fs::path& mixFile)
{
    const auto recordFile = spareRecordPath (mixFile);
    auto record = loadSpareRecord (recordFile);

    std::error_code error;
    if (! fs::remove (recordFile, error))
        return error ? std::nullopt : record;

    syncParentFolder (recordFile);
    return record;
}

/** The spare, open for writing, when its file is still the one the record describes, is the
    user's own and nothing else has it open; an empty descriptor otherwise. */
FileDescriptor MixUpdater::openUnsharedSpare (const fs::path& spareFile, const SpareRecord& spare) const
{
    auto file = openWithoutFollowing (spareFile, O_RDWR);
    const auto stamp = file ? stampOf (file.get()) : std::nullopt;
    if (! stamp || *stamp != spare.stamp || ! isOwnRegularFile (file.get()) || ! heldOnlyBy (file.get()))
        return {};

    return file;
}

bool MixUpdater::swapIntoPlace (const fs::path& spareFile, const fs::path& mixFile)
{
    if (exchangeFiles (spareFile, mixFile))
    {
        syncParentFolder (mixFile);
        return true;
    }

    // No mix to swap with, or a file system that cannot swap: the new mix takes the place of
    // the current one, which goes.
    const auto kept = keepUnderTemporaryName (mixFile);
    try
    {
        fs::rename (spareFile, mixFile);
    }
    catch (const std::exception&)
    {
        dropName (kept);
        throw;
    }
    syncParentFolder (mixFile);
    handOver (kept);
    return false;
}

/** Renders the mix the usual way after making the current mix the spare (a second name for
    the same file): the rename that puts the new mix in place leaves the old one as the spare. */
bool MixUpdater::renderKeepingCurrentAsSpare (const MixPlan& previous, const MixPlan& plan, const fs::path& songFolder,
                                              const fs::path& mixFile, std::uint32_t sampleRate, double crossfadeMs,
                                              const RenderStop& stop)
{
    const auto spareFile = spareMixPath (mixFile);
    remove (spareFile);

    // Without hard links (or without a current mix) there is no spare; the replaced mix goes.
    const bool linked = ::link (mixFile.c_str(), spareFile.c_str()) == 0;
    rerenderHandingOverReplaced (linked ? fs::path() : keepUnderTemporaryName (mixFile), previous, plan, songFolder, mixFile,
                                 sampleRate, crossfadeMs, stop);
    return linked;
}

/** Renders the mix the usual way while the mix it replaces is kept under a second name, which
    goes to be removed once the new mix is in place, and at once when the render fails. */
void MixUpdater::rerenderHandingOverReplaced (const fs::path& kept, const MixPlan& previous, const MixPlan& plan,
                                              const fs::path& songFolder, const fs::path& mixFile, std::uint32_t sampleRate,
                                              double crossfadeMs, const RenderStop& stop)
{
    try
    {
        MixRenderer::rerender (previous, plan, songFolder, mixFile, sampleRate, crossfadeMs, &verified, stop);
    }
    catch (const std::exception&)
    {
        dropName (kept);
        throw;
    }
    handOver (kept);
}

/** When the replaced mix cannot serve as the spare (there was none, or what it holds is not
    known), the spare becomes a copy of the new mix: as many bytes as the render just wrote,
    once, so that the next update writes only what it changes. Without it the next update is
    rendered anew; a copy that fails, or that the stop ends, leaves no spare. */
void MixUpdater::copyMixAsSpare (const MixPlan& plan, const fs::path& songFolder, const fs::path& mixFile, std::uint32_t sampleRate,
                                 double crossfadeMs, const RenderStop& stop)
{
    const auto spareFile = spareMixPath (mixFile);
    remove (spareFile);
    auto mix = MixRenderer::layOutHeld (plan, songFolder, sampleRate, crossfadeMs);
    if (! mix)
        return;

    try
    {
        copyMix (mixFile, spareFile, mix->layout.frames, sampleRate, stop);
        rememberSpare (mixFile, std::move (*mix));
    }
    catch (const std::exception&)
    {
        remove (spareFile);
    }
}

/** Removes a file whose space may take long to give back, handing it over under a second name. */
void MixUpdater::remove (const fs::path& file)
{
    const auto kept = keepUnderTemporaryName (file);
    std::error_code ignored;
    fs::remove (file, ignored);
    handOver (kept);
}

/** A second name of its own for the file, which keeps it once its own name is replaced or
    removed; none without a hand-over, or where the file or hard links are missing. It ends in
    ".tmp", so that it is never taken for the ".partial" file of a render. */
fs::path MixUpdater::keepUnderTemporaryName (const fs::path& file) const
{
    if (! remover)
        return {};

    auto kept = freshTemporaryName (file, ".tmp");
    return ::link (file.c_str(), kept.c_str()) == 0 ? kept : fs::path();
}

void MixUpdater::handOver (const fs::path& kept) const
{
    if (kept.empty())
        return;

    FileToRemove removal { openOwnFolder (kept.parent_path()), kept.filename().string(), openWithoutFollowing (kept, O_RDWR) };
    if (removal.folder && removal.file)
    {
        remover (std::move (removal));
        return;
    }

    dropName (kept);
}

/** The spare is the file the mix replaced: it holds the render the caller vouched for when it
    shows that render's length and rate. Without a record (one that could not be written
    included) the spare is replaced at the next update. */
void MixUpdater::rememberSpare (const fs::path& mixFile, LaidOutPlan held) const
{
    const auto file = openWithoutFollowing (spareMixPath (mixFile), O_RDONLY);
    const auto stamp = file ? stampOf (file.get()) : std::nullopt;
    const auto rate = held.plan.slices.front().sampleRate;
    if (! stamp || stamp->links != 1 || ! holdsMixOf (file.get(), held.layout.frames, rate))
        return;

    try
    {
        saveSpareRecord (spareRecordPath (mixFile), { std::move (held), *stamp });
    }
    catch (const std::exception&)
    {
    }
}

} // namespace tolv::studio
