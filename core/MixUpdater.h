#pragma once

#include "FileReleaser.h"
#include "MixLayout.h"
#include "RenderStop.h"
#include "SourceWave.h"
#include "SpareRecord.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace tolv::studio
{

/** The spare file kept beside a mix: hidden, and named so that no take, no version to sync and
    no clean-up of temporary files takes it ("Mix/.Latest Full Mix.wav.spare"). */
std::filesystem::path spareMixPath (const std::filesystem::path& mixFile);

/** Keeps mix files up to date at a cost that follows the change rather than the song.

    Beside each mix lies a spare file holding an earlier render of it. An update writes into the
    spare only the frames in which that render differs from the new one (with every slice at its
    plan position: the stretches the last two passes played, with their crossfades), waits until
    they are on disk and swaps spare and mix in one atomic rename. The mix is then the new
    render, and the spare the render it replaced, ready for the next update.

    A reader that has the mix open keeps reading the file it opened. A spare is written only
    while nothing else has it open, anywhere on the system; otherwise, as for a spare whose
    content is not known, the mix is rendered anew the usual way (the unchanged frames copied
    from the current mix) and the current mix becomes the spare. The first mix of a song gets a
    copy of itself as its spare. What a spare holds is known from the record beside it (see
    SpareRecord.h), and only while its file shows the stamp the record names.

    The updater also keeps the run's proofs of segment checksums, so a render reads a long
    song's segments only to play them. Only the capture worker uses it; it takes no lock. */
class MixUpdater
{
public:
    using RemoveFile = std::function<void (FileToRemove)>;

    /** removeFile takes a replaced or removed mix, under a temporary name of its own, so that its
        space is given back there rather than inside the call that replaced or removed it (see
        FileReleaser); without it, the mix goes at once. */
    explicit MixUpdater (RemoveFile removeFile = {});

    /** Makes mixFile the render of plan. previous is the plan whose render the mix file holds
        as the caller vouches, or an empty plan when it cannot: then nothing of the file or its
        spare is reused. beforeSwap runs once the new mix is durable in the spare while the
        current mix is still in place (only when the spare was used). Throws what a render
        throws; the mix file is then the one it was. The stop is asked first; a render rendered
        anew asks it as MixRenderer does, and a spare copied afterwards asks it between chunks (a
        copy it ends leaves no spare, the new mix in place). */
    void update (const MixPlan& previous,
                 const MixPlan& plan,
                 const std::filesystem::path& songFolder,
                 const std::filesystem::path& mixFile,
                 std::uint32_t sampleRate,
                 double crossfadeMs,
                 const std::function<void()>& beforeSwap = {},
                 const RenderStop& stop = {});

    /** Makes mixFile the render of plan the usual way, without a spare: for a mix whose every
        change is a change of all of it, where a spare would save nothing. The replaced file is
        handed over to be removed. The stop is asked as MixRenderer asks it. */
    void replace (const MixPlan& previous,
                  const MixPlan& plan,
                  const std::filesystem::path& songFolder,
                  const std::filesystem::path& mixFile,
                  std::uint32_t sampleRate,
                  double crossfadeMs,
                  const RenderStop& stop = {});

private:
    std::optional<SpareRecord> forgetSpare (const std::filesystem::path& mixFile);
    FileDescriptor openUnsharedSpare (const std::filesystem::path& spareFile, const SpareRecord& spare) const;
    bool swapIntoPlace (const std::filesystem::path& spareFile, const std::filesystem::path& mixFile);
    bool renderKeepingCurrentAsSpare (const MixPlan& previous, const MixPlan& plan, const std::filesystem::path& songFolder,
                                      const std::filesystem::path& mixFile, std::uint32_t sampleRate, double crossfadeMs,
                                      const RenderStop& stop);
    void copyMixAsSpare (const MixPlan& plan, const std::filesystem::path& songFolder, const std::filesystem::path& mixFile,
                         std::uint32_t sampleRate, double crossfadeMs, const RenderStop& stop);
    void rerenderHandingOverReplaced (const std::filesystem::path& kept, const MixPlan& previous, const MixPlan& plan,
                                      const std::filesystem::path& songFolder, const std::filesystem::path& mixFile,
                                      std::uint32_t sampleRate, double crossfadeMs, const RenderStop& stop);
    void remove (const std::filesystem::path& file);
    std::filesystem::path keepUnderTemporaryName (const std::filesystem::path& file) const;
    void handOver (const std::filesystem::path& kept) const;
    void rememberSpare (const std::filesystem::path& mixFile, LaidOutPlan held) const;

    VerifiedSegments verified;
    RemoveFile remover;
};

} // namespace tolv::studio
