// The window's side of the update check: the CHECK UPDATES button's cycle and the prompt that
// offers a newer release.

#include "StudioComponent.h"

#include "MessageBoxes.h"
#include "TOLVUpdateService.h"
#include "UpdatePromptComponent.h"

namespace
{

/** The button's text while a result is shown. */
juce::String resultButtonText (int kind)
{
    switch (kind)
    {
        case TOLVUpdateResult::updateAvailable: return "UPDATE AVAILABLE";
        case TOLVUpdateResult::upToDate:        return "UP TO DATE";
        case TOLVUpdateResult::noRelease:       return "NO RELEASE YET";
        default:                                return "COULDN'T CHECK";
    }
}

constexpr int resultShownMilliseconds = 3000;

} // namespace

void StudioComponent::checkForUpdates()
{
    checkUpdatesButton.setEnabled (false);
    checkUpdatesButton.setButtonText ("CHECKING...");

    TOLVUpdateService::checkForUpdates ([window = SafePointer<StudioComponent> (this)] (TOLVUpdateResult result) {
        if (window != nullptr)
            window->showUpdateResult (result);
    });
}

void StudioComponent::showUpdateResult (const TOLVUpdateResult& result)
{
    const auto text = resultButtonText (result.kind);
    checkUpdatesButton.setEnabled (true);
    checkUpdatesButton.setButtonText (text);

    if (result.kind == TOLVUpdateResult::updateAvailable)
    {
        showAvailableUpdate (result.info);
        return;
    }

    const bool failed = result.kind == TOLVUpdateResult::failed;
    showOkMessage (*this, failed ? juce::MessageBoxIconType::WarningIcon : juce::MessageBoxIconType::InfoIcon,
                   failed ? juce::String (juce::CharPointer_UTF8 ("Couldn\xe2\x80\x99t check for updates")) : juce::String ("VORN DRAVLIN is current"),
                   result.message);

    // A check started meanwhile owns the button's text; only this result's text goes back.
    juce::Timer::callAfterDelay (resultShownMilliseconds, [window = SafePointer<StudioComponent> (this), text] {
        if (window != nullptr && window->checkUpdatesButton.getButtonText() == text)
            window->checkUpdatesButton.setButtonText ("CHECK UPDATES");
    });
}

void StudioComponent::showAvailableUpdate (const TOLVUpdateInfo info)
{
    UpdatePromptComponent::show (*this, lookAndFeel, logo, info);
}
