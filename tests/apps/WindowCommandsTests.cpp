// The main window's own commands as a user meets them: the real window and its real dialogs on
// a display of the test's own (with-xvfb.sh), keys typed and pressed through xdotool, the real
// studio state with its capture service and the sync client against the project's local cloud
// service.

#include "CaptureTestSupport.h"
#include "CloudServerFixture.h"
#include "DesktopSession.h"
#include "GenericPasswordStore.h"
#include "PlaybackTestSupport.h"
#include "ScreenTestSupport.h"
#include "WindowTestSupport.h"
#include "SongAssets.h"
#include "StudioComponent.h"
#include "StudioWindowFixture.h"
#include "StudioIntegration.h"
#include "StudioTestSupport.h"
#include "ZibConnectionKey.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>

namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolv::app::test::runWhilePumping;
using tolv::testing::LocalCloudServer;


bool pump (const std::function<bool()>& condition) { return tolv::app::test::pumpMessagesUntil (condition); }

/** The window's dialog that is open now, or null. It asks the display server nothing: the
    framework reads its events only when its connection has new bytes, so an event that arrives
    while a question is answered waits in the queue for the next one, and a test asking in a loop
    (as isShowing does) kept a key press waiting there until it gave up. */
juce::AlertWindow* openAlert()
{
    for (int i = 0; i < juce::Desktop::getInstance().getNumComponents(); ++i)
        if (auto* alert = dynamic_cast<juce::AlertWindow*> (juce::Desktop::getInstance().getComponent (i)); alert != nullptr && alert->isVisible())
            return alert;
    return nullptr;
}

/** The texts of the buttons the dialog offers, in order. */
juce::StringArray buttonTexts (juce::AlertWindow& alert)
{
    juce::StringArray texts;
    for (auto* child : alert.getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*> (child))
            texts.add (button->getButtonText());
    return texts;
}

/** The texts of the items of the popup menu that is open now. */
juce::StringArray openMenuItems()
{
    juce::StringArray items;
    std::function<void (juce::Component&)> collect = [&] (juce::Component& component) {
        if (auto* handler = component.getAccessibilityHandler(); handler != nullptr && handler->getRole() == juce::AccessibilityRole::menuItem)
            items.add (handler->getTitle());
        for (auto* child : component.getChildren())
            collect (*child);
    };
    for (int i = 0; i < juce::Desktop::getInstance().getNumComponents(); ++i)
        collect (*juce::Desktop::getInstance().getComponent (i));
    return items;
}

/** Whether any file below the folder holds these bytes. */
bool anyFileHolds (const fs::path& folder, const std::string& bytes)
{
    std::error_code error;
    for (fs::recursive_directory_iterator it (folder, error), end; ! error && it != end; it.increment (error))
    {
        if (! it->is_regular_file())
            continue;
        std::ifstream in (it->path(), std::ios::binary);
        const std::string content ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
        if (content.find (bytes) != std::string::npos)
            return true;
    }
    return false;
}

