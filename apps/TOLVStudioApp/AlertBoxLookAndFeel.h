#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <map>

/**
    Draws the studio's message boxes as the framework does, but with the icon whole, beside the
    title, where the framework draws a large one cut off at the box's top-left corner.

    The keyboard stays inside a box while it is open: Tab goes round its buttons, the focus
    comes back to it from the windows it blocks, the button with the focus wears a ring, and
    Return or Space presses that button.

    The windows' looks-and-feels hand the creation of their message boxes to the shared instance,
    which then draws them; it lives as long as the program, so a box may outlive its window.
*/
class AlertBoxLookAndFeel : public juce::LookAndFeel_V4
{
public:
    static AlertBoxLookAndFeel& shared();

    /** Where a box's icon goes: inside the space the box keeps free left of its text, at the
        height of the title. */
    static juce::Rectangle<int> iconArea();

    juce::AlertWindow* createAlertWindow (const juce::String& title, const juce::String& message, const juce::String& button1,
                                          const juce::String& button2, const juce::String& button3, juce::MessageBoxIconType,
                                          int numButtons, juce::Component* associatedComponent) override;

    void drawAlertBox (juce::Graphics&, juce::AlertWindow&, const juce::Rectangle<int>& textArea, juce::TextLayout&) override;

    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& background, bool highlighted,
                               bool down) override;

    /** The colour of the ring around the button that has the keyboard focus. */
    static juce::Colour focusRingColour();

    /** Gives the laid-out box a desktop window made at its final size, and keeps that size while
        the box is open. The framework makes a box's window before it lays the box out, so the
        window manager is asked for every size the box passes through; one that answers late or
        out of order hands back an earlier size, which the framework takes as the box's own, and
        the buttons then lie below the window's edge. Boxes made by this look-and-feel are settled
        already; a box made directly is settled before it is shown. */
    static void settleOnDesktop (juce::AlertWindow& box);

private:
    /** Keeps the keyboard inside the open box. Return or Space presses the focused button, Tab
        moves the focus to the box's next button. The focus goes back to the box when the
        desktop hands it to a window the box blocks: the framework would focus what had the
        focus there last. The framework also drops the desktop's focus news that arrive after
        the focus has moved on (a box that had it for a moment, a window it never saw lose it),
        and then nothing changes that a listener would hear: while a box is open, where the
        desktop's focus is is also looked at every 50 ms. */
    struct FocusKeeper final : juce::KeyListener,
                               juce::FocusChangeListener,
                               juce::Timer
    {
        bool keyPressed (const juce::KeyPress&, juce::Component* button) override;
        void globalFocusChanged (juce::Component* focused) override;
        void timerCallback() override;
        void keepInside (juce::AlertWindow& box);

        /** The box's button that had the focus last, as seen at once (the framework tells its
            focus listeners later, what has the focus by then). */
        juce::WeakReference<juce::Component> lastInside;
    };

    /** Answers a size of a box's window other than the one the box was shown at with the box's
        own. A window manager that keeps to a size of its own has it after a few answers, rather
        than the two trading sizes for as long as the box is open. */
    struct SizeKeeper final : juce::ComponentListener
    {
        void keep (juce::Component& box);
        void componentMovedOrResized (juce::Component& box, bool moved, bool resized) override;
        void componentBeingDeleted (juce::Component& box) override;

        struct Kept
        {
            int width = 0, height = 0, answersLeft = 0;
        };
        std::map<juce::Component*, Kept> kept;
    };

    FocusKeeper focusKeeper;
    SizeKeeper sizeKeeper;
};
