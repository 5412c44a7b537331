#pragma once

#include "SongFolders.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

class StudioState;

/**
    The song manager's content: every song of the active library in a row with a tick box, its
    name in an editor with SAVE NAME (Return saves too) and "OPEN IN DAW" for a song a DAW has
    open; SELECT ALL, DELETE SELECTED and CLOSE below. Where songs share a name, each row names
    its folder under the name. Escape, also in a name field, puts back the name being edited and
    closes the manager.

    Renames and deletions go through the StudioState, which refuses while the DAW captures. Songs
    open in a DAW cannot be ticked, and while anything is captured no song can. Deleting goes on
    past a song that fails and names each failure with its reason. Message thread only.
*/
class SongManagerPanel : public juce::Component
{
public:
    /** Draws the panel's buttons, their texts in the main window's font, and tick boxes; its
        message boxes are the studio's (AlertBoxLookAndFeel). */
    class ManagerLookAndFeel : public juce::LookAndFeel_V4
    {
    public:
        void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                                   bool highlighted, bool down) override;
        void drawToggleButton (juce::Graphics&, juce::ToggleButton&, bool highlighted, bool down) override;
        juce::Font getTextButtonFont (juce::TextButton&, int buttonHeight) override;
        void drawButtonText (juce::Graphics&, juce::TextButton&, bool highlighted, bool down) override;
        juce::AlertWindow* createAlertWindow (const juce::String& title, const juce::String& message, const juce::String& button1,
                                              const juce::String& button2, const juce::String& button3, juce::MessageBoxIconType,
                                              int numButtons, juce::Component* associatedComponent) override;
    };

    /** onChanged runs after songs were renamed or deleted; beforeDeletion runs for each song of a
        deletion before any is deleted, so that nothing of them still plays. */
    SongManagerPanel (StudioState& state, std::function<void()> onChanged,
                      std::function<void (const std::filesystem::path&)> beforeDeletion = {});
    ~SongManagerPanel() override;

    static constexpr int width = 720;
    static constexpr int height = 520;

    void rebuildRows();
    void updateDeleteButton();
    void saveName (const std::filesystem::path folder, const juce::String name);
    void showError (const juce::String title, const juce::String message);

    /** The DELETE SELECTED action: asks, then deletes the ticked songs. */
    void confirmDeleteSelected();

    void paint (juce::Graphics&) override;
    void resized() override;

private:
    struct Row
    {
        tolv::studio::SongEntry entry;
        std::unique_ptr<juce::ToggleButton> selectToggle;
        std::unique_ptr<juce::TextEditor> nameEditor;
        std::unique_ptr<juce::Label> openLabel;
        std::unique_ptr<juce::TextButton> saveButton;
        std::unique_ptr<juce::Label> folderLabel;
    };

    void addRow (const tolv::studio::SongEntry& song, const juce::String& shownName, bool live, bool anyCapturing);
    void selectAll();
    void deleteSongs (const std::vector<std::filesystem::path>& folders);
    void detachLookAndFeel();
    void detachRowLookAndFeel();
    void close();

    StudioState& studioState;
    std::function<void()> onChanged;
    std::function<void (const std::filesystem::path&)> beforeDeletion;
    ManagerLookAndFeel lookAndFeel;
    juce::Viewport viewport;
    juce::Component rowsContainer;
    juce::ToggleButton selectAllToggle { "SELECT ALL" };
    juce::TextButton deleteSelectedButton { "DELETE SELECTED" };
    juce::TextButton closeButton { "CLOSE" };
    std::vector<Row> rows;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SongManagerPanel)
};
