/*
 * Builds and runs the song manager dialog's content. rebuildRows lists the active library's songs
 * through StudioState and creates one Row of owned child components per song inside a scrolling
 * container, and resized lays those rows out at a fixed pitch. Ticks feed updateDeleteButton, and
 * DELETE SELECTED asks for confirmation before deleteSongs calls beforeDeletion for every folder,
 * then StudioState::deleteSongs, then onChanged and a rebuild. Renames go through saveName, which
 * rebuilds asynchronously because the request comes from a row's own callback. The nested
 * look-and-feel is set on the panel, its buttons and the row controls, and is detached from them
 * again before they or the panel go away.
 */
#include "SongManagerPanel.h"

#include "AlertBoxLookAndFeel.h"
#include "ButtonText.h"
#include "MessageBoxes.h"
#include "Palette.h"
#include "SongNames.h"
#include "StudioState.h"

#include <algorithm>

namespace fs = std::filesystem;

namespace
{

// The vertical distance between consecutive rows. A row spans from y - 3 (the top of the name
// field) to y + 46 (the bottom of the folder label), so its 49 pixels fit inside 54.
constexpr int rowPitch = 54;
// Rows are laid out at least this wide. At the panel's 720 width the viewport is 680 wide, so this
// floor only takes effect when the panel is made narrower.
constexpr int minimumRowWidth = 632;

juce::String utf8 (const std::string& text)
{
    // Song and folder names arrive as std::string bytes and are decoded as UTF-8. c_str() means
    // the text ends at its first NUL byte.
    return juce::String::fromUTF8 (text.c_str());
}

} // namespace

//==============================================================================
void SongManagerPanel::ManagerLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                                                 bool highlighted, bool down)
{
    // Shifting by half a pixel and shrinking by one puts the 1-pixel outline on pixel centres. The
    // max(0) guards keep a button less than a pixel wide or high from getting a negative size.
    const auto area = button.getLocalBounds().toFloat().translated (0.5f, 0.5f);
    const auto box = area.withSize (std::max (0.0f, area.getWidth() - 1.0f), std::max (0.0f, area.getHeight() - 1.0f));
    const bool enabled = button.isEnabled();

    // Disabled takes precedence over pressed, and pressed over hovered. The backgroundColour
    // argument is ignored, so a button's own background colour ID has no effect here.
    g.setColour (! enabled     ? Palette::buttonFillDisabled
                 : down        ? juce::Colour::fromString ("ff26343d")
                 : highlighted ? juce::Colour::fromString ("ff202c33")
                               : Palette::buttonFill);
    g.fillRect (box);
    // A disabled button's outline uses its own fill colour, so no border shows.
    g.setColour (enabled ? Palette::border : Palette::buttonFillDisabled);
    g.drawRect (box, 1.0f);
}

void SongManagerPanel::ManagerLookAndFeel::drawToggleButton (juce::Graphics& g, juce::ToggleButton& button, bool highlighted, bool)
{
    // Centres the 14-pixel box vertically. For example, a 28-high toggle puts it at y = 7, and a
    // tick fills the 8x8 square inset by 3 pixels. The text starts at x = 24, clear of the box.
    const auto top = (button.getHeight() - 14) / 2;
    g.setColour (highlighted ? Palette::text : Palette::border);
    g.drawRect (2, top, 14, 14, 1);

    if (button.getToggleState())
    {
        g.setColour (Palette::accent);
        g.fillRect (5, top + 3, 8, 8);
    }

    g.setColour (button.isEnabled() ? Palette::text : Palette::textDisabled);
    g.setFont (juce::Font (9.0f, juce::Font::bold));
    g.drawText (button.getButtonText(), 24, 0, button.getWidth() - 24, button.getHeight(), juce::Justification::centredLeft, true);
}

juce::Font SongManagerPanel::ManagerLookAndFeel::getTextButtonFont (juce::TextButton& button, int)
{
    // The font comes from ButtonText::fit, given the text, the button's current width and an
    // 11-point bold base. The buttonHeight argument is not used.
    return ButtonText::fit (button.getButtonText(), button.getWidth(), juce::Font (11.0f, juce::Font::bold));
}

