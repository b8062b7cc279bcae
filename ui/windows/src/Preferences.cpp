/*
 * Lets the user switch six speech and status options on or off. Control ids tie it together: List
 * finds the widget for an id and Option the flag it stands for, with index 0 meaning on and 1 off.
 * The lists are set from the options as the dialog is built, and OnOk alone writes them back.
 */
#include "ui/Preferences.h"

#include "ui/About.h"
#include "ui/Controls.h"
#include "ui/SpeechQueue.h"
#include "ui/TolviApp.h"

namespace ui {

namespace {
constexpr int kLangOn = 10195, kLangOff = 10196;
}  // namespace

COptionDialog::COptionDialog(CTolviApp& app, QWidget* parent) : COptionDialogBase(app, kTemplate, parent) {
  const struct {
    int label;
    const char* text;
    int list;
  } rows[] = {{1401, "&Speech:", 1402},           {1414, "&Warning Tone:", 1415},
              {1409, "Say Co&ntrol Type:", 1411}, {1403, "Say Control &Help:", 1404},
              {1412, "Say &Value Information:", 1413}, {1405, "Say Co&py Status:", 1406}};
  for (const auto& r : rows) {
    CTolviComboBox* list = AddList(r.label, r.text, r.list);
    // Qt sends activated for a user's choice and not for setCurrentIndex, so filling the lists or
    // pressing Default does not speak each change.
    connect(list, &QComboBox::activated, this, [this, list] { SpeakListChange(list, false); });
  }
  AddButton(kOk, "OK", [this] { OnOk(); });
  AddButton(kCancel, "&Cancel", [this] { OnCancel(); });
  AddButton(kDefault, "De&fault", [this] { OnDefault(); });

  OnInitDialog();
  for (int id : kLists) {
    CTolviComboBox* list = List(id);
    FillComboFromStringIds(App().Texts().Language(), *list, {kLangOn, kLangOff});
    list->setCurrentIndex(*Option(id) ? 0 : 1);
  }
  SayOpeningText(39);
  PlaceOverTabControl();
  MakeDefaultButton(kOk);
  ApplyLanguage(10029,
                {{1401, 10030}, {1414, 10031}, {1409, 10032}, {1403, 10033}, {1412, 10034}, {1405, 10035},
                 {kOk, 10036}, {kCancel, 10037}, {kDefault, 10038}},
                {1401, 1402, 1414, 1415, 1409, 1411, 1403, 1404, 1412, 1413, 1405, 1406, kOk, kCancel, kDefault});
}

CTolviComboBox* COptionDialog::List(int controlId) { return dynamic_cast<CTolviComboBox*>(Control(controlId)); }

// The default branch serves 1406, and would serve an unlisted id too, so a new list needs a case
// of its own.
bool* COptionDialog::Option(int list) {
  COptions& o = App().Options();
  switch (list) {
    case 1402: return &o.m_bSpeech;
    case 1415: return &o.m_bWarningTone;
    case 1411: return &o.m_bControlType;
    case 1404: return &o.m_bVerboseHelp;
    case 1413: return &o.m_bValueInfo;
    default: return &o.m_bVerboseJobStatus;
  }
}

void COptionDialog::OnOk() {
  Speech().SayString(61, 3, 60, 2, false, 0);
  // Set before the volume is derived from m_bSpeech and before Save, so a failed save still leaves
  // the new values in force while the program runs.
  for (int id : kLists) *Option(id) = List(id)->currentIndex() == 0;
  Speech().SetSpeechVolume(App().Options().m_bSpeech ? 100 : 0);
  App().Options().Save();  // a failure is logged
  done(Accepted);
}

void COptionDialog::OnCancel() { EndWith(61, Rejected); }

void COptionDialog::OnDefault() {
  // Nothing is stored until OK; Cancel still drops this.
  for (int id : kLists) List(id)->setCurrentIndex(0);
  SayDefaultText(57);
}

void COptionDialog::SpeakHelp() { Speech().SpeakIniSection("COptionsHelp", true); }

void COptionDialog::SpeakShortcuts() {
  SpeakShortcutsOf("OptionsShortcuts", {1402, 1415, 1411, 1404, 1413, 1406, kOk, kCancel, kDefault});
}

// The 6 has to match the length of kLists.
void COptionDialog::SpeakAllControls() { SpeakControls({kLists, kLists + 6}); }

bool RunPreferencesDialog(CTolviApp& app, QWidget* parent) {
  COptionDialog dlg(app, parent);
  return dlg.exec() == QDialog::Accepted;
}

}  // namespace ui
