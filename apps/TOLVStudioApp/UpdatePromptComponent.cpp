/*
 * A dialog offering a newer release. It shows the current and available version and build, the
 * release summary, and buttons to download, open the release notes or dismiss. show builds the
 * prompt, wraps it in a DialogWindow launched asynchronously, and routes failures to open an
 * address to a warning on the main window while that window still exists. Every button closes the
 * dialog through its parent DialogWindow. Opening an address goes through runDesktopRequest, so
 * its result may arrive after the prompt is gone. The window's look-and-feel is set on
 * construction and cleared on destruction.
 */
#include "UpdatePromptComponent.h"

#include "DesktopRequest.h"
#include "MessageBoxes.h"
#include "Palette.h"
#include "TOLVUpdateService.h"

UpdatePromptComponent::UpdatePromptComponent (juce::LookAndFeel& windowLookAndFeel, juce::Image logoImage,
                                              juce::String currentVersion, int currentBuild, TOLVUpdateInfo release)
    : logo (std::move (logoImage)),
      info (std::move (release)),
      currentText ("CURRENT  v" + currentVersion + "  /  BUILD " + juce::String (currentBuild)),
      availableText ("AVAILABLE  v" + info.latestVersion + "  /  BUILD " + juce::String (info.latestBuild))
{
    // The look-and-feel is cleared again in the destructor, so the prompt never keeps a pointer to
    // a look-and-feel it does not own.
    setLookAndFeel (&windowLookAndFeel);

    // The look-and-feel draws a button's on-colour as its outline.
    downloadButton.setColour (juce::TextButton::buttonOnColourId, Palette::accent.withAlpha (0.82f));
    downloadButton.setColour (juce::TextButton::textColourOffId, Palette::accent);

    // Addresses come from the update service: the opener refuses anything but https (and
    // loopback http), so a "file:" or shell-laden address never reaches the desktop.
    downloadButton.onClick = [this] { openAndClose (info.downloadUrl); };
    releaseNotesButton.onClick = [this]
    {
        // The button is hidden when there is no notes address, so the else branch only guards a
        // click that the layout should not allow.
        if (info.releaseNotesUrl.isNotEmpty())
            openAndClose (info.releaseNotesUrl);
        else
            close();
    };
    laterButton.onClick = [this] { close(); };

    addAndMakeVisible (downloadButton);
    // The button is added hidden and shown only when an address exists. resized tests this
    // visibility, so no gap is left where it would stand.
    addChildComponent (releaseNotesButton);
    releaseNotesButton.setVisible (info.releaseNotesUrl.isNotEmpty());
    addAndMakeVisible (laterButton);

    setSize (width, height);
}

UpdatePromptComponent::~UpdatePromptComponent()
{
    setLookAndFeel (nullptr);
}

void UpdatePromptComponent::openAndClose (const juce::String& address)
{
    // The prompt is gone by the time the answer comes: the report goes to whoever asked for it.
    runDesktopRequest ([target = address.toStdString()] { return tolv::app::openWebAddress (target); },
                       [report = onAddressNotOpened, address] (const juce::String& problem) {
                           if (report)
                               report (address, problem);
                       });
    // The dialog closes at once, without waiting for the desktop to answer.
    close();
}

void UpdatePromptComponent::close()
{
    // Does nothing when the prompt is not inside a DialogWindow.
    if (auto* dialog = findParentComponentOfClass<juce::DialogWindow>())
        dialog->exitModalState (0);
}