void SongManagerPanel::ManagerLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    // The colour ID follows the toggle state, so the warn colour set on deleteSelectedButton's
    // textColourOffId is what it shows. A disabled button is drawn at half that alpha rather than
    // in another colour.
    const auto colourId = button.getToggleState() ? juce::TextButton::textColourOnId : juce::TextButton::textColourOffId;
    g.setColour (button.findColour (colourId).withMultipliedAlpha (button.isEnabled() ? 1.0f : 0.5f));
    ButtonText::draw (g, button.getButtonText(), button.getLocalBounds(), getTextButtonFont (button, button.getHeight()));
}

juce::AlertWindow* SongManagerPanel::ManagerLookAndFeel::createAlertWindow (const juce::String& title, const juce::String& message,
                                                                            const juce::String& button1, const juce::String& button2,
                                                                            const juce::String& button3, juce::MessageBoxIconType icon,
                                                                            int numButtons, juce::Component* associatedComponent)
{
    // Every alert window opened over this panel is made by the shared AlertBoxLookAndFeel, so it
    // looks like the studio's other boxes.
    return AlertBoxLookAndFeel::shared().createAlertWindow (title, message, button1, button2, button3, icon, numButtons,
                                                            associatedComponent);
}

//==============================================================================
SongManagerPanel::SongManagerPanel (StudioState& state, std::function<void()> changed,
                                    std::function<void (const fs::path&)> deleting)
    : studioState (state),
      onChanged (std::move (changed)),
      beforeDeletion (std::move (deleting))
{
    // The panel's message boxes come from its look-and-feel.
    setLookAndFeel (&lookAndFeel);
    // false: rowsContainer is a member of the panel, so the viewport must not delete it.
    viewport.setViewedComponent (&rowsContainer, false);
    // Vertical scroll bar only; content wider than the viewport is clipped rather than scrolled.
    viewport.setScrollBarsShown (true, false);
    addAndMakeVisible (viewport);

    deleteSelectedButton.setColour (juce::TextButton::textColourOffId, Palette::warn);
    // Each button gets the look-and-feel explicitly; detachLookAndFeel clears it from the same
    // three.
    for (auto* button : std::initializer_list<juce::Button*> { &selectAllToggle, &deleteSelectedButton, &closeButton })
    {
        button->setLookAndFeel (&lookAndFeel);
        addAndMakeVisible (*button);
    }
    // Fixed IDs to find the controls by; row controls get numbered IDs in addRow.
    selectAllToggle.setComponentID ("selectAll");
    deleteSelectedButton.setComponentID ("deleteSelected");
    closeButton.setComponentID ("close");

    selectAllToggle.onClick = [this] { selectAll(); };
    deleteSelectedButton.onClick = [this] { confirmDeleteSelected(); };
    pressOnlyWithThePointer (deleteSelectedButton);
    closeButton.onClick = [this] { close(); };

    // Sizing first means that the resized call inside rebuildRows lays rows out against the real
    // bounds.
    setSize (width, height);
    rebuildRows();
}

SongManagerPanel::~SongManagerPanel()
{
    // Every component must stop pointing at lookAndFeel before the panel is torn down, the rows'
    // controls included.
    detachLookAndFeel();
    setLookAndFeel (nullptr);
}

void SongManagerPanel::detachLookAndFeel()
{
    for (auto* button : std::initializer_list<juce::Button*> { &selectAllToggle, &deleteSelectedButton, &closeButton })
        button->setLookAndFeel (nullptr);
    detachRowLookAndFeel();
}

void SongManagerPanel::detachRowLookAndFeel()
{
    // Only the three controls that addRow gave the look-and-feel are cleared; the two labels never
    // received it.
    for (auto& row : rows)
    {
        row.selectToggle->setLookAndFeel (nullptr);
        row.nameEditor->setLookAndFeel (nullptr);
        row.saveButton->setLookAndFeel (nullptr);
    }
}