class WindowCommands : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* display = std::getenv ("DISPLAY");
        ASSERT_TRUE (display != nullptr && std::string (display) != ":0") << "run through with-xvfb.sh";
        fs::create_directories (library);
    }

    void TearDown() override
    {
        juce::PopupMenu::dismissAllActiveMenus();
        juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
        pump ([] { return openAlert() == nullptr; });
        component.reset();
        state.reset();
        players.clear();
    }

    void open()
    {
        ZibSyncEnvironment sync;
        sync.settings.serviceBase = server.baseUrl();
        sync.settings.keyPrefix = "zib_test_k_";
        sync.keyStore = store;
        sync.passInterval = 50ms;
        sync.passFinished = [this] { ++passes; };
        state = std::make_unique<StudioState> (std::move (sync));
        state->setLibraryDirectory (juce::File (library.string()));
        component = std::make_unique<StudioComponent> (*state);
        component->setTopLeftPosition (40, 40);
        component->addToDesktop (0);
        displayEvents.wake();
        component->setVisible (true);
        ASSERT_TRUE (pump ([this] { return component->isShowing(); }));
    }

    juce::TextButton& button (const juce::String& id) const
    {
        return *dynamic_cast<juce::TextButton*> (component->findChildWithID (id));
    }

    /** Clicks the window's button and waits for the dialog it opens. */
    juce::AlertWindow* clickForDialog (const juce::String& id)
    {
        button (id).triggerClick();
        return pump ([] { return openAlert() != nullptr; }) ? openAlert() : nullptr;
    }

    /** Keys go where the user's would: to the dialog under the pointer, once it has the focus. */
    void pressKey (juce::AlertWindow& alert, const char* key)
    {
        point (alert);
        ASSERT_EQ (runWhilePumping ({ "xdotool", "key", key }), 0);
    }

    void type (juce::AlertWindow& alert, const std::string& text)
    {
        point (alert);
        ASSERT_EQ (runWhilePumping ({ "xdotool", "type", "--delay", "5", text }), 0);
    }

    void point (juce::AlertWindow& alert)
    {
        auto* field = alert.getTextEditor ("token");
        ASSERT_TRUE (pump ([&] { return field != nullptr ? field->hasKeyboardFocus (false) : alert.hasKeyboardFocus (true); }));
        const auto centre = alert.getScreenBounds().getCentre();
        ASSERT_EQ (runWhilePumping ({ "xdotool", "mousemove", std::to_string (centre.x), std::to_string (centre.y) }), 0);

        // The display server moves its focus a little after the dialog asked for it; keys sent
        // before that would go to the window below.
        const auto window = std::to_string (reinterpret_cast<std::uintptr_t> (alert.getWindowHandle()));
        ASSERT_TRUE (pump ([&] { return focusedWindow() == window; })) << "focus stays on " << focusedWindow();
    }

    /** The display server's focused window, as xdotool names it. */
    std::string focusedWindow() const { return tolv::app::test::focusedWindow ((folder.path() / "focus").string()); }

    bool dialogCloses() { return pump ([] { return openAlert() == nullptr; }); }

    /** The window's state after its next refresh. */
    void refreshed()
    {
        state->reloadSongs();
        component->refresh();
    }

    int countActivities (const std::string& title) const
    {
        const auto list = state->activities();
        return static_cast<int> (std::count_if (list.begin(), list.end(), [&] (const auto& a) { return a.title == title; }));
    }

    LocalCloudServer server;
    tolv::studio::test::TemporaryFolder folder;
    tolv::studio::test::StudioTestEnvironment environment { folder.path() };
    fs::path library = folder.path() / "Library";
    juce::ScopedJuceInitialiser_GUI juce;
    tolv::app::DisplayEventDelivery displayEvents;
    std::shared_ptr<tolv::app::InMemoryPasswordStore> store = std::make_shared<tolv::app::InMemoryPasswordStore>();
    std::unique_ptr<StudioState> state;
    std::unique_ptr<StudioComponent> component;
    std::vector<std::unique_ptr<tolv::studio::test::ChildProgram>> players;
    std::atomic<int> passes { 0 };
};

TEST_F (WindowCommands, PauseTwiceResumesAndTheStatusMenuFollows)
{
    open();
    for (const bool paused : { true, false })
    {
        button ("pauseButton").triggerClick();
        ASSERT_TRUE (pump ([&] { return state->isPaused() == paused; }));
        EXPECT_TRUE (pump ([&] { return state->snapshot().paused == paused; })) << "the capture service was told";
        EXPECT_EQ (button ("pauseButton").getButtonText(), paused ? "RESUME" : "PAUSE");
        EXPECT_EQ (component->statusTitle(), paused ? "Paused" : "Disconnected");

        tolv::app::showStatusItemMenu (state->isPaused(), [] (int) {});
        ASSERT_TRUE (pump ([] { return openMenuItems().size() == 3; }));
        EXPECT_EQ (openMenuItems()[1], paused ? "Resume Capture" : "Pause Capture");
        juce::PopupMenu::dismissAllActiveMenus();
        ASSERT_TRUE (pump ([] { return openMenuItems().isEmpty(); }));
    }

    // The choice outlives the studio.
    button ("pauseButton").triggerClick();
    ASSERT_TRUE (pump ([&] { return state->isPaused(); }));
    component.reset();
    state.reset();
    open();
    EXPECT_TRUE (state->isPaused());
    EXPECT_EQ (button ("pauseButton").getButtonText(), "RESUME");
}

