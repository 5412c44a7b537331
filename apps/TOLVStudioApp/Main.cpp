// The studio program "VORN DRAVLIN": a status icon, one main window shown on demand, and the
// studio state with its capture and sync services behind them.
//
// One studio runs per user: a later launch hands its command line to the running studio through
// the user's own channel and ends. SIGINT and SIGTERM end the program in the same order as the
// status menu's Quit, without suppressing the plug-in's automatic launch. On a desktop without a
// system tray the window carries the status menu's actions in a menu bar of its own, and its close
// button minimises it instead of hiding it where nothing could bring it back.

#include "DesktopSession.h"
#include "StudioCommandLine.h"
#include "StudioComponent.h"
#include "StudioInstance.h"
#include "StudioIntegration.h"
#include "StudioState.h"

#include <atomic>
#include <iostream>
#include <memory>

namespace
{

constexpr const char* applicationName = "VORN DRAVLIN";

enum StatusMenuTag
{
    openTag = 1,
    togglePauseTag = 2,
    quitTag = 3
};

//==============================================================================
/** The status-bar item: a plain click opens the window, a context click pops up the menu. */
class TrayIcon final : public juce::SystemTrayIconComponent
{
public:
    std::function<void()> onOpen;
    std::function<void()> onTogglePause;
    std::function<bool()> isPaused;
    std::function<void()> onQuit;
    bool contextClickPending = false;

    ~TrayIcon() override = default;

    void mouseDown (const juce::MouseEvent& event) override
    {
        contextClickPending = isContextClick (event);
    }

    void mouseUp (const juce::MouseEvent& event) override
    {
        const bool context = std::exchange (contextClickPending, false) || isContextClick (event);

        if (! context)
        {
            onOpen();
            return;
        }

        juce::Component::SafePointer<TrayIcon> self (this);
        tolv::app::showStatusItemMenu (isPaused(), [self] (int tag)
        {
            if (self != nullptr)
                self->actOn (tag);
        });
    }

    void actOn (int tag)
    {
        switch (tag)
        {
            case openTag:        onOpen(); break;
            case togglePauseTag: onTogglePause(); break;
            case quitTag:        onQuit(); break;
            default:             break;
        }
    }

private:
    static bool isContextClick (const juce::MouseEvent& event)
    {
        return event.mods.isCtrlDown() || event.mods.isRightButtonDown();
    }
};

/** The status icon's image: a white rounded square with a bold "T", on transparency. */
juce::Image statusIconImage()
{
    juce::Image image (juce::Image::ARGB, 44, 44, true);
    juce::Graphics g (image);
    g.setColour (juce::Colours::white);
    g.drawRoundedRectangle (3.0f, 3.0f, 38.0f, 38.0f, 9.0f, 3.0f);
    g.setFont (juce::Font (26.0f, juce::Font::bold));
    g.drawText ("T", image.getBounds(), juce::Justification::centred, true);
    return image;
}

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

    StudioWindow()
        : juce::DocumentWindow (applicationName, juce::Colour::fromString ("ff141718"), juce::DocumentWindow::closeButton, true)
    {
    }

    ~StudioWindow() override { setMenuBar (nullptr); }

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
    const juce::String getApplicationVersion() override { return "0.1.0"; }

