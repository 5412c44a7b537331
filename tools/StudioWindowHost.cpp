// tolv-studio-window-host: the studio's main window alone, for tests on a real display. It runs
// the real StudioState (its settings, capture service and sync client, under the caller's HOME
// and XDG folders) and shows the StudioComponent in a fixed 780 x 850 window with a native title
// bar and only a close button, as the studio does. The key store lives in memory and the cloud
// address answers nobody, so nothing leaves the machine. SIGTERM or the close button quits,
// stopping capture so that every open pass is stored.

#include "DesktopSession.h"
#include "GenericPasswordStore.h"
#include "StudioComponent.h"
#include "StudioState.h"

#include <csignal>

namespace
{

class HostWindow final : public juce::DocumentWindow
{
public:
    explicit HostWindow (StudioState& state)
        : juce::DocumentWindow ("VORN DRAVLIN", juce::Colour::fromString ("ff141718"), juce::DocumentWindow::closeButton, true)
    {
        setUsingNativeTitleBar (true);
        setResizable (false, false);
        setContentOwned (new StudioComponent (state), true);
        centreWithSize (780, 850);
        setVisible (true);
    }

    void closeButtonPressed() override { juce::JUCEApplicationBase::quit(); }
};

class WindowHostApplication final : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "VORN DRAVLIN"; }
    const juce::String getApplicationVersion() override { return "0.1.0"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String&) override
    {
        std::signal (SIGTERM, [] (int) { quitRequested = 1; });
        ZibSyncEnvironment environment;
        environment.settings.serviceBase = "http://127.0.0.1:9";
        environment.keyStore = std::make_shared<tolv::app::InMemoryPasswordStore>();
        state = std::make_unique<StudioState> (std::move (environment));
        window = std::make_unique<HostWindow> (*state);
        displayEvents = std::make_unique<tolv::app::DisplayEventDelivery>();

        // A signal handler may only set a flag: the message thread looks at it.
        signalWatch = std::make_unique<SignalWatch>();
    }

    void shutdown() override
    {
        signalWatch.reset();
        displayEvents.reset();
        window.reset();
        state.reset();
    }

private:
    struct SignalWatch final : private juce::Timer
    {
        SignalWatch() { startTimer (50); }
        void timerCallback() override
        {
            if (quitRequested != 0)
                juce::JUCEApplicationBase::quit();
        }
    };

    static inline volatile std::sig_atomic_t quitRequested = 0;
    std::unique_ptr<StudioState> state;
    std::unique_ptr<HostWindow> window;
    std::unique_ptr<tolv::app::DisplayEventDelivery> displayEvents;
    std::unique_ptr<SignalWatch> signalWatch;
};

} // namespace

START_JUCE_APPLICATION (WindowHostApplication)