TEST_F (WindowCommands, LatestEditsAreResetOnlyAfterTheConfirmation)
{
    open();
    players.push_back (tolv::studio::test::startPlayer (
        "song 0123456789abcdef0123456789abcdef Night 240517; timing 4800 240 4 4; speed 8; connect; play 0 14400 3; stop; sleep 600000"));
    ASSERT_TRUE (pump ([&] {
        refreshed();
        return button ("resetEditsButton").isEnabled();
    })) << "a stored pass gives the song both mixes";

    auto* alert = clickForDialog ("resetEditsButton");
    ASSERT_NE (alert, nullptr);
    EXPECT_EQ (alert->getName(), "Reset Latest Edits?");
    EXPECT_EQ (alert->getAlertType(), juce::MessageBoxIconType::QuestionIcon);
    EXPECT_EQ (buttonTexts (*alert), juce::StringArray ({ "Reset", "Cancel" }));
    pressKey (*alert, "Escape");
    ASSERT_TRUE (dialogCloses());

    // Return, pressed by habit, takes the safe choice too.
    alert = clickForDialog ("resetEditsButton");
    ASSERT_NE (alert, nullptr);
    pressKey (*alert, "Return");
    ASSERT_TRUE (dialogCloses());

    // Only the pointer on "Reset" resets.
    alert = clickForDialog ("resetEditsButton");
    ASSERT_NE (alert, nullptr);
    point (*alert);
    EXPECT_EQ (countActivities ("Latest Edits reset"), 0) << "Escape and Return asked for nothing";
    const auto reset = dynamic_cast<juce::TextButton*> (tolv::app::test::buttonIn (*alert, "Reset"))->getScreenBounds().getCentre();
    ASSERT_EQ (runWhilePumping ({ "xdotool", "mousemove", std::to_string (reset.x), std::to_string (reset.y), "click", "1" }), 0);
    ASSERT_TRUE (dialogCloses());
    ASSERT_TRUE (pump ([&] { return countActivities ("Latest Edits reset") > 0; }));
    EXPECT_EQ (countActivities ("Latest Edits reset"), 1);
}

TEST_F (WindowCommands, ConnectingWithATypedKeyAndDisconnecting)
{
    const std::string key = LocalCloudServer::defaultKey;
    open();
    EXPECT_EQ (button ("connectButton").getButtonText(), "CONNECT ORBALIN");

    // Escape cancels: the typed key goes nowhere.
    auto* alert = clickForDialog ("connectButton");
    ASSERT_NE (alert, nullptr);
    type (*alert, key);
    pressKey (*alert, "Escape");
    ASSERT_TRUE (dialogCloses());
    EXPECT_EQ (state->zibSyncStatus(), "Not connected");
    EXPECT_EQ (store->size(), 0u);

    alert = clickForDialog ("connectButton");
    ASSERT_NE (alert, nullptr);
    EXPECT_EQ (alert->getName(), "Connect ORBALIN");
    EXPECT_EQ (alert->getAlertType(), juce::MessageBoxIconType::NoIcon);
    EXPECT_EQ (buttonTexts (*alert), juce::StringArray ({ "Connect", "Cancel" }));
    auto* field = alert->getTextEditor ("token");
    ASSERT_NE (field, nullptr);
    EXPECT_NE (field->getPasswordCharacter(), 0u) << "the key is never shown";

    type (*alert, key);
    ASSERT_TRUE (pump ([&] { return field->getText() == juce::String (key); })) << field->getText();
    // The screen shows the masks a paint after the field holds the key.
    const auto box = field->getScreenBounds();
    const auto masksIn = [&box] (const juce::Image& shot) {
        return tolv::app::test::countPixels (shot.getClippedImage (box), [] (juce::Colour c) { return c.getBrightness() > 0.8f; });
    };
    juce::Image shot;
    EXPECT_TRUE (pump ([&] {
        shot = tolv::app::test::screenshot (juce::File (TOLV_SCREENSHOT_FOLDER).getChildFile ("connect-prompt.png"));
        return shot.isValid() && masksIn (shot) > 20;
    })) << "the typed characters show as masks";
    const auto corner = alert->getScreenBounds().getTopLeft() + juce::Point<int> (10, 10);
    EXPECT_TRUE (tolv::app::test::pixelIs (shot, corner.x, corner.y, alert->findColour (juce::AlertWindow::backgroundColourId), 8));
    pressKey (*alert, "Return");
    ASSERT_TRUE (dialogCloses());

    // The cloud row follows the verification; the button changes once the key is verified.
    ASSERT_TRUE (pump ([&] {
        refreshed();
        return button ("connectButton").getButtonText() == "ORBALIN CONNECTED";
    })) << state->zibSyncStatus();
    EXPECT_TRUE (component->zibStatusTitle() == "Current" || component->zibStatusTitle() == "Updating") << component->zibStatusTitle();
    EXPECT_TRUE (pump ([&] { return loadZibConnectionToken (*store) == key; })) << "the verified key is stored";
    EXPECT_FALSE (anyFileHolds (folder.path(), key)) << "the key is kept only in the key store";

    // REFRESH asks the service for the account again.
    const auto profiles = server.requestsTo ("GET", "/v1/studio/profile").size();
    button ("refreshButton").triggerClick();
    EXPECT_TRUE (pump ([&] { return server.requestsTo ("GET", "/v1/studio/profile").size() > profiles; }));

    // Disconnecting: Cancel keeps the connection, the confirmation ends it and clears the store.
    alert = clickForDialog ("connectButton");
    ASSERT_NE (alert, nullptr);
    EXPECT_EQ (alert->getName(), "Disconnect ORBALIN?");
    EXPECT_EQ (buttonTexts (*alert), juce::StringArray ({ "Disconnect", "Cancel" }));
    pressKey (*alert, "Escape");
    ASSERT_TRUE (dialogCloses());
    EXPECT_TRUE (state->isZibConnected());

    alert = clickForDialog ("connectButton");
    ASSERT_NE (alert, nullptr);
    pressKey (*alert, "Return");
    ASSERT_TRUE (dialogCloses());
    EXPECT_FALSE (state->isZibConnected());
    EXPECT_EQ (button ("connectButton").getButtonText(), "CONNECT ORBALIN");
    EXPECT_EQ (store->size(), 0u);
    refreshed();
    EXPECT_EQ (component->zibStatusTitle(), "Disconnected");
}

