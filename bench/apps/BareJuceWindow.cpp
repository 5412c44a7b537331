// A window of the studio's size that draws nothing but its background: what the framework itself
// costs a program while its window is shown and nothing changes. The start-up and idle benchmark
// measures it beside the studio, so that the studio's own share of its idle cost can be read off.

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace
{

class BareWindow final : public juce::DocumentWindow
{
public:
    BareWindow()
        : juce::DocumentWindow ("Bare window", juce::Colour::fromString ("ff0d1215"), juce::DocumentWindow::closeButton, true)
    {
        setUsingNativeTitleBar (true);
        centreWithSize (780, 850);
        setVisible (true);
    }

    void closeButtonPressed() override { juce::JUCEApplication::quit(); }
};

class BareApplication final : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "Bare window"; }
    const juce::String getApplicationVersion() override { return "1"; }
    void initialise (const juce::String&) override { window = std::make_unique<BareWindow>(); }
    void shutdown() override { window.reset(); }

private:
    std::unique_ptr<BareWindow> window;
};

} // namespace

START_JUCE_APPLICATION (BareApplication)
