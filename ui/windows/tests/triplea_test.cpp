// The accounting user-number dialog: the number's limit, OK and Cancel, and the main dialog's keys
// while it is open.
#include <QTimer>

#include "WindowsFixture.h"
#include "ui/TripleA.h"

namespace uitest {
namespace {

class TripleATest : public WindowsFixture {};

TEST_F(TripleATest, NumberLimitOkAndCancel) {
  struct Row {
    std::string typed;
    bool ok;
    std::string number;
  };
  const std::vector<Row> rows = {
      {"4711", true, "4711"},
      {"", true, ""},
      {"123456789012345678901", true, "12345678901234567890"},  // the 21st character is refused
      {"4711", false, ""},
  };
  for (const Row& r : rows) {
    ui::TRIPLEA dlg(texts_->Language());
    EXPECT_EQ(dlg.windowTitle(), "User Number");
    dlg.show();
    QTest::keyClicks(dlg.NumberEdit(), QString::fromStdString(r.typed));
    if (r.ok)
      dlg.accept();
    else
      dlg.reject();
    EXPECT_EQ(dlg.result(), r.ok ? QDialog::Accepted : QDialog::Rejected);
    EXPECT_EQ(dlg.UserNumber(), r.number);
  }
}

TEST_F(TripleATest, MainKeysUnderTheOpenDialog) {
  TestDialog* main = Open(102);
  ui::TRIPLEA dlg(texts_->Language(), main);
  dlg.show();
  dlg.activateWindow();
  Focus(dlg.NumberEdit());
  // F2 in the empty box says that it is empty.
  SpokenWithValues();
  Key(Qt::Key_F2);
  EXPECT_EQ(Spoken(), std::vector<std::string>{"<2528>"});
  QTest::keyClicks(dlg.NumberEdit(), "4711");
  EXPECT_EQ(tolvi_->m_nCurrentTemplateId, 102);  // not on the stack
  SpokenWithValues();
  Key(Qt::Key_F10);
  Key(Qt::Key_F9);
  Key(Qt::Key_1, Qt::AltModifier);
  EXPECT_TRUE(main->calls.empty());
  // F10 says that this window comes first.
  EXPECT_EQ(SpokenWithValues(), (std::vector<std::string>{"<135> | 6 60 1 10"}));
  Key(Qt::Key_F2);
  auto spoken = Spoken();
  ASSERT_EQ(spoken.size(), 1u);
  EXPECT_EQ(spoken[0].find("4711"), std::string::npos);
  EXPECT_EQ(spoken[0].size(), dlg.NumberEdit()->displayText().toStdString().size());
  // Esc keeps the typed number and the dialog.
  Key(Qt::Key_Escape);
  EXPECT_EQ(dlg.NumberEdit()->text(), "4711");
  EXPECT_TRUE(dlg.isVisible());
}

}  // namespace
}  // namespace uitest
