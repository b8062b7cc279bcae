// A main window that does nothing, and the model built on the shipped texts, for benchmarks.
#pragma once

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "platform/speech.h"
#include "ui/App.h"
#include "ui/MainDialog.h"
#include "ui/SpeechQueue.h"

namespace uibench {

// Stubs and helpers for running the dialog model without a real window or voice. Model loads the
// texts and options from COPIER_BIN_DIR and wires them, a machine and a speech queue into one app
// object, then builds the dialog model on that and a NullWindow. Status messages reaching the
// window go on to the speech queue, while its other overrides do nothing or return fixed answers.
// Benchmarks can time utterances through CallbackVoice's hook and summarise the samples with Ms,
// Percentile and PrintLatency.
struct NullCombo : ui::IComboBox {
  int n = 0, sel = -1;
  void ResetContent() override { n = 0; }
  int AddString(const std::string&) override { return n++; }
  void SetItemData(int, int) override {}
  int GetItemData(int) const override { return 0; }
  int GetCount() const override { return n; }
  void SetCurSel(int i) override { sel = i; }
  int GetCurSel() const override { return sel; }
  std::string GetLBText(int) const override { return {}; }
};

// Speaks status messages as the status pane does; nothing else.
struct NullWindow : ui::IMainWindow, ui::IStatusPane {
  // One combo answers for every list id, so a reset or selection made through one id shows through
  // all of them.
  NullCombo combo;
  // Not owned, and dereferenced unchecked: it must be set before the first status message is added
  // or removed.
  ui::CSpeechQueue* speech = nullptr;
  int clearText = 0;
  void AddMessage(const ui::CStatusMessage& m) override {
    // Kept for RemoveMessage, which ignores its arguments and speaks the clear text of the message
    // added last.
    clearText = m.clearTextId;
    speech->SayString(m.textId, 6, 80, 1, false, 0);
  }
  void RemoveMessage(int, int, int) override { speech->SayString(clearText, 3, 60, 2, false, 0); }
  void RemoveAllMessages() override {}
  void UpdateTrayFlags() override {}
  void ShowMessage(const std::string&, int, bool, int, int, int, bool) override {}
  void ClearMessage(int) override {}
  void OnStatusChange(const ui::CStatusMap&, bool) override {}
  void ClearSummary() override {}
  ui::IComboBox& List(int) override { return combo; }
  ui::IStatusPane& StatusPane() override { return *this; }
  ui::IDialogView* CurrentDialog() override { return this; }
  int CurrentTemplateId() override { return kMainTemplate; }
  void CloseSubDialog() override {}
  int CurrentTab() override { return 0; }
  void SelectTab(int, bool) override {}
  void RefreshControls(bool, bool, bool) override {}
  void UpdateControls() override {}
  int FocusedControl() override { return 0; }
  void SetFocusTo(int, bool) override {}
  void ShowSpokenText(const ui::CSpeechElement&) override {}
  void SpeakMissingResources() override {}
  void ApplyFeederLimits() override {}
  void CheckOriginalInputForFeeder() override {}
  int OriginalInputSelection() override { return 0; }
  void ApplySystemMode(int) override {}
  bool RunTripleA(std::string&) override { return false; }
};

struct Model {
  // Declared first so that it is destroyed last: it holds raw pointers to the texts, options and
  // speech queue below.
  ui::CTolviAppData app;
  std::unique_ptr<ui::CTexts> texts;
  std::unique_ptr<ui::COptions> options;
  std::unique_ptr<ui::CSpeechQueue> speech;
  NullWindow window;
  std::unique_ptr<ui::CTolviDlgModel> dlg;

  Model() {
    auto lang = std::make_shared<ui::CLanguageStrings>();
    lang->Load(std::string(COPIER_BIN_DIR) + "/Tolvi.lang");
    texts = std::make_unique<ui::CTexts>(std::string(COPIER_BIN_DIR) + "/Tolvi.ini", lang);
    options = std::make_unique<ui::COptions>(std::string(COPIER_BIN_DIR) + "/TolviConfig.ini");
    app.m_pTexts = texts.get();
    app.m_pOptions = options.get();
    app.m_pMachine = ui::CreateMachine("B", app);
    speech = std::make_unique<ui::CSpeechQueue>(app);
    app.m_pSpeech = speech.get();
    window.speech = speech.get();
    // Comes last because it takes both the app and the window, whose pointers are all set by now.
    dlg = std::make_unique<ui::CTolviDlgModel>(app, window);
  }
};

// Takes a copy, so sorting leaves the caller's samples in their order.
inline double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // With 10 samples, p 0.5 picks index 5 and p 1.0 gives 10, clamped to 9, the largest.
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

inline double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Median, 90th percentile and largest of the times in ms, on one line.
inline void PrintLatency(const char* what, const std::vector<double>& ms, const char* unit) {
  std::printf("%-58s median %.3f ms, p90 %.3f ms, max %.3f ms (%zu %s)\n", what, Percentile(ms, 0.5),
              Percentile(ms, 0.9), Percentile(ms, 1.0), ms.size(), unit);
}

// A voice that takes every utterance at once and tells onSpeak.
struct CallbackVoice : speech::Voice {
  std::function<void()> onSpeak;
  bool Speak(const std::string&) override {
    // Runs on the caller's thread before Speak returns; an empty hook is skipped.
    if (onSpeak) onSpeak();
    return true;
  }
  bool Purge() override { return true; }
  bool IsDone() override { return true; }
  bool SetVolume(int) override { return true; }
  // The callback is dropped and never called, so completion shows only through IsDone.
  void SetEndCallback(std::function<void()>) override {}
  bool PlayWarningTone() override { return true; }
};

}  // namespace uibench
