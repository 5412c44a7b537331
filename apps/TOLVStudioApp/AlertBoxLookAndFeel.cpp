/*
 * Draws the studio's message boxes and keeps the size of their windows and the keyboard's focus on
 * them while they are open. createAlertWindow builds a box with the framework's layout, widens it,
 * moves its buttons, and hooks the shared FocusKeeper and SizeKeeper onto it. It then calls
 * settleOnDesktop, which remakes the box's desktop window at its final size. One function-local
 * static instance owns both keepers, so all boxes share them. The focus timer runs while a modal
 * AlertWindow is open and stops itself once none is.
 */
#include "AlertBoxLookAndFeel.h"

#include "Palette.h"

namespace
{

// The text of a box starts this far from its left edge when it has an icon (the framework's
// layout reserves the space), and its title this far from the top.
constexpr int iconColumnWidth = 80;
constexpr int textTop = 30;
constexpr int iconSize = 48;

// How often a box answers a window size it was not shown at with its own.
constexpr int sizeAnswers = 3;

/** The icon's shape with its sign cut out of it, as the framework draws it. */
juce::Path iconPath (juce::MessageBoxIconType type, juce::Rectangle<float> area)
{
    juce::Path icon;
    // Any type other than warning or question gets "i"; drawAlertBox never passes NoIcon.
    juce::String sign = "i";
    if (type == juce::MessageBoxIconType::WarningIcon)
    {
        sign = "!";
        icon.addTriangle (area.getCentreX(), area.getY(), area.getRight(), area.getBottom(), area.getX(), area.getBottom());
        icon = icon.createPathWithRoundedCorners (3.0f);
    }
    else
    {
        if (type == juce::MessageBoxIconType::QuestionIcon)
            sign = "?";
        icon.addEllipse (area);
    }

    juce::GlyphArrangement glyphs;
    glyphs.addFittedText ({ area.getHeight() * 0.9f, juce::Font::bold }, sign, area.getX(), area.getY(), area.getWidth(),
                          area.getHeight(), juce::Justification::centred, 1);
    glyphs.createPath (icon);
    // Even-odd filling turns the sign's glyph, which lies over the shape, into a hole in it.
    icon.setUsingNonZeroWinding (false);
    return icon;
}

juce::AlertWindow* openBox()
{
    // Null when nothing is modal or the modal component is not an AlertWindow.
    return dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent());
}

/** Whether the desktop's focus is on one of the program's windows that the open box blocks (not on
    another program's, which keeps it). */
bool desktopFocusIsBehindTheBox()
{
    for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i)
    {
        auto* peer = juce::ComponentPeer::getPeer (i);
        if (peer->getComponent().isCurrentlyBlockedByAnotherModalComponent() && peer->isFocused())
            return true;
    }
    return false;
}

} // namespace

AlertBoxLookAndFeel& AlertBoxLookAndFeel::shared()
{
    // A function-local static, made on first call and kept until the program ends.
    static AlertBoxLookAndFeel instance;
    return instance;
}

juce::Rectangle<int> AlertBoxLookAndFeel::iconArea()
{
    // With the constants above this is {16, 30, 48, 48}: (80 - 48) / 2 = 16 centres the icon in
    // its column.
    return { (iconColumnWidth - iconSize) / 2, textTop, iconSize, iconSize };
}

juce::AlertWindow* AlertBoxLookAndFeel::createAlertWindow (const juce::String& title, const juce::String& message,
                                                            const juce::String& button1, const juce::String& button2,
                                                            const juce::String& button3, juce::MessageBoxIconType iconType,
                                                            int numButtons, juce::Component* associatedComponent)
{
    auto* box = LookAndFeel_V2::createAlertWindow (title, message, button1, button2, button3, iconType, numButtons,
                                                   associatedComponent);

    // The box lays itself out again for this look-and-feel; the framework's margins follow.
    box->setLookAndFeel (this);
    // Grows each side by 25, so the box is 50 wider and 50 taller; the children keep their offsets
    // from the box's old top-left corner.
    box->setBounds (box->getBounds().expanded (25));
    juce::Desktop::getInstance().addFocusChangeListener (&focusKeeper);
    // Restarted by each new box; timerCallback stops it once no box is open.
    focusKeeper.startTimer (50);
    for (auto* child : box->getChildren())
    {
        if (auto* button = dynamic_cast<juce::TextButton*> (child))
        {
            // +25 puts the buttons back where they stood against the old left edge; +40 also drops
            // them 15 below where they stood.
            button->setTopLeftPosition (button->getPosition() + juce::Point<int> (25, 40));
            button->addKeyListener (&focusKeeper);
        }
    }
    // Last, so that the box's size and its buttons' places are final when its window is made.
    settleOnDesktop (*box);
    return box;
}

void AlertBoxLookAndFeel::settleOnDesktop (juce::AlertWindow& box)
{
    box.removeFromDesktop();
    box.addToDesktop();
    // Through shared(), since this method is static and has no this.
    shared().sizeKeeper.keep (box);
}

