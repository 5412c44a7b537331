// tolv-vst3-host: loads a VST3 bundle with JUCE's own hosting and plays a scripted song through
// it, as a DAW would. Prints one line per played pass ("pass", index, first sample, first
// quarter note, frames) and can write the played audio, interleaved 32-bit float stereo, with
// the passes one after another.
//
//   tolv-vst3-host <bundle.vst3> <song script> [--seed N] [--played FILE]

#include "HostedPlugin.h"
#include "SongScript.h"

#include <cstdio>
#include <exception>
#include <iostream>

namespace
{
struct Options
{
    juce::File bundle;
    juce::File script;
    std::uint32_t seed = 1;
    juce::File played;
};

Options parseOptions (const juce::StringArray& args)
{
    if (args.size() < 2)
        throw std::invalid_argument ("usage: tolv-vst3-host <bundle.vst3> <song script> [--seed N] [--played FILE]");

    Options options;
    options.bundle = juce::File::getCurrentWorkingDirectory().getChildFile (args[0]);
    options.script = juce::File::getCurrentWorkingDirectory().getChildFile (args[1]);

    for (int i = 2; i + 1 < args.size(); i += 2)
    {
        if (args[i] == "--seed")
            options.seed = static_cast<std::uint32_t> (args[i + 1].getLargeIntValue());
        else if (args[i] == "--played")
            options.played = juce::File::getCurrentWorkingDirectory().getChildFile (args[i + 1]);
        else
            throw std::invalid_argument ("unknown option " + args[i].toStdString());
    }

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

int run (const Options& options)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const auto script = tolv::tools::SongScript::parse (options.script.loadFileAsString());

    tolv::tools::HostedPlugin plugin (options.bundle, script.sampleRate, script.blockSize);
    plugin.prepare();
    const auto performance = tolv::tools::playSong (plugin, script, options.seed);
    plugin.release();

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
