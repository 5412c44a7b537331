#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <optional>

/**
    A component of fixed size shown smaller, keeping its proportions: the content of a window
    whose screen is too small for the component's own size. Input reaches the component through
    the same scale.
*/
class ScaledContent final : public juce::Component
{
public:
    explicit ScaledContent (std::unique_ptr<juce::Component> content);
    ~ScaledContent() override;

    /** Shows the content at this scale (1 is its own size) and takes its size at that scale. */
    void setScale (float scale);
    float getScale() const noexcept { return scale; }

    /** The content's size at scale 1. */
    juce::Point<int> getNaturalSize() const noexcept { return naturalSize; }
    juce::Component& getContent() noexcept { return *content; }

    void resized() override;

private:
    std::unique_ptr<juce::Component> content;
    juce::Point<int> naturalSize;
    float scale = 1.0f;
};

/** Where a window goes in a work area and at which scale its content is shown. */
struct WindowFit
{
    /** The largest scale, at most 1, at which the window with its frame fits the work area. */
    float scale = 1.0f;

    /** The window with its frame: where it is, when that lies inside the work area at this
        scale, else in the middle of the work area. */
    juce::Rectangle<int> outer;

    /** Whether the window must move: it does not lie inside the work area. */
    bool moves = false;

    /** content: the content's size at scale 1; chrome: what the window draws around it (a menu
        bar); frame: what the window manager draws around the window; current: where the
        window's own area is now. */
    static WindowFit of (juce::Rectangle<int> workArea, juce::BorderSize<int> frame, juce::BorderSize<int> chrome,
                         juce::Point<int> content, juce::Rectangle<int> current);
};

/**
    Keeps a window whose content is a ScaledContent inside the work area of its screen: where the
    work area is smaller than the window, the content is shown smaller; a window that does not
    lie inside is moved to the middle of it. It fits when made, whenever asked (when the window is
    shown again), and once more when the window manager first tells the size of its frame.
*/
class WorkAreaFit final : private juce::ComponentListener
{
public:
    WorkAreaFit (juce::ResizableWindow& window, ScaledContent& content);
    ~WorkAreaFit() override;

    void fit();

    /** What is taken for the frame's size until the window manager tells it: a title bar. */
    static juce::BorderSize<int> assumedFrame();

private:
    void componentMovedOrResized (juce::Component&, bool wasMoved, bool wasResized) override;
    void componentVisibilityChanged (juce::Component&) override;
    std::optional<juce::BorderSize<int>> knownFrame() const;

    juce::ResizableWindow& window;
    ScaledContent& content;
    bool fittedToKnownFrame = false;
};