//==============================================================================
void SongManagerPanel::rebuildRows()
{
    // Children are removed from the container before rows.clear() destroys them, so the container
    // never holds pointers to deleted components.
    rowsContainer.removeAllChildren();
    detachRowLookAndFeel();
    rows.clear();

    // Without a library no rows are built, and updateDeleteButton then disables DELETE SELECTED.
    if (studioState.hasLibrary())
    {
        // One snapshot supplies both the live folders and the capture count, so every row is
        // decided against the same state.
        const auto snapshot = studioState.snapshot();
        const auto& live = snapshot.liveSongDirectories;
        const auto songs = tolv::studio::listSongs (studioState.libraryDirectory().getFullPathName().toStdString());
        const auto names = SongNames::distinct (songs);
        // names[i] belongs to songs[i]. A song is live when its folder path equals one in
        // liveSongDirectories, and any capture in progress disables every row's tick box.
        for (std::size_t i = 0; i < songs.size(); ++i)
            addRow (songs[i], names[static_cast<int> (i)], std::find (live.begin(), live.end(), songs[i].directory) != live.end(),
                    snapshot.capturingCount > 0);
    }

    // Earlier ticks vanished with the old rows, so SELECT ALL is cleared without triggering
    // selectAll.
    selectAllToggle.setToggleState (false, juce::dontSendNotification);
    updateDeleteButton();
    resized();
    repaint();
}

void SongManagerPanel::addRow (const tolv::studio::SongEntry& song, const juce::String& shownName, bool live, bool anyCapturing)
{
    // The row's index becomes the suffix of its IDs; for example, the third row gets "select2" and
    // "name2".
    const auto number = juce::String (static_cast<int> (rows.size()));
    // The controls live in unique_ptrs, so their addresses stay fixed when rows grows. The lambdas
    // below capture &editor, which relies on this.
    Row row { song,
              std::make_unique<juce::ToggleButton>(),
              std::make_unique<juce::TextEditor>(),
              std::make_unique<juce::Label>(),
              std::make_unique<juce::TextButton> ("SAVE NAME"),
              std::make_unique<juce::Label>() };
    // A copy of the folder for the lambdas, independent of row.entry, which is moved into the
    // vector.
    const auto folder = song.directory;

    auto& toggle = *row.selectToggle;
    // selectAll skips disabled boxes, so a live song, or any song during a capture, cannot be
    // ticked.
    toggle.setEnabled (! live && ! anyCapturing);
    toggle.setTooltip (live ? "Close this song in your DAW before deleting it" : "Select for deletion");
    toggle.onClick = [this] { updateDeleteButton(); };
    toggle.setComponentID ("select" + number);

    auto& editor = *row.nameEditor;
    const auto name = utf8 (song.displayName);
    editor.setMultiLine (false);
    editor.setJustification (juce::Justification::centredLeft);
    // Keeps the default left indent but drops the top indent, so the single line sits centred in
    // the 34-high field.
    editor.setIndents (editor.getLeftIndent(), 0);
    editor.setText (name, false);
    editor.setColour (juce::TextEditor::backgroundColourId, Palette::panel);
    editor.setColour (juce::TextEditor::outlineColourId, Palette::border);
    editor.setColour (juce::TextEditor::focusedOutlineColourId, Palette::accent);
    editor.setColour (juce::TextEditor::textColourId, Palette::textBright);
    editor.setColour (juce::TextEditor::highlightColourId, Palette::accent.withAlpha (0.28f));
    // Return saves whatever the field holds. saveName reports a refusal from StudioState, so
    // nothing is checked here.
    editor.onReturnKey = [this, folder, &editor] { saveName (folder, editor.getText()); };
    // The field keeps Escape from the dialog: it closes the manager here, leaving the name as it was.
    editor.onEscapeKey = [this, name, &editor]
    {
        // name is the display name as it was when the row was built, so unsaved edits are
        // discarded.
        editor.setText (name, false);
        close();
    };
    editor.setComponentID ("name" + number);

    auto& label = *row.openLabel;
    label.setText (live ? "OPEN IN DAW" : "", juce::dontSendNotification);
    label.setFont (juce::Font (8.0f, juce::Font::bold));
    label.setColour (juce::Label::textColourId, Palette::latestEditColour);
    label.setJustificationType (juce::Justification::centredRight);
    label.setComponentID ("open" + number);

    auto& save = *row.saveButton;
    save.onClick = [this, folder, &editor] { saveName (folder, editor.getText()); };
    save.setComponentID ("save" + number);

    // Under a name other songs share: the folder, whose date and suffix tell them apart.
    auto& folderName = *row.folderLabel;
    // Empty unless SongNames gave this song its folder's name, which happens when its display name
    // is shared; two "Untitled" songs each show their folder below.
    folderName.setText (shownName != name ? shownName : juce::String(), juce::dontSendNotification);
    folderName.setFont (juce::Font (10.5f, juce::Font::plain));
    folderName.setColour (juce::Label::textColourId, Palette::textMuted);
    folderName.setJustificationType (juce::Justification::centredLeft);
    folderName.setBorderSize ({});
    folderName.setComponentID ("folder" + number);

    // The two labels keep the default look-and-feel, which is why detachRowLookAndFeel clears only
    // the other three controls.
    for (auto* control : std::initializer_list<juce::Component*> { &toggle, &editor, &label, &save, &folderName })
    {
        if (control != &label && control != &folderName)
            control->setLookAndFeel (&lookAndFeel);
        rowsContainer.addAndMakeVisible (*control);
    }

    // Moving the Row moves only the pointers, so the controls the lambdas refer to stay where they
    // are.
    rows.push_back (std::move (row));
}

