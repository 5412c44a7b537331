#include "StatusItem.h"

#include "StudioIntegration.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace
{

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

/** The image at the size the tray gives the icon: shrunk to fit, never enlarged, at the top left. */
tolv::app::StatusIconPixels statusIconPixels (int width, int height)
{
    juce::Image canvas (juce::Image::ARGB, width, height, true);
    {
        juce::Graphics g (canvas);
        g.drawImage (statusIconImage(), canvas.getBounds().toFloat(),
                     juce::RectanglePlacement::xLeft | juce::RectanglePlacement::yTop | juce::RectanglePlacement::onlyReduceInSize);
    }

    tolv::app::StatusIconPixels pixels { width, height, {} };
    pixels.argb.reserve ((size_t) (width * height));
    const juce::Image::BitmapData bitmap (canvas, juce::Image::BitmapData::readOnly);

    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels.argb.push_back (bitmap.getPixelColour (x, y).getPixelARGB().getInARGBMaskOrder());

    return pixels;
}

} // namespace

StatusItem::StatusItem()
    : icon (statusIconPixels)
{
    icon.onClick = [this] { onOpen(); };
    icon.onContextClick = [this] { openMenu(); };
}

// The menu may answer after the item is gone, as the program ends.
void StatusItem::openMenu()
{
    onMenuOpening();
    tolv::app::showStatusItemMenu (isPaused(), [this, alive = std::weak_ptr<bool> (lifetime)] (int tag)
    {
        if (! alive.expired())
            actOn (tag);
    });
}

void StatusItem::actOn (int tag)
{
    switch (tag)
    {
        case openTag:        onOpen(); break;
        case togglePauseTag: onTogglePause(); break;
        case quitTag:        onQuit(); break;
        default:             break;
    }
}
