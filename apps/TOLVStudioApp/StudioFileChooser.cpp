#include "StudioFileChooser.h"

#include <cstring>

namespace
{

/** Whether the framework read the entry's name whole: UTF-8 text that ends where its bytes end
    (a name read past its end carries the terminator and what lay behind it). */
bool nameReadWhole (const juce::File& entry)
{
    const auto path = entry.getFullPathName();
    const auto* bytes = path.toRawUTF8();
    const auto length = std::strlen (bytes);
    return length == path.getNumBytesAsUTF8() && juce::CharPointer_UTF8::isValidString (bytes, static_cast<int> (length));
}

} // namespace

/** Lists only the entries whose names the framework read whole. */
class StudioFileChooser::Browser final : public juce::FileBrowserComponent
{
public:
    using FileBrowserComponent::FileBrowserComponent;

    bool isFileSuitable (const juce::File& file) const override
    {
        return nameReadWhole (file) && FileBrowserComponent::isFileSuitable (file);
    }

    bool isDirectorySuitable (const juce::File& folder) const override
    {
        return nameReadWhole (folder) && FileBrowserComponent::isDirectorySuitable (folder);
    }
};

StudioFileChooser::StudioFileChooser (const juce::String& titleToShow, const juce::File& startingPoint,
                                      const juce::String& filePatterns)
    : title (titleToShow), start (startingPoint), patterns (filePatterns)
{
}

StudioFileChooser::~StudioFileChooser()
{
    if (box != nullptr)
        box->exitModalState (0);
}

void StudioFileChooser::launchAsync (int flags, std::function<void (const juce::File&)> done)
{
    if (juce::FileChooser::isPlatformDialogAvailable())
    {
        desktopChooser = std::make_unique<juce::FileChooser> (title, start, patterns, true);
        desktopChooser->launchAsync (flags, [done = std::move (done)] (const juce::FileChooser& chooser) { done (chooser.getResult()); });
        return;
    }

    // The framework's own chooser shows files of the patterns and, when folders are chosen, every folder.
    const bool files = (flags & juce::FileBrowserComponent::canSelectFiles) != 0;
    const bool folders = (flags & juce::FileBrowserComponent::canSelectDirectories) != 0;
    filter = std::make_unique<juce::WildcardFileFilter> (files ? patterns : juce::String(), folders ? "*" : juce::String(), juce::String());
    browser = std::make_unique<Browser> (flags, start, filter.get(), nullptr);
    // The listing starts inside the framework's constructor, before this browser's own filter
    // exists: list again with it.
    browser->refresh();
    box = std::make_unique<juce::FileChooserDialogBox> (title, juce::String(), *browser, false,
                                                        browser->findColour (juce::AlertWindow::backgroundColourId));
    box->centreWithDefaultSize (nullptr);
    // A chooser destroyed while open answers nothing.
    box->enterModalState (true, juce::ModalCallbackFunction::create (
                                    [shown = juce::Component::SafePointer<juce::Component> (box.get()), this, done = std::move (done)] (int result) {
                                        if (shown == nullptr)
                                            return;
                                        const auto chosen = result != 0 ? browser->getSelectedFile (0) : juce::File();
                                        done (chosen);
                                    }));
}
