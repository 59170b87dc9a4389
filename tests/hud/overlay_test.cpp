// The overlay's rules over a simulated desktop: where the HUD goes, what
// click-through does to the focus, and the errors before it has a window.
#include <gtest/gtest.h>

#include "platform/overlay.h"
#include "shell/headless/headless_shell.h"

namespace tallowmere::platform {
namespace {

using sim::SimOverlayWindow;

TEST(HudPosition, EachAnchorPlacesTheHudInsideTheWorkArea) {
  const ScreenSize hud{420, 160};
  const ScreenRect area{100, 50, 1600, 1000};  // a panel on the left and one on top
  struct Case {
    const char* name;
    std::uint8_t anchor;
    ScreenRect area;
    std::optional<ScreenPoint> cursor;
    ScreenPoint expected;
  };
  const Case cases[] = {
      {"bottom", 0, area, std::nullopt, {100 + 590, 50 + 1000 - 160 - 36}},
      {"top", 1, area, std::nullopt, {690, 50 + 36}},
      {"near the pointer", 2, area, ScreenPoint{800, 400}, {800 - 210, 424}},
      {"any other value is near the pointer", 7, area, ScreenPoint{800, 400}, {590, 424}},
      {"pointer at the right edge", 2, area, ScreenPoint{1699, 400}, {1700 - 420, 424}},
      {"pointer at the bottom edge", 2, area, ScreenPoint{800, 1049}, {590, 1050 - 160}},
      {"pointer left of the area", 2, area, ScreenPoint{0, 0}, {100, 50}},
      {"no pointer: as bottom", 2, area, std::nullopt, {690, 854}},
      {"odd leftover truncates", 0, ScreenRect{0, 0, 1001, 600}, std::nullopt, {290, 404}},
      {"area smaller than the HUD keeps its left and top edges", 2, ScreenRect{10, 20, 300, 100},
       ScreenPoint{200, 50}, {10, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hud_position(hud_anchor_from(c.anchor), hud, c.area, c.cursor), c.expected);
  }
}

class Overlay : public ::testing::Test {
 protected:
  Overlay() : overlay_(make_overlay_backend()) {}
  void init() { overlay_->init(shell_.hud_overlay_window()); }
  SimOverlayWindow& desktop() { return shell_.sim_hud(); }

  shell::HeadlessShell shell_;
  std::unique_ptr<OverlayBackend> overlay_;
};

TEST_F(Overlay, BeforeInitEveryOperationFailsAndAMissingWindowIsNamed) {
  EXPECT_EQ(overlay_->show_hud_overlay().error().to_string(),
            "os error: overlay AppHandle not initialized (call overlay::init)");
  EXPECT_FALSE(overlay_->set_hud_click_through(false));
  overlay_->return_focus_after_hud_click();  // never fails

  auto without_window = make_overlay_backend();
  without_window->init(nullptr);
  EXPECT_EQ(without_window->hide_hud_overlay().error().to_string(), "os error: HUD window 'hud' not found");
  // The first init stays.
  without_window->init(shell_.hud_overlay_window());
  EXPECT_FALSE(without_window->hide_hud_overlay());
}

TEST_F(Overlay, ShowPlacesRaisesAndShowsInThatOrderAndStopsAtTheFirstFailure) {
  init();
  ASSERT_TRUE(overlay_->show_hud_overlay());
  EXPECT_EQ(desktop().journal(), (std::vector<std::string>{"move 750,884", "show", "raise"}));
  EXPECT_TRUE(shell_.window_state(shell::k_hud_window)->visible);

  ASSERT_TRUE(overlay_->hide_hud_overlay());
  desktop().set_work_area(std::nullopt);
  shell_.set_work_area(std::nullopt);
  EXPECT_EQ(overlay_->show_hud_overlay().error().to_string(), "os error: no monitor available");
  EXPECT_FALSE(shell_.window_state(shell::k_hud_window)->visible);

  desktop().set_work_area(ScreenRect{0, 0, 1920, 1080});
  desktop().fail_next("raise", "BadAccess");
  EXPECT_EQ(overlay_->show_hud_overlay().error().to_string(), "os error: SetWindowPos topmost failed: BadAccess");
}

TEST_F(Overlay, TheFocusGoesBackToTheApplicationTheUserWasInAfterAClickOnTheHud) {
  init();
  constexpr std::uint64_t k_editor = 0xED17;
  constexpr std::uint64_t k_browser = 0xB0B0;
  desktop().add_window(k_editor);
  desktop().add_window(k_browser);

  // Becoming interactive remembers the window in the foreground; the HUD
  // itself, or nothing, leaves the memory alone.
  desktop().set_foreground(k_editor);
  ASSERT_TRUE(overlay_->set_hud_click_through(false));
  desktop().set_foreground(SimOverlayWindow::k_hud_handle);
  ASSERT_TRUE(overlay_->set_hud_click_through(false));
  desktop().set_foreground(0);
  ASSERT_TRUE(overlay_->set_hud_click_through(false));
  // Click-through does not record at all.
  desktop().set_foreground(k_browser);
  ASSERT_TRUE(overlay_->set_hud_click_through(true));

  // A click activates the HUD: the editor gets the focus back.
  desktop().set_foreground(SimOverlayWindow::k_hud_handle);
  overlay_->return_focus_after_hud_click();
  EXPECT_EQ(desktop().foreground(), k_editor);

  // Focus that is elsewhere already is left alone.
  desktop().set_foreground(k_browser);
  overlay_->return_focus_after_hud_click();
  EXPECT_EQ(desktop().foreground(), k_browser);

  // A refused hand-back leaves the HUD with the focus.
  desktop().refuse_activation(true);
  desktop().set_foreground(SimOverlayWindow::k_hud_handle);
  overlay_->return_focus_after_hud_click();
  EXPECT_EQ(desktop().foreground(), SimOverlayWindow::k_hud_handle);
  desktop().refuse_activation(false);

  // The editor was closed meanwhile: the HUD keeps the focus.
  desktop().remove_window(k_editor);
  desktop().set_foreground(SimOverlayWindow::k_hud_handle);
  overlay_->return_focus_after_hud_click();
  EXPECT_EQ(desktop().foreground(), SimOverlayWindow::k_hud_handle);
}

TEST_F(Overlay, PositionUsesThePointerOnlyForNearCursor) {
  init();
  desktop().set_cursor(ScreenPoint{1900, 100});
  ASSERT_TRUE(overlay_->position_hud(HudAnchor::NearCursor));
  EXPECT_EQ(shell_.window_state(shell::k_hud_window)->position, (shell::Position{1500, 124}));
  ASSERT_TRUE(overlay_->position_hud(HudAnchor::Top));
  EXPECT_EQ(shell_.window_state(shell::k_hud_window)->position, (shell::Position{750, 36}));
}

}  // namespace
}  // namespace tallowmere::platform
