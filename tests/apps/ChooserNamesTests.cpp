// The framework's own file chooser (where the desktop offers none) beside a folder whose name is
// not UTF-8: the framework reads such a name past its end, so the entry would show, and fill the
// file field, under a name that names nothing. The listing keeps it out; every entry it shows is
// there under the name shown.

#include "StudioDialogFixture.h"
#include "WindowTestSupport.h"

#include <optional>

namespace
{

using namespace tolv::app::test;
namespace fs = std::filesystem;

struct ChooserCase
{
    const char* name;
    int flags;
    const char* patterns;
    const char* listed;    // what the listing shows, in its order
    bool throughChange;    // opened by the window's CHANGE, on the library's folder
};

class ChooserNamesTest : public StudioDialogTest, public ::testing::WithParamInterface<ChooserCase>
{
};

TEST_P (ChooserNamesTest, ANameThatIsNotUtf8NeitherShowsNorFillsTheFileField)
{
    if (juce::FileChooser::isPlatformDialogAvailable())
        GTEST_SKIP() << "the desktop's own chooser is installed here";
    const auto place = library;
    for (const auto* name : { "l\xe9" "b", "Plain" })
        fs::create_directories (place / name);
    for (const auto* name : { "l\xe9" "b.wav", "Plain.wav" })
        tolv::studio::test::writeFile (place / name, "RIFF");
    show();

    StudioFileChooser chooser ("Choose", juce::File (place.string()), GetParam().patterns);
    std::optional<juce::File> answer;
    if (GetParam().throughChange)
        button ("libraryButton").triggerClick();
    else
        chooser.launchAsync (juce::FileBrowserComponent::openMode | GetParam().flags, [&] (const juce::File& chosen) { answer = chosen; });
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
    EXPECT_EQ (shown.joinIntoString ("|").toStdString(), GetParam().listed);

    // On screen, checked once by eye and guarded here: the rows with names, nothing below them.
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String ("screenshots/chooser-names-") + GetParam().name + ".png");
    file.getParentDirectory().createDirectory();
    const auto rowOnScreen = [&] (int row) {
        const auto area = listing->getScreenBounds();
        return juce::Rectangle<int> (area.getX() + 4, area.getY() + row * listing->getRowHeight(), area.getWidth() - 24, listing->getRowHeight());
    };
    const auto inked = [] (const juce::Image& part) { return countPixels (part, [] (juce::Colour c) { return c.getBrightness() > 0.6f; }); };
    const auto rows = juce::StringArray::fromTokens (GetParam().listed, "|", "").size();
    juce::Image shot;
    ASSERT_TRUE (pumpMessagesUntil ([&] {
        shot = screenshot (file);
        return inked (shot.getClippedImage (rowOnScreen (rows - 1))) > 20;
    })) << "the listing is drawn";
    EXPECT_EQ (inked (shot.getClippedImage (rowOnScreen (rows))), 0) << "no row more";

    // What the file field takes from a row (a folder's name in a chooser of files it does
    // not) is the name of an entry that is there.
    auto* field = findInside<juce::TextEditor> (*browser);
    ASSERT_NE (field, nullptr);
    for (int row = 0; row < contents.getNumFiles(); ++row)
    {
        listing->selectRow (row);
        ASSERT_TRUE (pumpMessagesUntil ([&] { return browser->getHighlightedFile() == contents.getFile (row); }));
        EXPECT_TRUE (field->isEmpty() || fs::exists (place / field->getText().toStdString())) << field->getText();
    }
    EXPECT_TRUE (field->getText().startsWith ("Plain")) << "the last row's name fills the field";

    juce::Component::SafePointer<juce::Component> shownBox (box);
    buttonIn (*box, "Cancel")->triggerClick();
    if (GetParam().throughChange)
    {
        ASSERT_TRUE (pumpMessagesUntil ([&] { return shownBox == nullptr; }));
        EXPECT_EQ (state->libraryDirectory().getFullPathName().toStdString(), library.string());
    }
    else
    {
        ASSERT_TRUE (pumpMessagesUntil ([&] { return answer.has_value(); }));
        EXPECT_EQ (*answer, juce::File()) << "cancelled";
    }
}

// CHANGE chooses folders; ADD MASTER (whose chooser starts where the program was started) chooses
// WAV files and lists folders to walk into.
INSTANTIATE_TEST_SUITE_P (
    Choosers, ChooserNamesTest,
    ::testing::Values (ChooserCase { "Library", juce::FileBrowserComponent::canSelectDirectories, "", "Plain", true },
                       ChooserCase { "Master", juce::FileBrowserComponent::canSelectFiles, "*.wav;*.wave", "Plain|Plain.wav", false }),
    [] (const auto& param) { return std::string (param.param.name); });

} // namespace
