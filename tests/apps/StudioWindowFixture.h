#pragma once

// A studio of the test's own: fresh HOME, XDG folders and capture namespace, a library folder,
// the real StudioState (with an in-memory key store and a cloud address nobody answers) and the
// main window's component on it. No display: the component is drawn into images.

#include "CaptureTestSupport.h"
#include "GenericPasswordStore.h"
#include "ScopedCaptureNamespace.h"
#include "SongAssets.h"
#include "SongFolders.h"
#include "StudioComponent.h"
#include "StudioState.h"
#include "TemporaryFolder.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

namespace tolv::app::test
{

namespace fs = std::filesystem;

/** Writes a 32-bit float stereo WAV whose samples the function gives by channel and frame. */
inline void writeWave (const fs::path& file, double seconds, double sampleRate, const std::function<float (int, int)>& sampleAt)
{
    fs::create_directories (file.parent_path());
    fs::remove (file);
    auto stream = std::make_unique<juce::FileOutputStream> (juce::File (file.string()));
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate, 2, 32, {}, 0));
    ASSERT_NE (writer, nullptr);
    stream.release();

    const auto frames = static_cast<int> (seconds * sampleRate);
    juce::AudioBuffer<float> buffer (2, frames);
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < frames; ++i)
            buffer.setSample (channel, i, sampleAt (channel, i));
    writer->writeFromAudioSampleBuffer (buffer, 0, frames);
}

/** Writes a 32-bit float stereo WAV whose every sample is the value, alternating its sign. */
inline void writeWave (const fs::path& file, double seconds, float value, double sampleRate = 8000.0)
{
    writeWave (file, seconds, sampleRate, [value] (int, int i) { return i % 2 == 0 ? value : -value; });
}

class StudioWindowTest : public ::testing::Test
{
protected:
    static constexpr const char* songHex = "0123456789abcdef0123456789abcdef";

    void SetUp() override
    {
        const auto home = folder.path() / "home";
        const auto runtime = folder.path() / "run";
        fs::create_directories (home / ".config");
        fs::create_directories (runtime);
        ::chmod (runtime.c_str(), 0700);
        ::setenv ("HOME", home.c_str(), 1);
        ::setenv ("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        ::setenv ("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
        ::setenv ("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        const auto space = "tolv-window-" + std::to_string (::getpid());
        ::setenv ("VELMORAN_CAPTURE_NAMESPACE", space.c_str(), 1);
        // Nothing here needs a display; never reach one that another run left behind.
        ::setenv ("DISPLAY", ":65000", 1);
        ::unsetenv ("WAYLAND_DISPLAY");

        library = folder.path() / "Library";
        fs::create_directories (library);
    }

    void TearDown() override
    {
        component.reset();
        state.reset();
        players.clear();
        tolv::testing::removeCaptureNamespaceObjects();
    }

    StudioComponent& open (bool withLibrary = true)
    {
        ZibSyncEnvironment environment;
        environment.settings.serviceBase = "http://127.0.0.1:9";
        environment.keyStore = std::make_shared<InMemoryPasswordStore>();
        state = std::make_unique<StudioState> (std::move (environment));
        if (withLibrary)
            state->setLibraryDirectory (juce::File (library.string()));
        component = std::make_unique<StudioComponent> (*state);
        component->setBounds (0, 0, 780, 850);
        return *component;
    }

    /** The state re-lists the songs on its own timer; the tests have no message loop. */
    void refresh()
    {
        state->reloadSongs();
        component->refresh();
    }

    fs::path makeSong (const std::string& name, std::uint8_t idByte)
    {
        std::array<std::uint8_t, 16> id {};
        id.fill (idByte);
        return tolv::studio::resolveSongDirectory (library, id, name, "240517");
    }

    juce::TextButton& button (const juce::String& id) const
    {
        auto* found = dynamic_cast<juce::TextButton*> (component->findChildWithID (id));
        if (found == nullptr)
            throw std::logic_error ("no button " + id.toStdString());
        return *found;
    }

    juce::Label& label() const { return *dynamic_cast<juce::Label*> (component->findChildWithID ("libraryLabel")); }
    juce::ComboBox& songChoice() const { return *dynamic_cast<juce::ComboBox*> (component->findChildWithID ("songChoice")); }

    juce::TextButton& takeButton (StudioComponent::Take take) const
    {
        return button ("takeButton" + juce::String (static_cast<int> (take)));
    }

    /** The take whose button is toggled on; -1 when none or more than one. */
    int toggledTake() const
    {
        int toggled = -1;
        for (auto take : StudioComponent::allTakes)
            if (takeButton (take).getToggleState())
                toggled = toggled == -1 ? static_cast<int> (take) : -2;
        return toggled < 0 ? -1 : toggled;
    }

    /** A bridge stand-in for the song; it connects and waits for the gate file before going on. */
    void startPlayer (const std::string& name, const std::string& id, const std::string& then)
    {
        players.push_back (tolv::studio::test::startPlayer ("song " + id + " " + name + " 240517; timing 4800 240 4 4; speed 1; connect; " + then));
    }

    bool waitFor (const std::function<bool (const tolv::studio::CaptureServiceSnapshot&)>& condition)
    {
        return tolv::studio::test::waitUntil ([&] { return condition (state->snapshot()); }, std::chrono::seconds (20));
    }

    juce::Image snapshotImage() const { return component->createComponentSnapshot ({ 0, 0, 780, 850 }, true, 1.0f); }

    const juce::ScopedJuceInitialiser_GUI juce;
    tolv::studio::test::TemporaryFolder folder;
    fs::path library;
    std::unique_ptr<StudioState> state;
    std::unique_ptr<StudioComponent> component;
    std::vector<std::unique_ptr<tolv::studio::test::ChildProgram>> players;
};

} // namespace tolv::app::test
