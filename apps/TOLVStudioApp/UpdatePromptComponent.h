#pragma once

#include "TOLVUpdateResult.h"

#include <juce_gui_basics/juce_gui_basics.h>

/** The content of the prompt that offers a newer release: the brand header, the current and the
    available version and build, the release's summary, and the buttons DOWNLOAD UPDATE, RELEASE
    NOTES (only when the release names its notes) and LATER. DOWNLOAD UPDATE and RELEASE NOTES
    open their address in the default browser; every button then closes the prompt, ending the
    enclosing dialog's modal state with 0. An address that does not open is reported to
    onAddressNotOpened, later, on the message thread.
*/
class UpdatePromptComponent : public juce::Component
{
public:
    UpdatePromptComponent (juce::LookAndFeel& windowLookAndFeel, juce::Image logo, juce::String currentVersion,
                           int currentBuild, TOLVUpdateInfo info);
    ~UpdatePromptComponent() override;

    std::function<void (const juce::String& address, const juce::String& problem)> onAddressNotOpened;

    static constexpr int width = 520;
    static constexpr int height = 286;

    void paint (juce::Graphics&) override;
    void resized() override;

    /** Shows the prompt for this release as an always-on-top modal dialog centred on the window,
        without a title bar; Escape closes it. An address that does not open is reported in a
        message box on the window. Returns at once.
    */
    static void show (juce::Component& window, juce::LookAndFeel& windowLookAndFeel, const juce::Image& logo,
                      const TOLVUpdateInfo& info);

private:
    void openAndClose (const juce::String& address);
    void close();

    juce::Image logo;
    TOLVUpdateInfo info;
    juce::String currentText;
    juce::String availableText;
    juce::TextButton downloadButton { "DOWNLOAD UPDATE" };
    juce::TextButton releaseNotesButton { "RELEASE NOTES" };
    juce::TextButton laterButton { "LATER" };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdatePromptComponent)
};
