// The About dialog's version text and speech, and the bold button.
#include "WindowsFixture.h"
#include "ui/About.h"

namespace uitest {
namespace {

// Checks the About dialog and the bold button through what a user gets from them: text, spoken
// messages, log entries and rendered pixels. Version formatting is tested on its own, then as the
// dialog shows it. The pixel checks compare grabs of one button in two focus states.
class AboutTest : public WindowsFixture {};

TEST_F(AboutTest, VersionTextParts) {
  struct Row {
    int v[4];
    bool pre;
    std::string text;
  };
  // A zero third or fourth part is left out together with its dot: 1, 2, 0, 5 ends in ".5", not
  // ".0.5".
  const std::vector<Row> rows = {
      {{1, 2, 8, 71}, false, "<1004 1 2>.8.71"},
      {{1, 2, 0, 5}, false, "<1004 1 2>.5"},
      {{1, 2, 0, 0}, false, "<1004 1 2>"},
      {{3, 0, 7, 0}, true, "<1004 3 0>.7 (test build)"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(ui::FormatVersionText(*texts_, r.v[0], r.v[1], r.v[2], r.v[3], r.pre), r.text);
}

TEST_F(AboutTest, OpeningSpeaksVersionAndShowsPicture) {
  LogCapture log;
  SpokenWithValues();
  ui::CAboutDlg about(*texts_, *speech_, std::string(COPIER_BIN_DIR) + "/Tolvi140.png");
  EXPECT_EQ(about.VersionText(), "<1004 1 0>");
  EXPECT_EQ(SpokenWithValues(), (std::vector<std::string>{"<1000> | 3 60 3 0", "<1004 1 0> | 3 60 3 0",
                                                          "<1001> | 3 60 3 0", "<1003> | 3 60 3 0"}));
  EXPECT_EQ(about.windowTitle(), "About Tolvi");
  EXPECT_EQ(about.size(), QSize(400, 240));
  // Has to run before the second dialog is built, since that one's missing picture lands in the
  // same log.
  EXPECT_FALSE(log.Has("picture"));
  // A missing picture leaves a plain background, logged.
  ui::CAboutDlg plain(*texts_, *speech_, (dir_ / "none.png").string());
  EXPECT_TRUE(log.Has("picture cannot be read", LOG_TYPE_ERROR));
  plain.show();
  EXPECT_FALSE(plain.grab().isNull());
}

TEST_F(AboutTest, FocusedBoldButtonIsInverted) {
  QDialog d;
  auto* b = new ui::CBoldButton(1, "OK", &d);
  auto* other = new ui::CBoldButton(2, "Cancel", &d);
  other->move(0, 60);
  d.show();
  d.activateWindow();
  // Focus is parked on the other button first; otherwise the first button could already hold it
  // when the plain image is taken.
  Focus(other);
  QImage plain = b->grab().toImage();
  Focus(b);
  QImage focused = b->grab().toImage();
  ASSERT_EQ(plain.size(), focused.size());
  // The face, away from the frame and the text: light when plain, dark when focused.
  QPoint face(6, 6);
  EXPECT_GT(plain.pixelColor(face).lightness(), 128);
  EXPECT_LT(focused.pixelColor(face).lightness(), 128);
}

}  // namespace
}  // namespace uitest
