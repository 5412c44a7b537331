// The studio program "VORN DRAVLIN": a status icon, one main window shown on demand, and the
// studio state with its capture and sync services behind them.
//
// The arguments are read as options before anything starts: "--help", "--version" and mistakes
// are answered on the terminal and end the program. One studio runs per user: a later launch
// hands its options to the running studio through the user's own channel and ends. SIGINT and
// SIGTERM end the program in the same order as the status menu's Quit, without suppressing the
// plug-in's automatic launch. On a desktop without a system tray the window carries the status
// menu's actions in a menu bar of its own, and its close button minimises it instead of hiding it
// where nothing could bring it back.
// On a screen too small for it, the window shows its content smaller and stays inside the
// screen's work area.

#include "DesktopSession.h"
#include "StatusItem.h"
#include "StudioCommandLine.h"
#include "StudioComponent.h"
#include "StudioInstance.h"
#include "StudioLog.h"
#include "StudioIntegration.h"
#include "StudioState.h"
#include "WindowFit.h"

#include <atomic>
#include <iostream>
#include <memory>

namespace
{

constexpr const char* applicationName = "VORN DRAVLIN";
constexpr const char* applicationVersion = "0.1.0";

/** What this launch asked for, read from its arguments before the framework starts. */
StudioLaunch launch;

//==============================================================================
/** The status menu's actions where the desktop has no tray to show them: the window's menu bar.
    Opening needs no item, the window being open. */
class StatusMenuBar final : public juce::MenuBarModel
{
public:
    std::function<bool()> isPaused;
    std::function<void (int)> onChosen;

    juce::StringArray getMenuBarNames() override { return { applicationName }; }

    juce::PopupMenu getMenuForIndex (int, const juce::String&) override
    {
        juce::PopupMenu menu;
        menu.addItem (togglePauseTag, isPaused() ? "Resume Capture" : "Pause Capture");
        menu.addSeparator();
        menu.addItem (quitTag, "Quit VORN DRAVLIN");
        return menu;
    }

    void menuItemSelected (int tag, int) override { onChosen (tag); }

    // Its menus take a quick click as the status menu does.
    void menuBarActivated (bool isActive) override
    {
        quickClicks = isActive ? std::make_unique<tolv::app::MenuClickWatch>() : nullptr;
    }

private:
    std::unique_ptr<tolv::app::MenuClickWatch> quickClicks;
};

/** The one main window; closing it never destroys it. */
class StudioWindow final : public juce::DocumentWindow
{
public:
    std::function<void()> onClose;
    std::unique_ptr<WorkAreaFit> workAreaFit;

    StudioWindow()
        : juce::DocumentWindow (applicationName, juce::Colour::fromString ("ff141718"), juce::DocumentWindow::closeButton, true)
    {
    }

    ~StudioWindow() override
    {
        workAreaFit.reset();
        setMenuBar (nullptr);
    }

    void closeButtonPressed() override
    {
        if (onClose)
            onClose();
    }
};

//==============================================================================
class TOLVStudioApplication final : public juce::JUCEApplication
{
public:
    ~TOLVStudioApplication() override = default;

    const juce::String getApplicationName() override { return applicationName; }
    const juce::String getApplicationVersion() override { return applicationVersion; }

    // JUCE's own single-instance lock is machine-wide and never forwards on this platform: the
    // per-user channel below does both.
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String&) override
    {
        // First, so that SIGTERM during start-up, too, ends the program in order.
        signalWatch = std::make_unique<tolv::app::TerminationSignalWatch> ([this] { quit(); });

        if (! becomeTheUsersStudio())
            return;

        tolv::app::endInOrderWhenTheDisplayIsLost();
        displayEvents = std::make_unique<tolv::app::DisplayEventDelivery>();

        if (! launch.background)
            tolv::app::setAutomaticLaunchSuppressed (false);

        startStudio();
    }