TEST_F (WindowCommands, ARefusedKeyLeavesTheStoredKeyAsItWas)
{
    // The stored key cannot be verified while the service is away.
    server.addRule (R"({"method":"GET","path":"/v1/studio/profile","status":503})");
    ASSERT_TRUE (saveZibConnectionToken (*store, LocalCloudServer::defaultKey));
    open();
    ASSERT_TRUE (pump ([&] { return state->zibSyncStatus().contains ("unavailable"); })) << state->zibSyncStatus();
    server.clearRules();

    auto* alert = clickForDialog ("connectButton");
    ASSERT_NE (alert, nullptr);
    type (*alert, "zib_test_k_mistyped");
    pressKey (*alert, "Return");
    ASSERT_TRUE (dialogCloses());

    ASSERT_TRUE (pump ([&] {
        refreshed();
        return component->zibStatusDetail() == "Connection key rejected";
    })) << state->zibSyncStatus();
    EXPECT_EQ (component->zibStatusTitle(), "Problem");
    EXPECT_EQ (loadZibConnectionToken (*store), LocalCloudServer::defaultKey);
}

TEST_F (WindowCommands, RefreshListsASongFolderAtOnce)
{
    open();
    ASSERT_EQ (component->selectedSongTitle(), "No song selected");
    std::array<std::uint8_t, 16> id {};
    id.fill (0x5a);
    const auto song = tolv::studio::resolveSongDirectory (library, id, "Fresh", "240517");

    component->refresh();
    ASSERT_EQ (component->selectedSongTitle(), "No song selected") << "the state's own listing has not seen it yet";

    button ("refreshButton").triggerClick();
    while (juce::dispatchNextMessageOnSystemQueue (true)) {}
    EXPECT_EQ (component->selectedSongDirectory(), song);
    EXPECT_EQ (component->selectedSongTitle(), "Fresh");

    // Never connected, nothing is refreshed in the cloud: the cloud row keeps saying why.
    refreshed();
    EXPECT_EQ (component->zibStatusTitle(), "Disconnected");
    EXPECT_EQ (component->zibStatusDetail(), juce::String ("Connect ORBALIN to sync your library"));
}

