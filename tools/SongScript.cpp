/*
 * Parses song scripts into steps and plays them through a hosted plug-in. parse tokenizes each
 * line and matches it against a syntax table that fixes the step's value count and, for some
 * steps, its vocabulary. checkStep then enforces the value ranges. playSong checks the plug-in
 * against the script's rate and block size, then feeds each step to a Transport. The Transport
 * keeps tempo, meter and a sample position anchored to a quarter-note position. It sets the play
 * head before each block of seeded stereo noise, gathers the audio fed in while playing as passes,
 * and counts blocks the plug-in changed.
 */
#include "SongScript.h"

#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>

namespace tolv::tools
{
namespace
{
// A word's index is the value its step stores; record treats any nonzero value as on, so "on"
// (index 1) turns recording on.
constexpr const char* switchWords[] = { "off", "on" };
// The order must match BarStartReport, because Transport casts the stored index straight to that
// enum.
constexpr const char* barStartWords[] = { "exact", "ahead", "fourquarters", "absent" };

/** A step's word, its number of values and, for a step that takes a word, the words it knows
    (the value is the word's index). */
struct StepSyntax
{
    const char* word;
    SongScript::Action action;
    int arguments;
    std::span<const char* const> words {};
};

// Only record and barstart take words; every other step reads its values as numbers.
constexpr StepSyntax stepSyntax[] = {
    { "tempo", SongScript::Action::tempo, 1 },
    { "meter", SongScript::Action::meter, 2 },
    { "record", SongScript::Action::record, 1, switchWords },
    { "ppqgrid", SongScript::Action::ppqGrid, 1 },
    { "barstart", SongScript::Action::barStart, 1, barStartWords },
    { "locate", SongScript::Action::locate, 1 },
    { "play", SongScript::Action::play, 1 },
    { "stop", SongScript::Action::stop, 1 },
    { "loop", SongScript::Action::loop, 3 },
};

// With a word list, the token's index in that list is returned. Otherwise the token may hold only
// digits, dots and minus signs before JUCE converts it, so forms like 1e3 or +5 are rejected.
double argumentValue (const juce::String& token, std::span<const char* const> words = {})
{
    if (! words.empty())
    {
        for (size_t i = 0; i < words.size(); ++i)
            if (token == words[i])
                return static_cast<double> (i);

        throw std::invalid_argument ("unknown value " + token.toStdString());
    }

    if (token.isEmpty() || ! token.containsOnly ("0123456789.-"))
        throw std::invalid_argument ("not a number: " + token.toStdString());

    return token.getDoubleValue();
}

void checkStep (const SongScript::Step& step)
{
    using Action = SongScript::Action;
    // record and barstart need no range check here, because their word lists already limited them.
    // loop needs an end bar after its start bar.
    const bool valid = (step.action == Action::tempo && step.first > 0.0)
                    || (step.action == Action::meter && step.first >= 1.0 && step.second >= 1.0)
                    || (step.action == Action::record || step.action == Action::barStart)
                    || (step.action == Action::ppqGrid && step.first >= 0.0)
                    || ((step.action == Action::locate) && step.first >= 1.0)
                    || ((step.action == Action::play || step.action == Action::stop) && step.first >= 0.0)
                    || (step.action == Action::loop && step.first >= 1.0 && step.second > step.first && step.third >= 0.0);

    if (! valid)
        throw std::invalid_argument ("value out of range");
}

SongScript::Step parseStep (const juce::StringArray& tokens)
{
    for (const auto& syntax : stepSyntax)
    {
        // tokens[0] always exists, since parse skips lines with no tokens.
        if (tokens[0] != syntax.word)
            continue;

        // A wrong value count is reported before any value is read.
        if (tokens.size() != syntax.arguments + 1)
            throw std::invalid_argument ("\"" + tokens[0].toStdString() + "\" takes " + std::to_string (syntax.arguments) + " values");

        SongScript::Step step { syntax.action };
        // Values fill first, second and third in order: "loop 3 5 2" stores 3, 5 and 2.
        double* const values[] = { &step.first, &step.second, &step.third };

        for (int i = 0; i < syntax.arguments; ++i)
            *values[i] = argumentValue (tokens[i + 1], syntax.words);

        checkStep (step);
        return step;
    }

    throw std::invalid_argument ("unknown step \"" + tokens[0].toStdString() + "\"");
}

/** The transport of the scripted host: where it stands and what it plays. */
class Transport
{
public:
    // afterBlock is held by reference, so the function must outlive the Transport; playSong's own
    // parameter does. The seed fixes the noise, so the same script and seed feed identical
    // samples.
    Transport (HostedPlugin& pluginToDrive, const SongScript& script, std::uint32_t seed, const std::function<void()>& afterBlock)
        : plugin (pluginToDrive), afterEachBlock (afterBlock), rate (script.sampleRate), blockSize (script.blockSize),
          noise (static_cast<juce::int64> (seed))
    {
    }