    void shutdown() override
    {
        tolv::app::removeReopenHandler();
        alive->store (false, std::memory_order_release);
        window.reset();
        statusIcon.reset();
        state.reset();
        displayEvents.reset();
        signalWatch.reset();

        // Last of all: until the state has stored every open pass, no second studio may start
        // capturing into the same library.
        instance.reset();
    }

    /** A later launch, handed over with its folders absolute. */
    void launchedAgain (const std::string& forwarded)
    {
        if (state == nullptr)
            return;

        StudioLaunch later;

        try
        {
            later = readStudioArguments (unpackArguments (forwarded), currentWorkingFolder());
        }
        catch (const std::invalid_argument& error)
        {
            // Checked by the launch itself; a folder may have gone since.
            std::cerr << applicationName << ": a later launch was not taken: " << error.what() << std::endl;
            return;
        }

        applyLibrary (later);

        const bool namesCurrentLibrary = later.namedFolder != juce::File() && later.namedFolder == state->libraryDirectory();

        if (! later.background && ! namesCurrentLibrary)
            showWindow();
    }

    void systemRequestedQuit() override
    {
        if (quitRequested)
            quit();
        else if (state != nullptr)
            showWindow();
    }

private:
    /** Claims the user's studio, or hands the launch to the one that runs and ends. */
    bool becomeTheUsersStudio()
    {
        try
        {
            instance = tolv::app::StudioInstance::claim ([alive = alive] (std::string forwarded)
            {
                juce::MessageManager::callAsync ([alive, forwarded = std::move (forwarded)]
                {
                    if (! alive->load (std::memory_order_acquire))
                        return;

                    if (auto* application = dynamic_cast<TOLVStudioApplication*> (juce::JUCEApplicationBase::getInstance()))
                        application->launchedAgain (forwarded);
                });
            });
        }
        catch (const std::exception& error)
        {
            refuseToStart (error.what());
            return false;
        }

        if (instance != nullptr)
            return true;

        if (tolv::app::forwardCommandLineToStudio (packArguments (forwardedArguments (launch))))
            quit();
        else
            refuseToStart ("another VORN DRAVLIN runs for this user but did not answer");

        return false;
    }

    /** Ends with status 1. A launch in the background has nobody at its terminal: the studio's
        log keeps the reason as well. */
    void refuseToStart (const std::string& reason)
    {
        std::cerr << applicationName << ": " << reason << std::endl;

        if (launch.background)
            tolv::app::appendToStudioLog (reason);

        setApplicationReturnValue (1);
        quit();
    }

    void startStudio()
    {
        if (state != nullptr)
            return;

        state = std::make_unique<StudioState>();

        if (! reopenHandlerInstalled)
        {
            tolv::app::installReopenHandler ([this, alive = alive]
            {
                juce::MessageManager::callAsync ([this, alive]
                {
                    if (alive->load (std::memory_order_acquire) && state != nullptr)
                        showWindow();
                });
            });
            reopenHandlerInstalled = true;
        }

        applyLibrary (launch);

        if (tolv::app::desktopHasSystemTray())
            statusIcon = makeStatusIcon();

        if (launch.background && state->hasLibrary())
            return;

        showWindow();
    }

    std::unique_ptr<StatusItem> makeStatusIcon()
    {
        auto icon = std::make_unique<StatusItem>();
        icon->onOpen = [this] { showWindow(); };
        icon->onTogglePause = [this] { state->setPaused (! state->isPaused()); };
        icon->isPaused = [this] { return state->isPaused(); };
        icon->onQuit = [this] { quitFromStatusMenu(); };
        icon->onMenuOpening = [this] { wakeDisplayEvents(); };
        return icon;
    }

    void applyLibrary (const StudioLaunch& given)
    {
        if (state == nullptr || given.library == juce::File())
            return;

        if (const auto result = state->setLibraryDirectory (given.library); result.failed())
            std::cerr << applicationName << ": --library was not taken: " << result.getErrorMessage() << std::endl;
    }

