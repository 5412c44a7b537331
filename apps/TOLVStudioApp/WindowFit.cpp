#include "WindowFit.h"

ScaledContent::ScaledContent (std::unique_ptr<juce::Component> shown)
    : content (std::move (shown)),
      naturalSize (content->getWidth(), content->getHeight())
{
    addAndMakeVisible (*content);
    setSize (naturalSize.x, naturalSize.y);
}

ScaledContent::~ScaledContent() = default;

void ScaledContent::setScale (float newScale)
{
    scale = newScale;
    setSize (juce::roundToInt (static_cast<float> (naturalSize.x) * scale), juce::roundToInt (static_cast<float> (naturalSize.y) * scale));
    resized();
}

void ScaledContent::resized()
{
    content->setBounds (0, 0, naturalSize.x, naturalSize.y);
    content->setTransform (scale == 1.0f ? juce::AffineTransform() : juce::AffineTransform::scale (scale));
}

//==============================================================================
WindowFit WindowFit::of (juce::Rectangle<int> workArea, juce::BorderSize<int> frame, juce::BorderSize<int> chrome,
                         juce::Point<int> content, juce::Rectangle<int> current)
{
    const auto fixedWidth = frame.getLeftAndRight() + chrome.getLeftAndRight();
    const auto fixedHeight = frame.getTopAndBottom() + chrome.getTopAndBottom();
    const auto widthScale = static_cast<float> (workArea.getWidth() - fixedWidth) / static_cast<float> (content.x);
    const auto heightScale = static_cast<float> (workArea.getHeight() - fixedHeight) / static_cast<float> (content.y);

    // A screen too small even for a window a tenth of the size gets that tenth.
    WindowFit fit;
    fit.scale = juce::jlimit (0.1f, 1.0f, std::min (widthScale, heightScale));

    // Rounded down, so that the window never outgrows the room it was scaled for.
    const auto width = static_cast<int> (static_cast<float> (content.x) * fit.scale) + fixedWidth;
    const auto height = static_cast<int> (static_cast<float> (content.y) * fit.scale) + fixedHeight;
    const auto here = frame.addedTo (current).withSize (width, height);
    fit.moves = ! workArea.contains (here);
    fit.outer = fit.moves ? here.withCentre (workArea.getCentre()) : here;
    return fit;
}

//==============================================================================
WorkAreaFit::WorkAreaFit (juce::ResizableWindow& fitted, ScaledContent& scaled)
    : window (fitted),
      content (scaled)
{
    window.addComponentListener (this);
    fit();
}

WorkAreaFit::~WorkAreaFit()
{
    window.removeComponentListener (this);
}

juce::BorderSize<int> WorkAreaFit::assumedFrame()
{
    return { 32, 0, 0, 0 };
}

std::optional<juce::BorderSize<int>> WorkAreaFit::knownFrame() const
{
    if (auto* peer = window.getPeer())
        if (const auto frame = peer->getFrameSizeIfPresent())
            return *frame;
    return std::nullopt;
}

void WorkAreaFit::fit()
{
    const auto& displays = juce::Desktop::getInstance().getDisplays();
    const auto* display = displays.getDisplayForRect (window.getScreenBounds());
    if (display == nullptr)
        display = displays.getPrimaryDisplay();
    if (display == nullptr)
        return;

    const auto known = knownFrame();
    const auto frame = known.value_or (assumedFrame());
    const auto chrome = window.getContentComponentBorder();
    const auto natural = content.getNaturalSize();

    const auto fit = WindowFit::of (display->userArea, frame, chrome, natural, window.getScreenBounds());
    if (fit.scale != content.getScale())
        content.setScale (fit.scale);

    // A window inside the work area stays where it is: shown again after it was minimised, it
    // comes back where the user left it.
    if (! fit.moves)
        return;

    // Until the window manager tells the frame, the window goes where its frame is asked to go,
    // and the frame goes there: its own area lies below it.
    const auto position = known ? frame.subtractedFrom (fit.outer).getPosition() : fit.outer.getPosition();
    window.setTopLeftPosition (position);
}

void WorkAreaFit::componentVisibilityChanged (juce::Component&)
{
    // JUCE sends the window's position once more when it first paints. Done after a window
    // manager that tells no frame has placed the window, that moves the frame to where the
    // window itself is, a title bar lower. Painted now, before the window is mapped, the
    // position sent is the one asked for.
    if (window.isVisible())
        if (auto* peer = window.getPeer())
            peer->performAnyPendingRepaintsNow();
}

void WorkAreaFit::componentMovedOrResized (juce::Component&, bool, bool)
{
    if (fittedToKnownFrame || ! knownFrame())
        return;

    fittedToKnownFrame = true;
    fit();
}
