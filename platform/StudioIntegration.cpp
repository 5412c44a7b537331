#include "StudioIntegration.h"

#include "StatusMenuHold.h"
#include "UserFolders.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <fstream>
#include <memory>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace tolv::app
{
namespace
{
    constexpr const char* studioWindowTitle = "VORN DRAVLIN";

    bool hasRole (juce::Component& component, juce::AccessibilityRole role)
    {
        const auto* handler = component.getAccessibilityHandler();
        return handler != nullptr && handler->getRole() == role;
    }

    // The framework's menu windows are private to it; they show themselves to assistive
    // technology as pop-up menus, and the one a user is choosing in is the modal component.
    juce::Component* openMenuAround (juce::Component* component)
    {
        if (component == nullptr)
            return nullptr;

        auto* window = component->getTopLevelComponent();
        return window->isCurrentlyModal() && hasRole (*window, juce::AccessibilityRole::popupMenu) ? window : nullptr;
    }

    // The desktop has no reopen event: coming back to the studio shows as the focus entering one
    // of its windows while none had it.
    class ActivationObserver final : private juce::FocusChangeListener
    {
    public:
        explicit ActivationObserver (std::function<void()> handlerToCall)
            : handler (std::move (handlerToCall)), wasActive (juce::Process::isForegroundProcess())
        {
            juce::Desktop::getInstance().addFocusChangeListener (this);
        }

        ~ActivationObserver() override { juce::Desktop::getInstance().removeFocusChangeListener (this); }

    private:
        void globalFocusChanged (juce::Component*) override
        {
            // The status menu takes the focus to stay open: that is no coming back to the studio.
            if (openMenuAround (juce::Component::getCurrentlyModalComponent()) != nullptr)
                return;

            const bool active = juce::Process::isForegroundProcess();
            const bool becameActive = active && ! wasActive;
            wasActive = active;

            if (becameActive && handler)
                handler();
        }

        std::function<void()> handler;
        bool wasActive;
    };

    std::unique_ptr<ActivationObserver>& activationObserver()
    {
        static std::unique_ptr<ActivationObserver> observer;
        return observer;
    }

} // namespace

void installReopenHandler (std::function<void()> handler)
{
    auto& observer = activationObserver();
    observer.reset();
    observer = std::make_unique<ActivationObserver> (std::move (handler));
}

void removeReopenHandler()
{
    activationObserver().reset();
}

void bringStudioWindowToFront()
{
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
    {
        auto* window = juce::TopLevelWindow::getTopLevelWindow (i);

        if (window == nullptr || window->getName() != studioWindowTitle)
            continue;

        if (auto* resizable = dynamic_cast<juce::ResizableWindow*> (window); resizable != nullptr && resizable->isMinimised())
            resizable->setMinimised (false);

        window->setVisible (true);
        window->toFront (true);
        return;
    }
}

void setAutomaticLaunchSuppressed (bool suppressed)
{
    const auto marker = automaticLaunchMarkerFile();
    std::error_code error;
    fs::create_directories (marker.parent_path(), error);

    if (! suppressed)
    {
        fs::remove (marker, error);
        return;
    }

    auto temporary = marker;
    temporary += ".tmp";
    std::ofstream { temporary, std::ios::binary | std::ios::trunc }.close();
    fs::rename (temporary, marker, error);

    if (error)
        fs::remove (temporary, error);
}

void requestApplicationTermination()
{
    juce::MessageManager::callAsync ([]
    {
        if (auto* application = juce::JUCEApplicationBase::getInstance())
            application->systemRequestedQuit();
    });
}

void showStatusItemMenu (bool paused, std::function<void (int)> onChosen)
{
    juce::PopupMenu menu;
    menu.addItem (1, "Open VORN DRAVLIN");
    menu.addSeparator();
    menu.addItem (2, paused ? "Resume Capture" : "Pause Capture");
    menu.addSeparator();
    menu.addItem (3, "Quit VORN DRAVLIN");

    auto quickClicks = std::make_shared<MenuClickWatch>();
    auto hold = std::make_shared<std::unique_ptr<StatusMenuHold>>();
    menu.showMenuAsync (juce::PopupMenu::Options().withMousePosition(), [onChosen = std::move (onChosen), quickClicks, hold] (int tag)
    {
        hold->reset();

        if (onChosen)
            onChosen (tag);
    });

    // The framework closes a menu at once while none of the program's windows has the focus, as
    // when the studio runs without a window: the menu takes it, as a desktop's own menus do.
    if (auto* shown = openMenuAround (juce::Component::getCurrentlyModalComponent()))
    {
        if (auto* peer = shown->getPeer())
            peer->grabFocus();

        *hold = std::make_unique<StatusMenuHold> (*shown);
    }
}

//==============================================================================
MenuClickWatch::MenuClickWatch()
{
    juce::Desktop::getInstance().addGlobalMouseListener (this);
}

MenuClickWatch::~MenuClickWatch()
{
    juce::Desktop::getInstance().removeGlobalMouseListener (this);
}

void MenuClickWatch::mouseDown (const juce::MouseEvent& event)
{
    pressedMenu = openMenuAround (event.eventComponent);
}

// A release on an item reaches this before the menu's own handling of it; once an item is chosen
// the menu is no longer modal and ignores the release, so nothing is chosen twice.
void MenuClickWatch::mouseUp (const juce::MouseEvent& event)
{
    auto* menu = openMenuAround (event.eventComponent);

    if (menu == nullptr || menu != std::exchange (pressedMenu, nullptr).getComponent())
        return;

    for (auto* under = menu->getComponentAt (menu->getLocalPoint (nullptr, event.getScreenPosition()).roundToInt());
         under != nullptr && under != menu; under = under->getParentComponent())
    {
        if (! hasRole (*under, juce::AccessibilityRole::menuItem))
            continue;

        // Only items that can be chosen offer the press; a separator is no item at all.
        under->getAccessibilityHandler()->getActions().invoke (juce::AccessibilityActionType::press);
        return;
    }
}

} // namespace tolv::app
