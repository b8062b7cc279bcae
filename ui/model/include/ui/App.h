// The application's model state: what the UI's application object holds besides its windows.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "ui/Machine.h"
#include "ui/Settings.h"
#include "ui/Texts.h"
#include "ui/Trays.h"

namespace ui {

class CSpeechQueue;
class CTolviDlgModel;

class CTolviAppData {
 public:
  std::unique_ptr<CMachine> m_pMachine;
  std::array<CTray, kTrayCount> m_trays;
  std::array<std::unique_ptr<CMediaSizeRange>, kTrayCount> m_maxRanges;
  std::array<std::unique_ptr<CMediaSizeRange>, kTrayCount> m_minRanges;
  bool m_bFeederFlag = false;
  bool m_bFeederOverride = false;
  bool m_bStartJobWarning = false;

  CTexts* m_pTexts = nullptr;
  COptions* m_pOptions = nullptr;
  CConfig* m_pConfig = nullptr;
  CSpeechQueue* m_pSpeech = nullptr;
  CTolviDlgModel* m_pMainDlg = nullptr;

  CMachine& Machine() { return *m_pMachine; }
  CTexts& Texts() { return *m_pTexts; }
  std::array<CTray, kTrayCount>& GetTrayTable() { return m_trays; }
  // Job state of the main dialog (0 when there is none).
  int JobState() const;
  void ClearMediaSizeRanges();
};

}  // namespace ui