//==============================================================================
void SongManagerPanel::selectAll()
{
    // SELECT ALL's new state goes to every enabled box without notifications, so the count is
    // updated once, at the end.
    const bool ticked = selectAllToggle.getToggleState();
    for (auto& row : rows)
        if (row.selectToggle->isEnabled())
            row.selectToggle->setToggleState (ticked, juce::dontSendNotification);
    updateDeleteButton();
}

void SongManagerPanel::updateDeleteButton()
{
    // For example, three ticked boxes give "DELETE SELECTED (3)"; none restores the plain text and
    // disables the button.
    const auto ticked = std::count_if (rows.begin(), rows.end(), [] (const Row& row) { return row.selectToggle->getToggleState(); });
    deleteSelectedButton.setButtonText (ticked > 0 ? "DELETE SELECTED (" + juce::String (static_cast<int> (ticked)) + ")"
                                                   : juce::String ("DELETE SELECTED"));
    deleteSelectedButton.setEnabled (ticked > 0);
}

void SongManagerPanel::confirmDeleteSelected()
{
    std::vector<tolv::studio::SongEntry> listed;
    for (const auto& row : rows)
        listed.push_back (row.entry);
    // Names are worked out over all rows, not just the ticked ones, so the confirmation names each
    // song as its row does.
    const auto names = SongNames::distinct (listed);

    std::vector<fs::path> folders;
    juce::StringArray going;
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        if (rows[i].selectToggle->getToggleState())
        {
            folders.push_back (rows[i].entry.directory);
            going.add (names[static_cast<int> (i)]);
        }
    }

    // With nothing ticked, no question is asked.
    if (folders.empty())
        return;

    const auto count = static_cast<int> (folders.size());
    // The folders are copied into the callback, so the songs deleted are the ones ticked now, even
    // if the ticks change before the user confirms.
    confirmDestruction (*this, "Delete selected songs?",
                        "This permanently removes " + juce::String (count) + (count == 1 ? " song" : " songs")
                            + ", all local mixes, and their ORBALIN entries. This cannot be undone.\n\n"
                            + SongNames::listed (going),
                        [this, folders] { deleteSongs (folders); });
}

void SongManagerPanel::deleteSongs (const std::vector<fs::path>& folders)
{
    juce::StringArray failures;
    bool anyDeleted = false;

    // Every folder goes to beforeDeletion before StudioState deletes any of them.
    if (beforeDeletion)
        for (const auto& folder : folders)
            beforeDeletion (folder);

    const auto results = studioState.deleteSongs (folders);

    // results is read at each folder's index, pairing each outcome with its folder.
    for (std::size_t i = 0; i < folders.size(); ++i)
    {
        if (results[i].failed())
            failures.add (utf8 (folders[i].filename().string()) + ": " + results[i].getErrorMessage());
        else
            anyDeleted = true;
    }

    // onChanged runs when at least one deletion succeeded, even if others failed.
    if (anyDeleted && onChanged)
        onChanged();
    // Rows are rebuilt in every case, so deleted songs disappear and failed ones remain.
    rebuildRows();

    // All failures go into one box, one line each, as "folder: reason".
    if (! failures.isEmpty())
        showError ("Some songs were not deleted", failures.joinIntoString ("\n"));
}