    void showWindow()
    {
        if (state == nullptr)
            return;

        if (window == nullptr)
            window = makeWindow();

        if (! window->isOnDesktop())
            window->addToDesktop();

        wakeDisplayEvents();
        window->workAreaFit->fit();
        window->setMinimised (false);
        window->setVisible (true);
        juce::Process::makeForegroundProcess();
        window->toFront (true);
        window->grabKeyboardFocus();
        tolv::app::bringStudioWindowToFront();
    }

    /** Hidden to the tray, the window also gives its native window back: the framework redraws
        each native window at every display refresh for as long as it exists, which would keep
        the hidden studio awake. Given back later, not inside the close request that the native
        window is still handling. */
    static void hideToTheTray (StudioWindow& window)
    {
        window.setVisible (false);
        juce::MessageManager::callAsync ([hidden = juce::Component::SafePointer<StudioWindow> (&window)]
        {
            if (hidden != nullptr && ! hidden->isVisible())
                hidden->removeFromDesktop();
        });
    }

    /** A window or the status menu has been made or is about to show: events may wait unread. */
    void wakeDisplayEvents()
    {
        if (displayEvents != nullptr)
            displayEvents->wake();
    }

    std::unique_ptr<StudioWindow> makeWindow()
    {
        auto created = std::make_unique<StudioWindow>();
        auto* raw = created.get();
        created->setUsingNativeTitleBar (true);
        created->setResizable (false, false);

        if (statusIcon != nullptr)
        {
            created->onClose = [raw] { hideToTheTray (*raw); };
        }
        else
        {
            created->onClose = [raw] { raw->setMinimised (true); };
            menuBar = std::make_unique<StatusMenuBar>();
            menuBar->isPaused = [this] { return state->isPaused(); };
            menuBar->onChosen = [this] (int tag) { actOnWindowMenu (tag); };
            created->setMenuBar (menuBar.get());
        }

        auto content = std::make_unique<ScaledContent> (std::make_unique<StudioComponent> (*state));
        auto& scaled = *content;
        created->setContentOwned (content.release(), true);
        created->centreWithSize (created->getWidth(), created->getHeight());
        created->workAreaFit = std::make_unique<WorkAreaFit> (*created, scaled);
        return created;
    }

    void actOnWindowMenu (int tag)
    {
        if (tag == togglePauseTag)
            state->setPaused (! state->isPaused());
        else if (tag == quitTag)
            quitFromStatusMenu();
    }

    void quitFromStatusMenu()
    {
        quitRequested = true;
        tolv::app::setAutomaticLaunchSuppressed (true);
        tolv::app::requestApplicationTermination();
    }

    std::unique_ptr<tolv::app::StudioInstance> instance;
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>> (true);
    std::unique_ptr<StudioState> state;
    std::unique_ptr<StatusMenuBar> menuBar;
    std::unique_ptr<StudioWindow> window;
    std::unique_ptr<StatusItem> statusIcon;
    std::unique_ptr<tolv::app::TerminationSignalWatch> signalWatch;
    std::unique_ptr<tolv::app::DisplayEventDelivery> displayEvents;
    bool quitRequested = false;
    bool reopenHandlerInstalled = false;
};

} // namespace

/** Reads the arguments first: help, the version and mistakes are answered here, before the
    framework opens a display or the studio looks for a running one. */
int main (int argc, char* argv[])
{
    const auto program = juce::File (juce::String::fromUTF8 (argv[0])).getFileName();

    try
    {
        launch = readStudioArguments ({ argv + 1, argv + argc }, currentWorkingFolder());
    }
    catch (const std::invalid_argument& error)
    {
        std::cerr << program << ": " << error.what() << "\nTry \"" << program << " --help\"." << std::endl;
        return 2;
    }

    if (launch.request == StudioLaunch::Request::help)
    {
        std::cout << studioUsage (program);
        return 0;
    }

    if (launch.request == StudioLaunch::Request::version)
    {
        std::cout << applicationName << " " << applicationVersion << std::endl;
        return 0;
    }

    juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return new TOLVStudioApplication(); };
    return juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
}