// Disconnecting while a song's sync is in flight, which the service then answers with a 401:
// the window says "Disconnected", not that the key was rejected.
TEST_F (WindowCommands, DisconnectingDuringASyncPassShowsDisconnected)
{
    std::array<std::uint8_t, 16> id {};
    id.fill (0x6b);
    const auto song = tolv::studio::resolveSongDirectory (library, id, "Synced", "240517");
    tolv::app::test::writeWave (song / "Master" / "take.wav", 0.5, 0.25f);
    server.addRule (R"({"method":"POST","path":"/v1/studio/sync","delayMs":1500,"times":1,"status":401})");
    ASSERT_TRUE (saveZibConnectionToken (*store, LocalCloudServer::defaultKey));
    open();
    ASSERT_TRUE (pump ([&] { return server.requestsTo ("POST", "/v1/studio/sync").size() == 1; })) << state->zibSyncStatus();

    auto* alert = clickForDialog ("connectButton");
    ASSERT_NE (alert, nullptr);
    ASSERT_EQ (alert->getName(), "Disconnect ORBALIN?");
    pressKey (*alert, "Return");
    ASSERT_TRUE (dialogCloses());

    ASSERT_TRUE (pump ([&] { return server.requests().getArray()->getLast()["answeredBy"].toString() != "pending"; }));
    const auto after = passes.load();
    ASSERT_TRUE (pump ([&] { return passes.load() > after + 1; }));
    refreshed();
    EXPECT_EQ (component->zibStatusTitle(), "Disconnected");
    EXPECT_EQ (component->zibStatusDetail(), "Connect ORBALIN to sync your library");
    EXPECT_EQ (button ("connectButton").getButtonText(), "CONNECT ORBALIN");
    EXPECT_EQ (store->size(), 0u);
}

// PLAY and STOP clicked with the mouse on the real window: the take plays on the virtual device,
// its played part turns to full colour as the display refreshes, and STOP keeps the position.
TEST_F (WindowCommands, APlayingTakeFillsItsWaveformAsItPlays)
{
    std::array<std::uint8_t, 16> id {};
    id.fill (0x7c);
    const auto song = tolv::studio::resolveSongDirectory (library, id, "Heard", "240517");
    tolv::app::test::writeWave (tolv::studio::latestFullMixPath (song), 4.0, 48000.0,
                                [] (int, int i) { return 0.8f * static_cast<float> (std::sin (i * 0.05)); });
    open();
    StudioComponentTestAccess::useVirtualOutput (*component, 48000.0, 512, nullptr);
    refreshed();
    ASSERT_EQ (component->selectedSongDirectory(), song);

    const auto click = [] (juce::Component& target) {
        const auto centre = target.getScreenBounds().getCentre();
        return runWhilePumping ({ "xdotool", "mousemove", std::to_string (centre.x), std::to_string (centre.y), "click", "1" });
    };
    ASSERT_EQ (click (button ("playButton")), 0);
    ASSERT_TRUE (pump ([&] { return StudioComponentTestAccess::transportPlaying (*component); }));

    auto& timeline = component->takeTimeline (StudioComponent::Take::fullMix);
    ASSERT_TRUE (pump ([&] { return timeline.getValue() > 0.5; })) << "the cursor follows the take";

    // Bars stand every 4 pixels from the timeline's left edge, centred on its waveform band. The
    // screen shows the cursor a paint after the window moved it.
    const auto area = timeline.getScreenBounds();
    const auto middle = area.getY() + 4 + (area.getHeight() - 8) / 2;
    const auto colour = StudioComponent::waveformColour (StudioComponent::Take::fullMix);
    juce::Image shot;
    EXPECT_TRUE (pump ([&] {
        shot = tolv::app::test::screenshot (juce::File (TOLV_SCREENSHOT_FOLDER).getChildFile ("playing-take.png"));
        return shot.isValid() && tolv::app::test::near (shot.getPixelAt (area.getX() + 40, middle), colour, 6);
    })) << "played: full colour";
    const auto unplayed = shot.getPixelAt (area.getX() + 500, middle);
    EXPECT_FALSE (tolv::app::test::near (unplayed, colour, 24)) << "not played yet: dimmed, " << tolv::app::test::describe (unplayed);
    EXPECT_GT (unplayed.getBrightness(), 0.1f) << "but drawn";

    ASSERT_EQ (click (button ("stopButton")), 0);
    ASSERT_TRUE (pump ([&] { return ! StudioComponentTestAccess::deviceOpen (*component); }));
    const auto stoppedAt = component->takeState (StudioComponent::Take::fullMix).positionSeconds;
    EXPECT_GT (stoppedAt, 2.0);
    EXPECT_FALSE (button ("stopButton").isEnabled());
}

} // namespace
