#pragma once

#include "FileReleaser.h"

#include <functional>
#include <stdexcept>
#include <utility>

namespace tolv::studio
{

/** Thrown where a render ends early because it was asked to: what it was writing is removed,
    and the file it would have replaced stays as it was. */
class RenderStopped : public std::runtime_error
{
public:
    RenderStopped() : std::runtime_error ("Mix render stopped") {}
};

/** Asked between the blocks of a render, and of the proofs and copies on its way, whether to end
    it there, and before each new file of it is opened: a long song's render takes seconds, and
    whoever waits for the thread that runs it must not wait for that. An empty one never ends a
    render.

    The file a render leaves unfinished is removed by the releaser when one is given: the space
    of a file the disk is still writing takes long to give back. */
class RenderStop
{
public:
    RenderStop() = default;
    explicit RenderStop (std::function<bool()> shouldStop, FileReleaser* leftoversReleaser = nullptr)
        : asked (std::move (shouldStop)), leftovers (leftoversReleaser)
    {
    }

    /** Throws RenderStopped when the render is to end here. */
    void check() const
    {
        if (asked && asked())
            throw RenderStopped();
    }

    /** The releaser that removes what a render leaves unfinished; none when it is removed at once. */
    FileReleaser* releaser() const noexcept { return leftovers; }

private:
    std::function<bool()> asked;
    FileReleaser* leftovers = nullptr;
};

} // namespace tolv::studio
