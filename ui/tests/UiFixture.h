// Recording fakes of the windows and the voice, and a fixture that builds the UI's model on the
// shipped texts or on an echo text set (each text shows its id and the values it was given).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/Logger.h"
#include "platform/speech.h"
#include "ui/App.h"
#include "ui/MainDialog.h"
#include "ui/SpeechQueue.h"
#include "ui/TextIds.h"
#include "ui/Texts.h"
#include "ui/Views.h"

namespace uitest {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, the same as an empty file. Binary mode
// keeps line endings as they are on disk.
inline std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each row pairs its text with its item data. Row access goes through at(), so a negative or too
// large index throws std::out_of_range and fails the test, while SetCurSel takes any value
// unchecked. A sel of -1 means nothing is selected, and trayFlags stays -1 until somebody sets it.
struct FakeCombo : ui::IComboBox {
  std::vector<std::pair<std::string, int>> items;
  int sel = -1;
  int trayFlags = -1;
  void ResetContent() override {
    // Rows and selection go together; trayFlags survives a reset.
    items.clear();
    sel = -1;
  }
  int AddString(const std::string& t) override {
    items.push_back({t, 0});
    // The index of the new row, which SetItemData needs. The first row added gives 0.
    return static_cast<int>(items.size()) - 1;
  }
  void SetItemData(int i, int d) override { items.at(static_cast<size_t>(i)).second = d; }
  int GetItemData(int i) const override { return items.at(static_cast<size_t>(i)).second; }
  int GetCount() const override { return static_cast<int>(items.size()); }
  void SetCurSel(int i) override { sel = i; }
  int GetCurSel() const override { return sel; }
  std::string GetLBText(int i) const override { return items.at(static_cast<size_t>(i)).first; }
  void SetTrayFlags(int f) override { trayFlags = f; }
  int GetTrayFlags() const override { return trayFlags; }
  std::vector<std::string> Texts() const {
    std::vector<std::string> t;
    for (auto& i : items) t.push_back(i.first);
    return t;
  }
  std::vector<int> Data() const {
    std::vector<int> d;
    for (auto& i : items) d.push_back(i.second);
    return d;
  }
};

// Every call the model makes on the windows, as one line each.
struct FakeWindow : ui::IMainWindow, ui::IStatusPane {
  std::vector<std::string> calls;
  // Messages added since the last RemoveAllMessages. RemoveMessage is only recorded in calls, so a
  // message it names still stands here.
  std::vector<ui::CStatusMessage> pane;
  // List hands out other for each id that is neither the paper tray nor the stapling list, so
  // those lists share one set of rows.
  FakeCombo trays, stapling, other;
  int templateId = kMainTemplate;
  int tab = 0;
  int focus = 0;
  int originalInput = 0;
  bool tripleAResult = false;
  std::string tripleAPin;
  // While this is null, the window itself acts as the current dialog and dialog calls land in
  // calls as well.
  ui::IDialogView* current = nullptr;
  // Sees every call as it is recorded (window tests act on some of them).
  std::function<void(const std::string&)> onCall;

  void Call(const std::string& c) {
    // Recorded before onCall runs, so the hook already finds the call in the list. A hook that
    // triggers further window calls gets them recorded after this one.
    calls.push_back(c);
    if (onCall) onCall(c);
  }
  // Compares the whole line, so a test must spell out the arguments too. It tells neither how
  // often nor in which order calls came.
  bool Called(const std::string& c) const {
    for (auto& x : calls)
      if (x == c) return true;
    return false;
  }

  // IStatusPane
  void AddMessage(const ui::CStatusMessage& m) override {
    pane.push_back(m);
    Call("AddMessage " + std::to_string(m.textId));
  }
  void RemoveMessage(int c, int l, int e) override {
    Call("RemoveMessage " + std::to_string(c) + "/" + std::to_string(l) + "/" + std::to_string(e));
  }
  void RemoveAllMessages() override {
    pane.clear();
    Call("RemoveAllMessages");
  }
  void UpdateTrayFlags() override { Call("UpdateTrayFlags"); }
  void ShowMessage(const std::string& t, int s, bool speak, int cat, int, int, bool) override {
    // For example, text "Ready", 5, speak true and category 2 give "ShowMessage Ready 5 speak
    // cat2". The unnamed parameters leave no trace.
    Call("ShowMessage " + t + " " + std::to_string(s) + (speak ? " speak" : "") + " cat" + std::to_string(cat));
  }
  void ClearMessage(int c) override { Call("ClearMessage " + std::to_string(c)); }