    void apply (const SongScript::Step& step)
    {
        switch (step.action)
        {
            case SongScript::Action::tempo:  setTempo (step.first); break;
            // A meter change does not re-anchor anything. It changes only barLength for the
            // locate, play and loop steps that follow.
            case SongScript::Action::meter:  numerator = static_cast<int> (step.first); denominator = static_cast<int> (step.second); break;
            case SongScript::Action::record: recording = step.first != 0.0; break;
            case SongScript::Action::ppqGrid: ppqGrid = step.first; break;
            case SongScript::Action::barStart: barStartReport = static_cast<BarStartReport> (step.first); break;
            // Bars count from 1, so "locate 5" in 4/4 goes to quarter 16.
            case SongScript::Action::locate: locate ((step.first - 1.0) * barLength()); break;
            // "play 8" in 3/4 plays 8 × 3 = 24 quarters from the current position.
            case SongScript::Action::play:   playFor (step.first * barLength()); break;
            case SongScript::Action::stop:   stopFor (step.first); break;
            case SongScript::Action::loop:   loop (step.first, step.second, static_cast<int> (step.third)); break;
        }
    }

    SongPerformance performance;

private:
    // Quarters per bar: 3/4 gives 3, 6/8 gives 3, 7/8 gives 3.5.
    double barLength() const { return numerator * 4.0 / denominator; }
    // At 48000 Hz and 120 bpm a quarter lasts 24000 samples.
    double samplesPerQuarter() const { return rate * 60.0 / bpm; }
    double ppqAt (std::int64_t sample) const { return anchorPpq + static_cast<double> (sample - anchorSample) / samplesPerQuarter(); }
    std::int64_t sampleAt (double ppq) const { return anchorSample + std::llround ((ppq - anchorPpq) * samplesPerQuarter()); }

    void setTempo (double newBpm)
    {
        // Re-anchoring at the current position keeps quarter-note time continuous. At sample 96000
        // and 120 bpm (quarter 4), a change to 60 bpm keeps quarter 4 there, and later quarters
        // last 48000 samples at 48 kHz.
        anchorPpq = ppqAt (position);
        anchorSample = position;
        bpm = newBpm;
    }

    void locate (double ppq) { position = sampleAt (ppq); }

    void playFor (double quarters)
    {
        startPass();
        // The end is rounded to a whole sample once, so a following play step continues exactly
        // where this one stopped.
        playUntil (sampleAt (ppqAt (position) + quarters), std::nullopt);
    }

    void loop (double startBar, double endBar, int passes)
    {
        // "loop 3 5" in 4/4 spans quarters 8 to 16.
        const juce::AudioPlayHead::LoopPoints points { (startBar - 1.0) * barLength(), (endBar - 1.0) * barLength() };

        // Each pass jumps back to the loop start and opens a new PlayedPass. With 0 passes nothing
        // plays, but the transport still moves to the loop end.
        for (int pass = 0; pass < passes; ++pass)
        {
            locate (points.ppqStart);
            startPass();
            playUntil (sampleAt (points.ppqEnd), points);
        }

        locate (points.ppqEnd);
    }