void UpdatePromptComponent::paint (juce::Graphics& g)
{
    const auto w = getWidth();
    const auto h = getHeight();

    g.fillAll (Palette::background);
    g.setColour (Palette::border);
    g.drawRect (getLocalBounds().toFloat().reduced (0.5f), 1.0f);

    g.setColour (Palette::panel);
    // A 70-pixel header band across the top and a 3-pixel accent strip down the left edge.
    g.fillRect (0, 0, w - 1, 70);
    g.setColour (Palette::accent);
    g.fillRect (0, 0, 3, h - 1);

    g.fillEllipse (22.0f, 17.0f, 38.0f, 38.0f);
    if (logo.isValid())
        g.drawImage (logo, juce::Rectangle<float> (29.0f, 24.0f, 24.0f, 24.0f), juce::RectanglePlacement::centred);

    const auto line = [&g] (const juce::String& text, juce::Colour colour, juce::Font font, juce::Rectangle<int> area)
    {
        g.setColour (colour);
        g.setFont (font);
        g.drawText (text, area, juce::Justification::centredLeft, true);
    };
    const juce::Font small (10.5f, juce::Font::bold);
    line ("VORN AUDIO", Palette::brandPink, small, { 76, 15, 190, 16 });
    line ("DRAVLIN UPDATE AVAILABLE", Palette::textBright, juce::Font (21.0f, juce::Font::bold), { 76, 31, 410, 28 });
    line (currentText, Palette::textMuted, small, { 24, 92, 465, 18 });
    line (availableText, Palette::accent, small, { 24, 115, 465, 18 });

    g.setColour (Palette::text);
    g.setFont (juce::Font (13.0f));
    // An empty summary falls back to a stock sentence. The text is limited to two lines and may
    // squeeze to 90% width before being cut off.
    g.drawFittedText (info.summary.isNotEmpty() ? info.summary : juce::String ("A newer version of VORN DRAVLIN is ready."),
                      { 24, 148, 470, 42 }, juce::Justification::topLeft, 2, 0.9f);

    g.setColour (Palette::border.withAlpha (0.82f));
    g.fillRect (24, 205, 472, 1);
}

void UpdatePromptComponent::resized()
{
    // Filled from the right: LATER, then RELEASE NOTES when shown, then DOWNLOAD UPDATE, each
    // as wide as it may be and as the room left allows.
    auto row = juce::Rectangle<int> (24, 236, std::max (getWidth() - 48, 0), std::max (getHeight() - 250, 0));
    // Never removes more than remains, so a narrow prompt yields zero-width buttons rather than
    // negative rectangles.
    const auto take = [&row] (int wanted) { return row.removeFromRight (std::min (row.getWidth(), wanted)); };
    constexpr int gap = 10;

    laterButton.setBounds (take (78));
    take (gap);
    if (releaseNotesButton.isVisible())
    {
        releaseNotesButton.setBounds (take (126));
        take (gap);
    }
    downloadButton.setBounds (take (150));
}

void UpdatePromptComponent::show (juce::Component& window, juce::LookAndFeel& windowLookAndFeel, const juce::Image& logo,
                                  const TOLVUpdateInfo& info)
{
    juce::DialogWindow::LaunchOptions options;
    options.dialogTitle = {};
    options.dialogBackgroundColour = Palette::background;
    auto prompt = std::make_unique<UpdatePromptComponent> (windowLookAndFeel, logo, TOLVUpdateService::currentVersion(),
                                                           TOLVUpdateService::currentBuild, info);
    // A SafePointer, so a report that arrives after the main window has closed is dropped
    // silently.
    prompt->onAddressNotOpened = [owner = juce::Component::SafePointer<juce::Component> (&window)] (const juce::String& address,
                                                                                                   const juce::String& problem) {
        if (owner != nullptr)
            showOkMessage (*owner, juce::MessageBoxIconType::WarningIcon, "Could not open the address", address + "\n\n" + problem);
    };
    options.content.setOwned (prompt.release());
    options.componentToCentreAround = &window;
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = false;
    options.resizable = false;

    // The adjustments run only when launchAsync returns a dialog.
    if (auto* dialog = options.launchAsync())
    {
        dialog->setTitleBarHeight (0);

        // The dialog was sized for a title bar; without one it would hand the freed height to the
        // prompt, whose buttons would grow with it. The prompt keeps its own size, still centred.
        dialog->setContentComponentSize (width, height);
        // The size was just changed, so the dialog is centred again around the window.
        dialog->centreAroundComponent (&window, dialog->getWidth(), dialog->getHeight());
        // Keeps the prompt above the main window while it is open.
        dialog->setAlwaysOnTop (true);
    }
}