void SongManagerPanel::saveName (const fs::path folder, const juce::String name)
{
    const auto result = studioState.renameSong (folder, name);
    // On failure nothing is rebuilt, so the edited text stays in the field for another try.
    if (result.failed())
    {
        showError ("Could not rename song", result.getErrorMessage());
        return;
    }

    if (onChanged)
        onChanged();

    // The row that asked is rebuilt once its own call has returned.
    juce::MessageManager::callAsync ([panel = SafePointer<SongManagerPanel> (this)] {
        // The SafePointer becomes null if the panel is deleted before the callback runs, for
        // example when the dialog has closed.
        if (panel != nullptr)
            panel->rebuildRows();
    });
}

void SongManagerPanel::showError (const juce::String title, const juce::String message)
{
    showOkMessage (*this, juce::MessageBoxIconType::WarningIcon, title, message);
}

void SongManagerPanel::close()
{
    // Ends the enclosing DialogWindow's modal state with result 0; outside a dialog nothing
    // happens.
    if (auto* dialog = findParentComponentOfClass<juce::DialogWindow>())
        dialog->exitModalState (0);
}

//==============================================================================
void SongManagerPanel::paint (juce::Graphics& g)
{
    const auto w = getWidth();
    const auto h = getHeight();
    g.fillAll (Palette::background);

    g.setColour (Palette::textBright);
    g.setFont (juce::Font (26.0f, juce::Font::bold));
    g.drawText ("Song Manager", 20, 14, w - 40, 34, juce::Justification::centredLeft, true);

    g.setColour (Palette::textMuted);
    g.setFont (juce::Font (10.0f, juce::Font::plain));
    g.drawText ("SELECT SONGS TO DELETE, OR EDIT A NAME AND SAVE", 20, 50, w - 40, 18, juce::Justification::centredLeft, true);

    g.setColour (Palette::border);
    // The rules at y = 77 and h - 67 frame the list, which resized places from 114 to h - 82,
    // above the buttons at h - 51.
    g.drawHorizontalLine (77, 20.0f, static_cast<float> (w - 20));
    g.drawHorizontalLine (h - 67, 20.0f, static_cast<float> (w - 20));
}

void SongManagerPanel::resized()
{
    const auto w = getWidth();
    const auto h = getHeight();
    selectAllToggle.setBounds (20, 82, 120, 28);
    // Height h - 196: at the panel's 520 height that is 324 pixels, exactly six rows of 54.
    viewport.setBounds (20, 114, w - 40, h - 196);

    const auto rowWidth = std::max (viewport.getWidth(), minimumRowWidth);
    // 12 pixels narrower than the rows, leaving room for the scroll bar. The height is at least
    // the viewport's; for example, ten rows need 540.
    rowsContainer.setSize (rowWidth - 12, std::max (viewport.getHeight(), rowPitch * static_cast<int> (rows.size())));

    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        // Rows start 12 pixels down; for example, row 2 has y = 120, its name field spans 117 to
        // 151 and its folder label 152 to 166.
        const auto y = 12 + rowPitch * static_cast<int> (i);
        rows[i].selectToggle->setBounds (2, y, 28, 30);
        // Widths come from rowWidth. At 680 the name field is 358 wide (40 to 398), OPEN IN DAW
        // spans 408 to 528 and SAVE NAME 540 to 656, inside the 668-wide container.
        rows[i].nameEditor->setBounds (40, y - 3, rowWidth - 322, 34);
        rows[i].openLabel->setBounds (rowWidth - 272, y - 3, 120, 34);
        rows[i].saveButton->setBounds (rowWidth - 140, y - 3, 116, 34);
        rows[i].folderLabel->setBounds (44, y + 32, rowWidth - 330, 14);
    }

    closeButton.setBounds (20, h - 51, 90, 32);
    // Right-aligned: at width 720 it spans 510 to 700.
    deleteSelectedButton.setBounds (w - 210, h - 51, 190, 32);
}