    void stopFor (double seconds)
    {
        // Stopped time neither advances the position nor records a pass. The last block may be
        // short: 0.01 s at 48 kHz with 64-frame blocks gives 7 blocks of 64 and one of 32.
        for (auto remaining = std::llround (seconds * rate); remaining > 0; remaining -= blockSize)
        {
            juce::AudioPlayHead::PositionInfo info = positionInfo();
            info.setIsPlaying (false);
            runBlock (static_cast<int> (std::min<long long> (remaining, blockSize)), info, nullptr);
        }
    }

    void startPass()
    {
        // A pass's start is the exact position, never the gridded one the play head may report.
        performance.passes.push_back ({ position, ppqAt (position), {} });
    }

    void playUntil (std::int64_t end, std::optional<juce::AudioPlayHead::LoopPoints> loopPoints)
    {
        // The last block is cut short so the pass ends exactly on end. When the position is
        // already at or past end, the pass stays empty.
        while (position < end)
        {
            auto info = positionInfo();
            info.setIsPlaying (true);
            info.setIsRecording (recording);
            info.setIsLooping (loopPoints.has_value());

            if (loopPoints.has_value())
                info.setLoopPoints (*loopPoints);

            const auto frames = static_cast<int> (std::min<std::int64_t> (end - position, blockSize));
            runBlock (frames, info, &performance.passes.back());
            position += frames;
        }
    }

    /** A quarter-note position as the host reports it: exact, or rounded to its grid. */
    double reported (double ppq) const { return ppqGrid > 0.0 ? std::round (ppq * ppqGrid) / ppqGrid : ppq; }

    juce::AudioPlayHead::PositionInfo positionInfo() const
    {
        const auto ppq = ppqAt (position);
        // barIndex counts bars from 0. The small epsilon keeps a position that lands on a bar line
        // only up to rounding, such as 7.9999999999 quarters in 4/4, from falling into the
        // previous bar.
        const auto barIndex = std::floor (ppq / barLength() + 1.0e-9);
        juce::AudioPlayHead::PositionInfo info;
        info.setTimeInSamples (position);
        info.setTimeInSeconds (static_cast<double> (position) / rate);
        // With ppqgrid 4, quarter 1.3 is reported as 1.25.
        info.setPpqPosition (reported (ppq));

        switch (barStartReport)
        {
            // In 3/4 at quarter 4 (barIndex 1), exact reports 3, ahead reports 6, and fourquarters
            // reports 8, ignoring both the meter and the grid.
            case BarStartReport::exact:        info.setPpqPositionOfLastBarStart (reported (barIndex * barLength())); break;
            case BarStartReport::ahead:        info.setPpqPositionOfLastBarStart (reported ((barIndex + 1.0) * barLength())); break;
            case BarStartReport::fourQuarters: info.setPpqPositionOfLastBarStart ((barIndex + 1.0) * 4.0); break;
            case BarStartReport::absent:       break;
        }

        info.setBpm (bpm);
        info.setTimeSignature (juce::AudioPlayHead::TimeSignature { numerator, denominator });
        return info;
    }

    /** One host block of seeded noise; what a playing block played joins its pass. */
    void runBlock (int frames, const juce::AudioPlayHead::PositionInfo& info, PlayedPass* pass)
    {
        juce::AudioBuffer<float> buffer (2, frames);

        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < frames; ++i)
                buffer.setSample (channel, i, noise.nextFloat() - 0.5f);

        // The input is copied before processing because the plug-in writes its output into the
        // same buffer.
        const juce::AudioBuffer<float> input (buffer);
        // The position is set before process, so the plug-in reads this block's position during
        // processBlock.
        plugin.playHead().setPosition (info);
        plugin.process (buffer);
        ++performance.blocks;

