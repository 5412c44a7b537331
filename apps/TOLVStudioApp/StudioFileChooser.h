#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

/**
    The window's chooser of files and folders: the desktop's own where one is installed, else the
    framework's browser in a box of its own.

    The framework's browser reads a name that is not UTF-8 past its end: such an entry would be
    listed, and fill the file field, under a name that names nothing (a folder so named cannot
    be the library anyway). Its listing here leaves out every entry whose name it did not read whole.
*/
class StudioFileChooser
{
public:
    /** patterns: as the framework's chooser takes them ("*.wav;*.wave"), or empty for folders. */
    StudioFileChooser (const juce::String& title, const juce::File& start, const juce::String& patterns);
    ~StudioFileChooser();

    /** Opens the chooser with the framework's browser flags; done receives the chosen file, or
        juce::File() when the user cancelled. done may destroy the chooser. */
    void launchAsync (int flags, std::function<void (const juce::File&)> done);

private:
    class Browser;

    juce::String title;
    juce::File start;
    juce::String patterns;
    std::unique_ptr<juce::FileChooser> desktopChooser;
    std::unique_ptr<juce::WildcardFileFilter> filter;
    std::unique_ptr<Browser> browser;
    std::unique_ptr<juce::FileChooserDialogBox> box;
};
