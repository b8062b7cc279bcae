// The UI session: one long-running sequence that takes every text reaching its thread (UI
// requests, connection texts, the router's answers and the copier's notifications) and hands
// each to the first receiver that recognises it.
#pragma once

#include <string>

#include "SequenceBase.h"
#include "ThreadPuddle.h"

constexpr win::DWORD kSessionWaitMs = 5000;
constexpr win::DWORD kSessionStartPauseMs = 500;

class CHalbrinSequenceBase : public CSequenceBase {
 public:
  CHalbrinSequenceBase();
  ~CHalbrinSequenceBase() override;

  Bstr Main(const Bstr& params) override;
  using CSequenceBase::SendToLvl2;
  bool SendToLvl2(Bstr* text) override;

  bool ProcessReceivedData(const Bstr& text);
  bool ProcessConnectionStatus(const Bstr& text);
  void OnConnectionEvent();
  void PostErrReturn(const char* function, const CLogException& e);
  Bstr RunNestedSequence(const char* params, bool async, CSequenceBase* sequence, CThreadDrop** dropOut, win::DWORD timeoutMs);
  void ProcessPing();
  void RefreshStatus();

  // Service answers: power saver, system mode, machine defaults and accounting.
  bool ExitPowerSaver();
  bool QueryPowerSaver();
  bool ProcessSMServiceAVPSeq(const Bstr& text);
  void PostSystemMode();
  bool ProcessIPServiceAVPSeq(const Bstr& text);
  bool ProcessSOAStatus(const Bstr& text);
  bool SendTripleAQuery();
  bool SendTripleAAccount(const Bstr& request);
  bool ProcessTripleAServiceAVPSeq(const Bstr& text);
  bool ProcessTripleAAccountReturn(const Bstr& text);
  void PostTripleAMode();
  void PostTripleAStatus();
  // The answers of the loop's dispatch that this Part reads (true when one took the text).
  bool DispatchServiceAnswer(const Bstr& text);

  // Session state.
  Bstr m_bstrQueuedJob;
  bool m_bJobRunning = false;
  bool m_bReadyForJob = true;
  bool m_bPowerSaverQueryOut = false;
  std::string m_strJobStatus;
  int m_iJobState = 9;
  win::DWORD m_dwPowerSaverRecheck = 0;
  int m_iJobId = 0, m_iDocumentId = 0, m_iServiceId = 0;
  int m_iQuantityCompleted = 0, m_iOriginals = 0, m_iTrayInUse = 0;
  int m_iJobValidationError = 0;
  int m_iAccountNumber = 0;
  int m_iSmAttribute = 0;
  int m_iTripleAAttribute = 0;
  int m_iTripleAReturnStatus = 0;
  bool m_bRangeQueryActive = false;
  int m_iAuthPolicy = 0, m_iPowerSaverMode = 0, m_iSystemMode = 0;
  bool m_bAccountReturnRead = false;  // the last account return could be read

 private:
  // A request whose handler this build does not have: logged, nothing is sent.
  void NotBuilt(const std::string& name);
};