    // JUCE's own single-instance lock is machine-wide and never forwards on this platform: the
    // per-user channel below does both.
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String& commandLineToUse) override
    {
        // First, so that SIGTERM during start-up, too, ends the program in order.
        signalWatch = std::make_unique<tolv::app::TerminationSignalWatch> ([this] { quit(); });

        if (! becomeTheUsersStudio (commandLineToUse))
            return;

        commandLine = commandLineToUse;
        tolv::app::endInOrderWhenTheDisplayIsLost();
        displayEvents = std::make_unique<tolv::app::DisplayEventDelivery>();

        if (! commandLine.contains ("--background"))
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

    void anotherInstanceStarted (const juce::String& forwarded) override
    {
        if (state == nullptr)
            return;

        applyLibraryArgument (forwarded);

        const juce::File named (forwarded.unquoted());
        const bool namesCurrentLibrary = juce::File::isAbsolutePath (forwarded.unquoted()) && named.isDirectory()
                                         && named == state->libraryDirectory();

        if (! forwarded.contains ("--background") && ! namesCurrentLibrary)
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
    /** Claims the user's studio, or hands the command line to the one that runs and ends. */
    bool becomeTheUsersStudio (const juce::String& commandLineToUse)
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
                        application->anotherInstanceStarted (juce::String::fromUTF8 (forwarded.c_str()));
                });
            });
        }
        catch (const std::exception& error)
        {
            std::cerr << applicationName << ": " << error.what() << std::endl;
            setApplicationReturnValue (1);
            quit();
            return false;
        }

        if (instance != nullptr)
            return true;

        const auto handedOver = withAbsoluteLibraryArgument (commandLineToUse, juce::File::getCurrentWorkingDirectory());

        if (! tolv::app::forwardCommandLineToStudio (handedOver.toStdString()))
        {
            std::cerr << applicationName << ": another VORN DRAVLIN runs for this user but did not answer" << std::endl;
            setApplicationReturnValue (1);
        }

        quit();
        return false;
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

        applyLibraryArgument (commandLine);

        if (tolv::app::desktopHasSystemTray())
            statusIcon = makeStatusIcon();

        if (commandLine.contains ("--background") && state->hasLibrary())
            return;

        showWindow();
    }

    std::unique_ptr<TrayIcon> makeStatusIcon()
    {
        auto icon = std::make_unique<TrayIcon>();
        icon->onOpen = [this] { showWindow(); };
        icon->onTogglePause = [this] { state->setPaused (! state->isPaused()); };
        icon->isPaused = [this] { return state->isPaused(); };
        icon->onQuit = [this] { quitFromStatusMenu(); };

        const auto image = statusIconImage();
        icon->setIconImage (image, image);
        icon->setIconTooltip (applicationName);
        return icon;
    }

    void applyLibraryArgument (const juce::String& line)
    {
        if (state == nullptr)
            return;

        const auto path = libraryArgument (line);

        if (path.isEmpty() || ! juce::File::isAbsolutePath (path))
            return;

        if (const juce::File folder (path); folder.isDirectory())
            state->setLibraryDirectory (folder);
    }

    void showWindow()
    {
        if (state == nullptr)
            return;

        if (window == nullptr)
            window = makeWindow();

        window->setMinimised (false);
        window->setVisible (true);
        juce::Process::makeForegroundProcess();
        window->toFront (true);
        window->grabKeyboardFocus();
        tolv::app::bringStudioWindowToFront();
    }

    std::unique_ptr<StudioWindow> makeWindow()
    {
        auto created = std::make_unique<StudioWindow>();
        auto* raw = created.get();
        created->setUsingNativeTitleBar (true);
        created->setResizable (false, false);

        if (statusIcon != nullptr)
        {
            created->onClose = [raw] { raw->setVisible (false); };
        }
        else
        {
            created->onClose = [raw] { raw->setMinimised (true); };
            menuBar = std::make_unique<StatusMenuBar>();
            menuBar->isPaused = [this] { return state->isPaused(); };
            menuBar->onChosen = [this] (int tag) { actOnWindowMenu (tag); };
            created->setMenuBar (menuBar.get());
        }

        created->setContentOwned (new StudioComponent (*state), true);
        created->centreWithSize (created->getWidth(), created->getHeight());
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
    juce::String commandLine;
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>> (true);
    std::unique_ptr<StudioState> state;
    std::unique_ptr<StatusMenuBar> menuBar;
    std::unique_ptr<StudioWindow> window;
    std::unique_ptr<TrayIcon> statusIcon;
    std::unique_ptr<tolv::app::TerminationSignalWatch> signalWatch;
    std::unique_ptr<tolv::app::DisplayEventDelivery> displayEvents;
    bool quitRequested = false;
    bool reopenHandlerInstalled = false;
};

} // namespace

START_JUCE_APPLICATION (TOLVStudioApplication)