  // IDialogView
  void OnStatusChange(const ui::CStatusMap& r, bool set) override {
    Call("OnStatusChange " + std::to_string(r.textId) + (set ? " set" : " clear"));
  }
  void ClearSummary() override { Call("ClearSummary"); }

  // IMainWindow
  ui::IComboBox& List(int id) override {
    return id == kPaperTrayList ? static_cast<ui::IComboBox&>(trays)
           : id == kStaplingList ? static_cast<ui::IComboBox&>(stapling)
                                 : other;
  }
  ui::IStatusPane& StatusPane() override { return *this; }
  ui::IDialogView* CurrentDialog() override { return current ? current : this; }
  int CurrentTemplateId() override { return templateId; }
  void CloseSubDialog() override { Call("CloseSubDialog"); }
  int CurrentTab() override { return tab; }
  void SelectTab(int p, bool forced) override {
    // The new tab is stored before the call is recorded, so onCall sees the state after the
    // change. SetFocusTo keeps the same order.
    tab = p;
    Call("SelectTab " + std::to_string(p) + (forced ? " forced" : ""));
  }
  void RefreshControls(bool a, bool b, bool c) override {
    // One digit per argument, in order: true, false, true is recorded as "RefreshControls 101".
    Call(std::string("RefreshControls ") + (a ? "1" : "0") + (b ? "1" : "0") + (c ? "1" : "0"));
  }
  void UpdateControls() override { Call("UpdateControls"); }
  int FocusedControl() override { return focus; }
  void SetFocusTo(int id, bool suppress) override {
    focus = id;
    Call("SetFocusTo " + std::to_string(id) + (suppress ? " quiet" : ""));
  }
  void ShowSpokenText(const ui::CSpeechElement& e) override {
    // An element with zero or negative display seconds is not recorded, so its absence from calls
    // is what a test can check.
    if (e.displaySeconds > 0) Call("ShowSpokenText " + e.text);
  }
  void SpeakMissingResources() override { Call("SpeakMissingResources"); }
  void ApplyFeederLimits() override { Call("ApplyFeederLimits"); }
  void CheckOriginalInputForFeeder() override { Call("CheckOriginalInputForFeeder"); }
  int OriginalInputSelection() override { return originalInput; }
  void ApplySystemMode(int m) override { Call("ApplySystemMode " + std::to_string(m)); }
  bool RunTripleA(std::string& pin) override {
    Call("RunTripleA");
    // The PIN is handed out even when the result is false.
    pin = tripleAPin;
    return tripleAResult;
  }
};

// A voice whose utterances end when the test says so.
struct FakeVoice : speech::Voice {
  std::vector<std::string> spoken;
  int purges = 0, tones = 0, volume = -1;
  bool speaking = false;
  bool fail = false;
  std::vector<std::string> events;  // "tone", "speak <text>", "purge"
  bool Speak(const std::string& t) override {
    // A refused utterance leaves no trace in spoken or events, and speaking keeps its value.
    if (fail) return false;
    spoken.push_back(t);
    events.push_back("speak " + t);
    speaking = true;
    return true;
  }
  bool Purge() override {
    ++purges;
    events.push_back("purge");
    // Purging ends the current utterance at once, but spoken keeps its text.
    speaking = false;
    return true;
  }
  bool IsDone() override { return !speaking; }
  bool SetVolume(int v) override {
    volume = v;
    return true;
  }
  // The callback is dropped, so nothing announces the end of an utterance. After End a test has to
  // pump the queue itself, as Spoken does.
  void SetEndCallback(std::function<void()>) override {}
  bool PlayWarningTone() override {
    ++tones;
    events.push_back("tone");
    return true;
  }
  void End() { speaking = false; }
};

// Collects log records.
struct LogCapture {
  // Guards records, because the hook may run on another thread than the test. Has and All take it;
  // reading records directly bypasses it.
  std::mutex m;
  std::vector<common::LogRecordView> records;
  LogCapture() {
    // The hook holds this object's address, so the capture must stay in place while it is
    // installed.
    common::SetLogHook([this](const common::LogRecordView& r) {
      std::lock_guard<std::mutex> l(m);
      records.push_back(r);
    });
  }
  // Clears the hook rather than restoring an earlier one, so after a nested capture ends the outer
  // one receives nothing more.
  ~LogCapture() { common::SetLogHook(nullptr); }
  // Matches info as a substring; type 0 accepts records of any type.
  bool Has(const std::string& info, unsigned type = 0) {
    std::lock_guard<std::mutex> l(m);
    for (auto& r : records)
      if (r.info.find(info) != std::string::npos && (type == 0 || r.type == type)) return true;
    return false;
  }
  std::string All() {
    std::lock_guard<std::mutex> l(m);
    std::string s;
    for (auto& r : records) s += r.info + " | " + r.msg + "\n";
    return s;
  }
};

inline std::string ShippedIni() { return std::string(COPIER_BIN_DIR) + "/Tolvi.ini"; }
inline std::string ShippedLang() { return std::string(COPIER_BIN_DIR) + "/Tolvi.lang"; }

// The shipped Tolvi.ini with every [Strings] text replaced by "<id>" and its placeholders, so
// that what is spoken shows which text was used with which values.
inline void WriteEchoIni(const std::string& path) {
  std::ifstream in(ShippedIni());
  std::ofstream out(path);
  std::string line;
  bool strings = false;
  while (std::getline(in, line)) {
    // Only section headers switch the mode, and only an exact "[Strings]" turns replacement on;
    // the next header turns it off.
    if (!line.empty() && line[0] == '[') strings = line == "[Strings]";
    size_t eq = line.find('=');
    // Comments and lines without "=" are copied unchanged. Finding "=" also proves the line is not
    // empty, so line[0] can be read.
    if (strings && eq != std::string::npos && line[0] != ';') {
      std::string id = line.substr(0, eq), kinds;
      ui::FormatKinds(line.substr(eq + 1), kinds);
      // The key goes through stoi, which drops leading zeros inside the text and throws on a key
      // that doesn't start with a number. With two string placeholders, key 0050 becomes "0050=<50
      // %s %s>".
      std::string text = "<" + std::to_string(std::stoi(id));
      for (char k : kinds) text += k == 'd' ? " %d" : k == 'f' ? " %.1f" : " %s";
      out << id << "=" << text << ">\n";
    } else {
      out << line << "\n";
    }
  }
}

// The model with a fake window and voice; brand chooses the family.
class UiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test programs that run at the same time out of each other's
    // files.
    dir_ = fs::temp_directory_path() /
           ("ui_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // Qt allows one application object per process, so the first test creates it and later ones
    // reuse it. It keeps referring to argc and argv, hence the statics.
    if (!QCoreApplication::instance()) {
      static int argc = 1;
      static char arg0[] = "ui_test";
      static char* argv[] = {arg0, nullptr};
      static QCoreApplication* qapp = new QCoreApplication(argc, argv);
      (void)qapp;
    }
  }
  void TearDown() override {
    // window_ is declared after model_ and would be destroyed before it. Resetting here lets the
    // model go while its window still exists.
    model_.reset();
    std::error_code ignored;
    // With an error code, a failed removal doesn't throw and so can't fail the test.
    fs::remove_all(dir_, ignored);
  }
  // Builds the model; echo selects the echo text set.
  void Build(const std::string& brand = "B", bool echo = true) {
    // A test may call Build again to change brand or texts. The objects below are replaced, but
    // Build itself doesn't clear app_'s trays or what window_ and voice_ have recorded.
    auto lang = std::make_shared<ui::CLanguageStrings>();
    lang->Load(ShippedLang());
    std::string ini = ShippedIni();
    if (echo) {
      ini = (dir_ / "Tolvi.ini").string();
      WriteEchoIni(ini);
    }
    texts_ = std::make_unique<ui::CTexts>(ini, lang);
    texts_->SetMissingKeyReporter([this](const std::string& t) { missingReports_.push_back(t); });
    options_ = std::make_unique<ui::COptions>((dir_ / "TolviConfig.ini").string());
    config_ = std::make_unique<ui::CConfig>((dir_ / "508conf.xml").string());
    config_->m_strBrand = brand;
    // app_ gets plain pointers while the fixture's unique_ptrs keep ownership. They are set before
    // CreateMachine, the speech queue and the model, which all receive app_.
    app_.m_pTexts = texts_.get();
    app_.m_pOptions = options_.get();
    app_.m_pConfig = config_.get();
    app_.m_pMachine = ui::CreateMachine(brand, app_);
    speech_ = std::make_unique<ui::CSpeechQueue>(app_);
    speech_->SetVoice(&voice_);
    app_.m_pSpeech = speech_.get();
    model_ = std::make_unique<ui::CTolviDlgModel>(app_, window_);
  }
  // Needs Build first, since model_ is null until then.
  void Receive(const std::string& text) { model_->ProcessReceivedData(text); }
  // What the voice was given since the last call, each utterance ended at once.
  std::vector<std::string> Spoken() {
    std::vector<std::string> all;
    // Each round ends the current utterance and pumps the next, until a pump adds nothing. With
    // one text at the voice and two queued, the third round stops the loop. The limit of 100 keeps
    // a queue that refills itself from hanging the test.
    for (int guard = 0; guard < 100; ++guard) {
      voice_.End();
      size_t before = voice_.spoken.size();
      speech_->PumpSpeech();
      if (voice_.spoken.size() == before) break;
    }
    // The swap also empties voice_.spoken, so the next call starts afresh.
    all.swap(voice_.spoken);
    return all;
  }
  // The same, each with its category, priority, purge mode and display seconds.
  std::vector<std::string> SpokenWithValues() {
    std::vector<std::string> all;
    auto take = [&] {
      // LastSpoken describes only the newest utterance, so its values must be taken before the
      // next pump. An entry looks like "text | 2 1 0 5".
      const ui::CSpeechElement& e = speech_->LastSpoken();
      all.push_back(voice_.spoken.back() + " | " + std::to_string(e.category) + " " + std::to_string(e.priority) +
                    " " + std::to_string(e.purgeMode) + " " + std::to_string(e.displaySeconds));
    };
    // The queue hands over one utterance at a time: at most one is with the voice already.
    if (!voice_.spoken.empty()) take();
    for (int guard = 0; guard < 100; ++guard) {
      voice_.End();
      size_t before = voice_.spoken.size();
      speech_->PumpSpeech();
      if (voice_.spoken.size() == before) break;
      take();
    }
    voice_.spoken.clear();
    return all;
  }
  void SetTray(int t, int w, int h, int type = 0, int colour = 0, int prio = 0) {
    // Replaces the whole tray, so flags set earlier are lost; set them after this call, as
    // SetTraysOneToConfirm does. The tray number is also its index in m_trays.
    app_.m_trays[t] = ui::CTray{t, w, h, type, colour, prio, 0, 0, 0};
  }
  // Trays as a copier reports them, tray 1 waiting to be confirmed.
  void SetTraysOneToConfirm() {
    SetTray(1, 210, 297, 0, 0, 1);
    SetTray(2, 216, 279, 0, 0, 2);
    app_.m_trays[1].flags = ui::kTrayConfirm;
  }

  fs::path dir_;
  // Declared before the objects that are built on it, so it is destroyed after them.
  ui::CTolviAppData app_;
  std::unique_ptr<ui::CTexts> texts_;
  std::unique_ptr<ui::COptions> options_;
  std::unique_ptr<ui::CConfig> config_;
  std::unique_ptr<ui::CSpeechQueue> speech_;
  std::unique_ptr<ui::CTolviDlgModel> model_;
  FakeWindow window_;
  FakeVoice voice_;
  std::vector<std::string> missingReports_;
};

// Puts the XML declaration on a line of its own before the body, so a test writes only the
// elements.
inline std::string Msg(const std::string& body) { return "<?xml version='1.0' ?>\n" + body; }

}  // namespace uitest
