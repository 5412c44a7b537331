// tolv-vst3-host: loads a VST3 bundle with JUCE's own hosting and plays a scripted song through
// it, as a DAW would. Prints the song its plug-in publishes once prepared ("song" and the id as
// the studio writes it into the song's folder), one line per played pass at the end ("pass",
// index, first sample, first quarter note, frames), and can write the played audio, interleaved
// 32-bit float stereo, with the passes one after another.
//
//   tolv-vst3-host <bundle.vst3> <song script> [--seed N] [--played FILE] [--await FILE] [--pace] [--realtime] [--cycles N]
//
// --await waits, once the plug-in is prepared, until the file exists (at most 30 s) before
// playing, so a studio can first discover the plug-in. --cycles plays the song N times, each
// time in a prepare cycle of its own (prepare, play, release), as a DAW does when its audio
// settings change; the passes of all cycles are printed and written one after another. --pace waits after every block while the
// plug-in's capture ring fills up, and before release until the studio has read all of it; a
// packet dropped all the same fails the run. --realtime plays no faster than a sound card would,
// so that a pass lasts as long on the wall clock as its audio (a window shows it capturing).

#include "CaptureRingPacer.h"
#include "HostedPlugin.h"
#include "SharedCaptureReader.h"
#include "SongScript.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <exception>
#include <iostream>
#include <iterator>
#include <optional>
#include <unistd.h>

namespace
{
struct Options
{
    juce::File bundle;
    juce::File script;
    std::uint32_t seed = 1;
    juce::File played;
    juce::File gate;
    bool pace = false;
    bool realtime = false;
    int cycles = 1;
};

Options parseOptions (const juce::StringArray& args)
{
    if (args.size() < 2)
        throw std::invalid_argument ("usage: tolv-vst3-host <bundle.vst3> <song script> [--seed N] [--played FILE] [--await FILE] [--pace] [--realtime] [--cycles N]");

    Options options;
    options.bundle = juce::File::getCurrentWorkingDirectory().getChildFile (args[0]);
    options.script = juce::File::getCurrentWorkingDirectory().getChildFile (args[1]);

    for (int i = 2; i < args.size(); ++i)
    {
        if (args[i] == "--pace" || args[i] == "--realtime")
        {
            (args[i] == "--pace" ? options.pace : options.realtime) = true;
            continue;
        }

        if (i + 1 == args.size())
            throw std::invalid_argument ("option " + args[i].toStdString() + " needs a value");

        if (args[i] == "--seed")
            options.seed = static_cast<std::uint32_t> (args[i + 1].getLargeIntValue());
        else if (args[i] == "--played")
            options.played = juce::File::getCurrentWorkingDirectory().getChildFile (args[i + 1]);
        else if (args[i] == "--await")
            options.gate = juce::File::getCurrentWorkingDirectory().getChildFile (args[i + 1]);
        else if (args[i] == "--cycles")
            options.cycles = args[i + 1].getIntValue();
        else
            throw std::invalid_argument ("unknown option " + args[i].toStdString());

        ++i;
    }

    if (options.cycles < 1)
        throw std::invalid_argument ("--cycles needs a count of at least 1");

    return options;
}

void writePlayed (const juce::File& file, const tolv::tools::SongPerformance& performance)
{
    file.deleteFile();
    juce::FileOutputStream out (file);

    if (! out.openedOk())
        throw std::runtime_error ("Cannot write " + file.getFullPathName().toStdString());

    for (const auto& pass : performance.passes)
        out.write (pass.samples.data(), pass.samples.size() * sizeof (float));
}

void awaitFile (const juce::File& gate)
{
    const auto deadline = juce::Time::getMillisecondCounter() + 30000;

    while (! gate.exists())
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            throw std::runtime_error ("Nothing created " + gate.getFullPathName().toStdString());

        juce::Thread::sleep (10);
    }
}

/** The song of the plug-in's endpoint, printed at once: a run stopped midway has told it too. */
void printSong()
{
    for (const auto& endpoint : velmoran::bridge::SharedCaptureReader::discover())
        if (endpoint.ownerPid == ::getpid())
            std::cout << "song " << juce::String::toHexString (endpoint.projectId.data(), static_cast<int> (endpoint.projectId.size()), 0)
                      << std::endl;
}

/** One prepare cycle: prepare, play the song, release. */
tolv::tools::SongPerformance playOneCycle (tolv::tools::HostedPlugin& plugin, const tolv::tools::SongScript& script, const Options& options)
{
    plugin.prepare();
    printSong();

    if (options.gate != juce::File())
        awaitFile (options.gate);

    std::optional<tolv::tools::CaptureRingPacer> pacer;
    if (options.pace)
        pacer.emplace();

    const auto started = std::chrono::steady_clock::now();
    std::int64_t framesPlayed = 0;
    auto performance = tolv::tools::playSong (plugin, script, options.seed, [&] {
        if (pacer.has_value())
            pacer->waitForRoom();

        if (options.realtime)
        {
            framesPlayed += script.blockSize;
            std::this_thread::sleep_until (started + std::chrono::duration<double> (static_cast<double> (framesPlayed) / script.sampleRate));
        }
    });

    if (pacer.has_value())
    {
        pacer->waitUntilDrained();

        if (const auto dropped = pacer->droppedPackets(); dropped > 0)
            throw std::runtime_error (std::to_string (dropped) + " capture packets were dropped");
    }

    plugin.release();
    return performance;
}

int run (const Options& options)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const auto script = tolv::tools::SongScript::parse (options.script.loadFileAsString());

    tolv::tools::HostedPlugin plugin (options.bundle, script.sampleRate, script.blockSize);
    tolv::tools::SongPerformance performance;

    for (int cycle = 0; cycle < options.cycles; ++cycle)
    {
        auto played = playOneCycle (plugin, script, options);
        performance.passes.insert (performance.passes.end(), std::make_move_iterator (played.passes.begin()),
                                   std::make_move_iterator (played.passes.end()));
        performance.blocks += played.blocks;
        performance.blocksNotPassedThrough += played.blocksNotPassedThrough;
    }

    for (size_t i = 0; i < performance.passes.size(); ++i)
    {
        const auto& pass = performance.passes[i];
        std::cout << "pass " << i << ' ' << pass.startSample << ' ' << pass.startPpq << ' ' << pass.samples.size() / 2 << '\n';
    }

    if (options.played != juce::File())
        writePlayed (options.played, performance);

    if (performance.blocksNotPassedThrough > 0)
    {
        std::cerr << performance.blocksNotPassedThrough << " of " << performance.blocks << " blocks did not pass through unchanged\n";
        return 1;
    }

    return 0;
}
} // namespace

int main (int argc, char* argv[])
{
    try
    {
        return run (parseOptions (juce::StringArray (argv + 1, argc - 1)));
    }
    catch (const std::exception& error)
    {
        std::cerr << error.what() << '\n';
        return 2;
    }
}
