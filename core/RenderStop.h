#pragma once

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
    it there: a long song's render takes seconds, and whoever waits for the thread that runs it
    must not wait for that. An empty one never ends a render. */
class RenderStop
{
public:
    RenderStop() = default;
    explicit RenderStop (std::function<bool()> shouldStop) : asked (std::move (shouldStop)) {}

    /** Throws RenderStopped when the render is to end here. */
    void check() const
    {
        if (asked && asked())
            throw RenderStopped();
    }

private:
    std::function<bool()> asked;
};

} // namespace tolv::studio
