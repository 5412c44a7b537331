#pragma once

#include "HostedPlugin.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace tolv::tools
{

/**
    A scripted song for a hosted plug-in: the host's settings and the transport steps a user
    would take in a DAW. One step per line; "#" starts a comment; bars count from 1:

        rate 48000          sample rate (before the first step)
        block 64            host block size (before the first step)
        tempo 120           beats per minute from here on
        meter 3 4           time signature from here on
        record on|off       the host's recording flag for the following passes
        ppqgrid 1920        report quarter-note positions rounded to 1/1920 of a beat (0: exact)
        barstart ahead      how the host reports the current bar's start: exact, ahead (a whole
                            bar ahead), fourquarters (bar number times 4) or absent
        locate 5            move the stopped transport to the start of bar 5
        play 8              play 8 bars from the current position
        stop 0.5            stay stopped for 0.5 s
        loop 3 5 2          loop bars 3 and 4 (up to the start of bar 5) twice, then stop there

    The play head reports the sample position, the quarter-note position, the start of the
    current bar, tempo and meter; exactly, as a precise host would, unless ppqgrid or barstart
    ask for a host's habits. Passes always record the exact position.
*/
struct SongScript
{
    enum class Action
    {
        tempo,
        meter,
        record,
        ppqGrid,
        barStart,
        locate,
        play,
        stop,
        loop
    };

    struct Step
    {
        Action action;
        double first = 0.0;
        double second = 0.0;
        double third = 0.0;
    };

    /** Reads a script; throws std::invalid_argument naming the line of the first bad step. */
    static SongScript parse (const juce::String& text);

    double sampleRate = 48000.0;
    int blockSize = 64;
    std::vector<Step> steps;
};

/** The audio of one play step or one pass round a loop: where it started on the host's
    timeline and what was played, interleaved stereo. Play steps that follow one another
    without a stop or a locate continue each other on the timeline, as one run of the host. */
struct PlayedPass
{
    std::int64_t startSample = 0;
    double startPpq = 0.0;
    std::vector<float> samples;
};

/** What playing a script did. */
struct SongPerformance
{
    std::vector<PlayedPass> passes;
    std::int64_t blocks = 0;
    std::int64_t blocksNotPassedThrough = 0; ///< blocks whose output differed from their input
};

/** Plays a script through a prepared hosted plug-in, loaded for the script's rate and block
    size, feeding it seeded noise. afterEachBlock,
    when given, runs after every block, for example to drain what the plug-in published. */
SongPerformance playSong (HostedPlugin& plugin, const SongScript& script, std::uint32_t noiseSeed,
                          const std::function<void()>& afterEachBlock = {});

} // namespace tolv::tools