        // afterEachBlock runs before the pass-through comparison and before the block joins its
        // pass.
        if (afterEachBlock)
            afterEachBlock();

        // The comparison is bytewise, and a block counts once even when both channels differ.
        for (int channel = 0; channel < 2; ++channel)
            if (std::memcmp (buffer.getReadPointer (channel), input.getReadPointer (channel), sizeof (float) * static_cast<size_t> (frames)) != 0)
            {
                ++performance.blocksNotPassedThrough;
                break;
            }

        // Passes keep the input rather than the output, interleaved left then right. Stopped
        // blocks pass nullptr and are left out.
        if (pass != nullptr)
            for (int i = 0; i < frames; ++i)
            {
                pass->samples.push_back (input.getSample (0, i));
                pass->samples.push_back (input.getSample (1, i));
            }
    }

    /** How the host reports the start of the current bar (the order of barStartWords). */
    enum class BarStartReport
    {
        exact,
        ahead,
        fourQuarters,
        absent
    };

    HostedPlugin& plugin;
    const std::function<void()>& afterEachBlock;
    double rate;
    int blockSize;
    juce::Random noise;
    double bpm = 120.0;
    int numerator = 4;
    int denominator = 4;
    bool recording = false;
    double ppqGrid = 0.0;
    BarStartReport barStartReport = BarStartReport::exact;
    // position is the host's current sample. anchorSample and anchorPpq mark the last tempo
    // change, from which ppqAt and sampleAt count linearly at the current tempo.
    std::int64_t position = 0;
    std::int64_t anchorSample = 0;
    double anchorPpq = 0.0;
};
} // namespace

SongScript SongScript::parse (const juce::String& text)
{
    SongScript script;
    const auto lines = juce::StringArray::fromLines (text);

    for (int index = 0; index < lines.size(); ++index)
    {
        // Text after "#" is dropped before splitting on whitespace, so lines holding only a
        // comment are skipped.
        const auto tokens = juce::StringArray::fromTokens (lines[index].upToFirstOccurrenceOf ("#", false, false), true);

        if (tokens.isEmpty())
            continue;

        try
        {
            // rate and block are settings only with exactly one value and before any step.
            // Anywhere else they fall through to parseStep and fail as unknown steps.
            if (tokens[0] == "rate" && tokens.size() == 2 && script.steps.empty())
                script.sampleRate = argumentValue (tokens[1]);
            else if (tokens[0] == "block" && tokens.size() == 2 && script.steps.empty())
                script.blockSize = static_cast<int> (argumentValue (tokens[1]));
            else
                script.steps.push_back (parseStep (tokens));
        }
        catch (const std::invalid_argument& error)
        {
            // The line number counts from 1 and includes blank and comment lines.
            throw std::invalid_argument ("line " + std::to_string (index + 1) + ": " + error.what());
        }
    }

    // This check runs after all lines are read, so a bad rate or block is reported without a line
    // number.
    if (script.sampleRate <= 0.0 || script.blockSize < 1)
        throw std::invalid_argument ("rate and block must be positive");

    return script;
}

SongPerformance playSong (HostedPlugin& plugin, const SongScript& script, std::uint32_t noiseSeed,
                          const std::function<void()>& afterEachBlock)
{
    // The rate must match exactly, while a plug-in prepared for larger blocks also accepts the
    // script's block size.
    if (plugin.sampleRate() != script.sampleRate || plugin.maximumBlockSize() < script.blockSize)
        throw std::invalid_argument ("The plug-in was not loaded for the script's rate and block size");

    Transport transport (plugin, script, noiseSeed, afterEachBlock);

    for (const auto& step : script.steps)
        transport.apply (step);

    return std::move (transport.performance);
}

} // namespace tolv::tools