void AlertBoxLookAndFeel::drawAlertBox (juce::Graphics& g, juce::AlertWindow& alert, const juce::Rectangle<int>&,
                                        juce::TextLayout& textLayout)
{
    constexpr float cornerSize = 4.0f;
    g.setColour (alert.findColour (juce::AlertWindow::outlineColourId));
    g.drawRoundedRectangle (alert.getLocalBounds().toFloat(), cornerSize, 2.0f);

    // The fill and the clip stay 1 pixel inside, so the outer half of the 2-pixel outline stays
    // visible.
    const auto bounds = alert.getLocalBounds().reduced (1);
    g.reduceClipRegion (bounds);
    g.setColour (alert.findColour (juce::AlertWindow::backgroundColourId));
    g.fillRoundedRectangle (bounds.toFloat(), cornerSize);

    int textLeft = bounds.getX();
    if (const auto type = alert.getAlertType(); type != juce::MessageBoxIconType::NoIcon)
    {
        g.setColour (type == juce::MessageBoxIconType::WarningIcon ? juce::Colour (0x66ff2a00)
                                                                    : juce::Colour (0xff00b0b9).withAlpha (0.4f));
        g.fillPath (iconPath (type, iconArea().toFloat()));
        // The text moves right by the icon's 80-pixel column only when an icon is drawn.
        textLeft += iconColumnWidth;
    }

    g.setColour (alert.findColour (juce::AlertWindow::textColourId));
    // The text's height leaves room for the button row and a 20-pixel gap below it.
    textLayout.draw (g, juce::Rectangle<int> (textLeft, textTop, bounds.getWidth(),
                                              bounds.getHeight() - getAlertWindowButtonHeight() - 20)
                            .toFloat());
}

void AlertBoxLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& background,
                                                bool highlighted, bool down)
{
    LookAndFeel_V4::drawButtonBackground (g, button, background, highlighted, down);
    if (! button.hasKeyboardFocus (false))
        return;

    g.setColour (focusRingColour());
    g.drawRoundedRectangle (button.getLocalBounds().toFloat().reduced (1.0f), 4.0f, 2.0f);
}

juce::Colour AlertBoxLookAndFeel::focusRingColour()
{
    return Palette::accent;
}

void AlertBoxLookAndFeel::SizeKeeper::keep (juce::Component& box)
{
    // The listener is added once per box; keeping a box again only resets its size and its three
    // answers.
    if (kept.count (&box) == 0)
        box.addComponentListener (this);
    kept[&box] = { box.getWidth(), box.getHeight(), sizeAnswers };
}

void AlertBoxLookAndFeel::SizeKeeper::componentMovedOrResized (juce::Component& box, bool, bool resized)
{
    auto found = kept.find (&box);
    // Once a box has used up its answers, whatever size its window takes stays.
    if (! resized || found == kept.end() || found->second.answersLeft == 0)
        return;

    auto& size = found->second;
    // The echo of this keeper's own setSize matches the kept size and costs no answer.
    if (box.getWidth() == size.width && box.getHeight() == size.height)
        return;

    --size.answersLeft;
    box.setSize (size.width, size.height);
}

void AlertBoxLookAndFeel::SizeKeeper::componentBeingDeleted (juce::Component& box)
{
    box.removeComponentListener (this);
    // Erased so that a later component at the same address starts afresh.
    kept.erase (&box);
}

bool AlertBoxLookAndFeel::FocusKeeper::keyPressed (const juce::KeyPress& key, juce::Component* component)
{
    auto* button = dynamic_cast<juce::Button*> (component);
    // Keys reaching an unfocused button, or a component that is not a button, go on to other
    // listeners.
    if (button == nullptr || ! button->hasKeyboardFocus (false))
        return false;

    if (key.isKeyCode (juce::KeyPress::tabKey))
    {
        // Shift+Tab goes backwards; returning true keeps the framework's own Tab handling from
        // running.
        button->moveKeyboardFocusToSibling (! key.getModifiers().isShiftDown());
        // Recorded now, because globalFocusChanged hears of the move only later.
        if (auto* focused = juce::Component::getCurrentlyFocusedComponent(); button->getParentComponent()->isParentOf (focused))
            lastInside = focused;
        return true;
    }

    // A disabled button, or any key other than Return or Space, is left to other handlers.
    if (! button->isEnabled() || ! (key.isKeyCode (juce::KeyPress::returnKey) || key.isKeyCode (juce::KeyPress::spaceKey)))
        return false;

    button->triggerClick();
    return true;
}

void AlertBoxLookAndFeel::FocusKeeper::globalFocusChanged (juce::Component* focused)
{
    // Focus moving inside the open box is recorded; focus moving anywhere else is pulled back into
    // the box.
    if (auto* box = openBox(); box != nullptr && box->isParentOf (focused))
        lastInside = focused;
    else if (box != nullptr)
        keepInside (*box);
}

void AlertBoxLookAndFeel::FocusKeeper::timerCallback()
{
    if (auto* box = openBox())
        keepInside (*box);
    else
        stopTimer();
}

void AlertBoxLookAndFeel::FocusKeeper::keepInside (juce::AlertWindow& box)
{
    auto* peer = box.getPeer();
    // A box that is not yet, or no longer, on the desktop has no window to give the focus to.
    if (peer == nullptr)
        return;

    // The framework may still think a button of the box has the focus that the desktop gave a
    // window behind: then only the desktop's focus comes back.
    if (auto* focused = juce::Component::getCurrentlyFocusedComponent(); box.isParentOf (focused))
    {
        // The component focus is already right, so only the native window takes the focus back.
        if (desktopFocusIsBehindTheBox())
            peer->grabFocus();
    }
    else if (peer->isFocused() || desktopFocusIsBehindTheBox())
    {
        (box.isParentOf (lastInside.get()) ? lastInside.get() : &box)->grabKeyboardFocus();
    }
}
