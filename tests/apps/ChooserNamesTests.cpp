// The framework's own file chooser (where the desktop offers none) beside a folder whose name is
// not UTF-8: the framework reads such a name past its end, so the entry would show, and fill the
// file field, under a name that names nothing. The listing keeps it out; every entry it shows is
// there under the name shown.

#include "StudioDialogFixture.h"
#include "WindowTestSupport.h"

namespace
{

using namespace tolv::app::test;
namespace fs = std::filesystem;

class ChooserNamesTest : public StudioDialogTest
{
};

TEST_F (ChooserNamesTest, ANameThatIsNotUtf8NeitherShowsNorFillsTheFileField)
{
    if (juce::FileChooser::isPlatformDialogAvailable())
        GTEST_SKIP() << "the desktop's own chooser is installed here";
    fs::create_directories (library / "l\xe9" "b");
    fs::create_directories (library / "Plain");
    show();

    button ("libraryButton").triggerClick();
    juce::FileChooserDialogBox* box = nullptr;
    ASSERT_TRUE (pumpMessagesUntil ([&] { return (box = findWindow<juce::FileChooserDialogBox>()) != nullptr && box->isShowing(); }));
    auto* browser = findInside<juce::FileBrowserComponent> (*box);
    auto* listing = findInside<juce::FileListComponent> (*box);
    ASSERT_NE (listing, nullptr);
    auto& contents = listing->directoryContentsList;
    ASSERT_TRUE (pumpMessagesUntil ([&] { return ! contents.isStillLoading(); }));

    juce::StringArray shown;
    for (int i = 0; i < contents.getNumFiles(); ++i)
        shown.add (contents.getFile (i).getFileName());
    EXPECT_EQ (shown.joinIntoString ("|").toStdString(), "Plain");

    // On screen, checked once by eye and guarded here: one row with a name, nothing below it.
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile ("screenshots/chooser-names.png");
    file.getParentDirectory().createDirectory();
    const auto rowOnScreen = [&] (int row) {
        const auto area = listing->getScreenBounds();
        return juce::Rectangle<int> (area.getX() + 4, area.getY() + row * listing->getRowHeight(), area.getWidth() - 24, listing->getRowHeight());
    };
    const auto inked = [] (const juce::Image& part) { return countPixels (part, [] (juce::Colour c) { return c.getBrightness() > 0.6f; }); };
    juce::Image shot;
    ASSERT_TRUE (pumpMessagesUntil ([&] {
        shot = screenshot (file);
        return inked (shot.getClippedImage (rowOnScreen (0))) > 20;
    })) << "the listing is drawn";
    EXPECT_EQ (inked (shot.getClippedImage (rowOnScreen (1))), 0) << "no second row";

    // What the file field takes from each row is the name of a folder that is there.
    auto* field = findInside<juce::TextEditor> (*browser);
    ASSERT_NE (field, nullptr);
    for (int row = 0; row < contents.getNumFiles(); ++row)
    {
        listing->selectRow (row);
        ASSERT_TRUE (pumpMessagesUntil ([&] { return field->getText().isNotEmpty(); }));
        EXPECT_TRUE (fs::is_directory (library / field->getText().toStdString())) << field->getText();
    }

    buttonIn (*box, "Cancel")->triggerClick();
    ASSERT_TRUE (pumpMessagesUntil ([] { return findWindow<juce::FileChooserDialogBox>() == nullptr; }));
}

} // namespace
