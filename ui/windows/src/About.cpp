#include "ui/About.h"

#include <QKeyEvent>
#include <QPainter>
#include <QStyleOptionButton>
#include <QStylePainter>

#include <cstdio>

#include "common/Logger.h"
#include "ui/Controls.h"
#include "ui/FocusFrame.h"
#include "ui/SpeechQueue.h"
#include "ui/Texts.h"

#ifndef TOLVI_VERSION
#define TOLVI_VERSION "1.0.0.0"
#endif
#ifndef TOLVI_PRERELEASE
#define TOLVI_PRERELEASE 0
#endif

namespace ui {

CBoldButton::CBoldButton(int id, const QString& text, QWidget* parent) : QPushButton(text, parent) {
  SetControlId(this, id);
  // No button becomes its dialog's default by being shown or focused; the dialogs that have a
  // default button name it.
  setAutoDefault(false);
}

void CBoldButton::keyPressEvent(QKeyEvent* e) {
  if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && e->modifiers() == Qt::NoModifier) {
    if (!e->isAutoRepeat()) click();
    return;
  }
  QPushButton::keyPressEvent(e);
}

void CBoldButton::paintEvent(QPaintEvent*) {
  QStylePainter p(this);
  QStyleOptionButton opt;
  initStyleOption(&opt);
  const bool focused = DrawnFocused(this);
  // A focused button is drawn the other way round, then inverted.
  const bool pushed = focused ? !isDown() : isDown();
  opt.state &= ~(QStyle::State_Sunken | QStyle::State_Raised | QStyle::State_HasFocus);
  opt.state |= pushed ? QStyle::State_Sunken : QStyle::State_Raised;
  if (m_bDefault) opt.features |= QStyleOptionButton::Flat;
  p.drawControl(QStyle::CE_PushButtonBevel, opt);
  p.setPen(palette().color(isEnabled() || focused ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
  if (m_bDefault) p.drawRect(rect().adjusted(0, 0, -1, -1));
  p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine | Qt::TextShowMnemonic, text());
  if (focused) {
    p.setCompositionMode(QPainter::RasterOp_NotDestination);
    p.fillRect(rect(), Qt::black);
  }
}

std::string FormatVersionText(CTexts& texts, int major, int minor, int c, int d, bool preRelease) {
  std::string text = texts.FormatString(1004, {FormatArg(major), FormatArg(minor)});
  if (c != 0) {
    text += '.';
    text += std::to_string(c);
  }
  if (d != 0) {
    text += '.';
    text += std::to_string(d);
  }
  if (preRelease) text += texts.LoadLanguageString(10215);
  return text;
}

std::string BuildVersionText(CTexts& texts) {
  int v[4] = {0, 0, 0, 0};
  if (std::sscanf(TOLVI_VERSION, "%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3]) != 4) {
    PostLogMessage(LOG_TYPE_ERROR, std::string("The build's version does not parse: ") + TOLVI_VERSION);
    return {};
  }
  return FormatVersionText(texts, v[0], v[1], v[2], v[3], TOLVI_PRERELEASE != 0);
}

CAboutDlg::CAboutDlg(CTexts& texts, CSpeechQueue& speech, const std::string& picture, QWidget* parent)
    : QDialog(parent), texts_(texts) {
  setModal(true);
  version_ = BuildVersionText(texts);
  if (!picture_.load(QString::fromStdString(picture)))
    PostLogMessage(LOG_TYPE_ERROR, "About: the picture cannot be read: " + picture);
  resize(picture_.isNull() ? QSize(400, 240) : picture_.size());
  mark_ = new QWidget(this);
  SetControlId(mark_, kVersionMark);
  mark_->setGeometry(16, height() - 56, width() - 32, 40);
  mark_->hide();
  auto* ok = new CBoldButton(1, "OK", this);
  ok->hide();
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  if (parent) {
    QRect m = parent->frameGeometry();
    move(m.left() + (m.width() - width()) / 2, parent->geometry().top() - 1);
  }
  speech.StopSpeech(0);
  QFont font("Arial");
  font.setPixelSize(24);
  font.setStyleStrategy(QFont::NoAntialias);
  setFont(font);
  for (const std::string& t : {texts.IniString(1000), version_, texts.IniString(1001), texts.IniString(1003)})
    speech.SayText(t, 3, 60, 3, false, 0);
  setWindowTitle(QString::fromStdString(texts.LoadLanguageString(10001)));
}

void CAboutDlg::done(int result) {
  QDialog::done(result);
  ReturnKeys(*this);
}

void CAboutDlg::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    accept();
    return;
  }
  QDialog::keyPressEvent(e);
}

void CAboutDlg::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(15, 22, 68));
  if (!picture_.isNull()) p.drawPixmap(0, 0, picture_);
  p.setFont(font());
  p.setPen(Qt::white);
  p.drawText(mark_->geometry().translated(24, 0), Qt::AlignLeft | Qt::AlignVCenter,
             QString::fromStdString(version_));
}

}  // namespace ui
