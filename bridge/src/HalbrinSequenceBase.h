// The UI session: one long-running sequence that takes every text reaching its thread (UI
// requests, connection texts, the router's answers and the copier's notifications) and hands
// each to the first receiver that recognises it.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "CopyJob.h"
#include "CopyJobLife.h"
#include "JobNotifyHandlers.h"
#include "NotifyHandler.h"
#include "SequenceBase.h"
#include "ServiceNotifyHandlers.h"
#include "StatusNotify.h"
#include "ThreadPuddle.h"
#include "TrayRangeQuery.h"

constexpr win::DWORD kSessionWaitMs = 5000;
constexpr win::DWORD kSessionStartPauseMs = 500;
// A request into the chain that waits longer than a copy-job command with nothing come back is
// the chain not answering.
constexpr win::DWORD kChainAnswerMs = kCopyCommandMs;
// While the copier is connected, a chain heard of no longer than this is asked a question
// machine services answers itself (its connection state); one left unanswered this long, with
// nothing come back meanwhile, is a stalled router or machine services.
constexpr win::DWORD kChainQuietMs = 5000;
// While a job runs its news comes often: the chain is asked once quiet this long, and a text that
// comes after a quiet this long may be news queued meanwhile, or follow news lost meanwhile.
constexpr win::DWORD kChainQuietJobMs = 1000;
constexpr win::DWORD kJobNewsGapMs = 2000;
constexpr win::DWORD kChainProbeAnswerMs = 10000;
// Machine services answers the probe at once: an answer this late is a program of the chain that
// stood still meanwhile, however briefly, and a running job's news of that time may be lost.
constexpr win::DWORD kChainProbeLateMs = 2000;
// The loop's wait while a job runs or waits, or a probe is due or waits, so that those checks
// come in time.
constexpr win::DWORD kSessionJobWaitMs = 1000;

class CHalbrinSequenceBase : public CSequenceBase, public ICopyJobHost {
 public:
  CHalbrinSequenceBase();
  ~CHalbrinSequenceBase() override;

  Bstr Main(const Bstr& params) override;
  using CSequenceBase::SendToLvl2;
  bool SendToLvl2(Bstr* text) override;

  // One text of the loop, handed to the first receiver that recognises it.
  void HandleMessage(const Bstr& text);
  bool ProcessReceivedData(const Bstr& text);
  bool ProcessConnectionStatus(const Bstr& text);
  // The machine connection as it stood when the session started, told to the UI.
  void ActOnConnectionAtStart();
  void OnConnectionEvent();
  // The session's connection made the comm pump's current one when that names another machine,
  // its handlers registered again under it.
  void FollowCurrentMachine();
  void PostErrReturn(const char* function, const CLogException& e) override;
  bool ConnectionNewsPending() const override;
  Bstr RunNestedSequence(const char* params, bool async, CSequenceBase* sequence, CThreadDrop** dropOut, win::DWORD timeoutMs);
  void ProcessPing();
  void RefreshStatus();

  // Notification registrations: the handlers with the router, the events with the copier.
  bool RegisterHandlers();
  void UnregisterHandlers();
  // The registrations made: all, or those a job's news comes by (its events and attribute
  // changes, and the machine's statuses). A record registered, or its answer awaited, is not
  // made again.
  enum class EventSet { All, JobAndStatus };
  bool RegisterEvents(EventSet set = EventSet::All);
  void UnregisterEvents();
  // The copier lost its registrations with the link: each is made again at the next connection.
  void ForgetEvents();
  // The requests the session sends of its own accord (its event registrations, the queries of a
  // connection and of a running job), each kept until its answer comes.
  struct OwnRequest {
    std::string type;
    std::string params;  // without blanks
    win::DWORD sentAt;
    CEnsRegBase* record;  // the registration it makes; null for a query
    bool givenUp;         // its link lost or its answer overdue: the answer changes nothing
  };
  void SendOwnRequest(const char* type, const std::string& params, bool asArray);
  void NoteOwnRequest(const char* type, const std::string& params, CEnsRegBase* record);
  // An answer to one of them is taken off the list; one with Errors is logged and its registration
  // marked not registered. False when the text answers none of them (nor a registration).
  bool TakeOwnAnswer(const Bstr& text);
  // A request unanswered past its bound is logged and its registration marked not registered.
  void ExpireOwnRequests();
  // The router went, and the handlers' registrations with it: they are made again with the next
  // router, at the next connection.
  void ForgetHandlers();
  // An answer saying the router did not take a handler's registration (it was gone): the handlers
  // are forgotten. False when the text is no such answer.
  bool TakeFailedRegistration(const Bstr& text);

  // The copier's notifications, offered in the loop's order; true when one took the text.
  bool DispatchNotification(const Bstr& text);
  // The job notifications taken, handed to the job's life.
  void PostJobStatus();
  void OnJobEvent();
  bool ProcessMarkServiceObjectUnion();
  bool ProcessMarkServiceObjectStateReportUnion();

  // Machine configuration and trays.
  bool ProcessConfig();
  static bool IsFinisherAbsent(const Bstr& config);
  bool ProcessConfirmMedium(const Bstr& request);
  void PostTrayState(int tray, int state);
  void StartRangeQuery();
  void SendMarkServiceLOAValues();
  void SendMarkModuleLOAValues();
  void SendMarkTrayLOAValues();
  void SubmitAcceptableSizeRange();
  // A range query whose copier stopped answering ends with the trays complete so far.
  void CheckRangeQueryTimeout();
  // The answers of the range query's steps; true when one took the text.
  bool DispatchRangeAnswer(const Bstr& text);
  // The machine configuration, fetched afresh (tests replace it).
  virtual Bstr FetchMachineConfig();

  // The copy job: queued here until the copier is awake, then its life (m_Job) is handed its
  // events.
  bool QueueCopyJob(const Bstr& request);
  bool IsJobPending() const;
  bool FlushCopyJob();
  // A job held by the job before's last command, which ran past its wait: flushed once that
  // command has ended (called from the session loop).
  void FlushJobHeldByCommand();
  CCopyJob* NewCopyJob();
  // The job's status with its details as the job's life has them.
  void PostJobStatusDetails() override;
  void PostJobValidation() override;
  void RequestJobResources() override;
  void RegisterJobEvents() override;
  // Attributes of the running job asked of the copier in one question (its answer: CopyJobAVPSeq).
  void RequestJobAttribute(int attribute);
  void RequestJobAttributes(std::initializer_list<int> attributes);
  void RequestJobAttributes(int service, int job, std::initializer_list<int> attributes);
  // The answer to the job-state question; false when the text is not that answer.
  bool ProcessJobStateAnswer(const Bstr& text);
  // Asks the copier the running job's state (attribute 13 `jobState`) and its copies made
  // (attribute 192 `setscompleted`) in one question: the one way the job's state is asked.
  void AskJobState() override;
  void AskStateOf(int service, int job) override;
  // A request into the chain waiting past a command's wait, or the chain's probe past its own,
  // with nothing come back meanwhile, is told as not responding for the chain (cause='chain');
  // once the chain answers again, ready, and a running job's state is asked (called from the
  // session loop). While the copier is connected, a quiet chain is probed. A loop that did not
  // run for a probe's bound (the bridge itself stopped) has a running job's state asked: its
  // news may have been lost meanwhile.
  void CheckChainStall();
  // The loop's standstill check alone: also as the loop wakes, before the text it woke for; true
  // when the loop stood still.
  bool CheckStoodStill();
  win::DWORD ChainQuietBoundMs() const;
  // Handlers the router did not take are registered again once it answers (not only at the next
  // connection): without them the copier's news of a job never reaches the session.
  void RegisterForgottenHandlers(bool now);
  bool ChainSilent(win::DWORD now) const;
  // The loop's next wait: short while a job goes or the chain watch has a check due soon.
  win::DWORD LoopWaitMs() const;
  // The probe's answer; false when the text is not it.
  bool TakeChainProbeAnswer(const Bstr& text);
  bool ProcessCopyJobStatus(const Bstr& request);
  // A job the UI lost with the link, named by its number (a new bridge has no job): followed as
  // the session's own.
  void FollowJobLostWithLink(int job, int copies);
  // The required resources of a held job; false when the text is not their answer.
  bool ProcessCopyJobAVPSeq(const Bstr& text);
  bool ParseMedium(const xml::Node& medium, int* type, int* color, int* feed, int* crossFeed);
  int LookUpTrayNumber(const xml::Node& tray);
  // A job still queued when the connection is made again is dropped, and the UI told; one that
  // came while the router was gone goes on.
  void DropQueuedJob();
  // The queued job ends with err-return 1002, told to the UI with the detail (or as the exception).
  void FailQueuedJob(const char* function, const std::string& detail);
  void FailQueuedJob(const char* function, const CLogException& e);
  // The router went, and with it the job's notifications: a job running or still queued is
  // failed, and the UI told.
  void FailJobOfGoneRouter();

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
  // The service answers of the loop's dispatch (true when one took the text).
  bool DispatchServiceAnswer(const Bstr& text);

  // Session state.
  Bstr m_bstrQueuedJob;
  bool m_bPowerSaverQueryOut = false;
  win::DWORD m_dwPowerSaverRecheck = 0;
  win::DWORD m_dwHeldByCommandTick = 0;  // when the queued job first found a command running
  // The UI heard not-responding for a chain that does not answer.
  bool m_bChainStallTold = false;
  win::DWORD m_dwChainHeardTick = 0;  // when a text of the chain last came
  win::DWORD m_dwChainProbeTick = 0;  // when the chain's probe was sent; 0: none waits
  bool m_bChainProbeLateTaken = false;  // the waiting probe's lateness was acted on
  win::DWORD m_dwChainCheckTick = 0;  // when the loop last showed it runs; 0: not yet
  // The number of the last machine status change acted on (g_nMachineStatusChanges).
  int m_nStatusChangeSeen = 0;
  bool m_bHandlersForgotten = false;  // the handlers are to be registered again (ForgetHandlers)
  win::DWORD m_dwHandlersTriedTick = 0;  // when forgotten handlers were last registered again
  std::vector<OwnRequest> m_ownRequests;  // oldest first
  // The router went and no connection was made since; a job queued meanwhile waits for one.
  bool m_bAwaitingConnection = false;
  bool m_bJobAwaitsConnection = false;
  int m_iAccountNumber = 0;
  int m_iSmAttribute = 0;
  int m_iTripleAAttribute = 0;
  int m_iTripleAReturnStatus = 0;
  bool m_bRangeQueryActive = false;
  int m_iAuthPolicy = 0, m_iPowerSaverMode = 0, m_iSystemMode = 0;
  win::DWORD m_dwRangeStepTick = 0;  // when the range query's last step was sent
  bool m_bAccountReturnRead = false;  // the last account return could be read

  CNotifyStatusChange m_StatusChange;
  CCopyJobAttNotifyParams m_JobAttNotify;
  CNotifyJobNotify m_JobNotify;
  CSMServiceUnion m_SMService;
  CTripleAServiceUnion m_TripleAService;
  CMarkServiceObjectUnion m_MarkServiceObject;
  CMarkServiceObjectStateReportUnion m_MarkServiceObjectState;

  // The copy job's commands (CCopyJob on drops, or a test's) and the job's life.
 private:
  std::unique_ptr<ICopyJobCommands> MakeDropCommands();
  std::unique_ptr<ICopyJobCommands> m_pDropCommands;
  ICopyJobCommands* m_pCommands;

 public:
  CCopyJobLife m_Job;
  // Another runner of the copy job's commands (tests); null: the drops again.
  void UseCommands(ICopyJobCommands* commands);

  CTrayRangeQuery m_RangeQuery;
  CMarkServiceAVPSeq m_MarkServiceAVP;
  CMarkModuleAVPSeq m_MarkModuleAVP;
  CMarkTrayAVPSeq m_MarkTrayAVP;

  CEnsEventReg m_EnsSheetMarked, m_EnsJobSetCompleted, m_EnsStatusChanged;
  CEnsAllJobsAttChngReg m_EnsJobAtt236, m_EnsJobAtt13, m_EnsJobAtt490;
  CEnsAllJobsEventReg m_EnsJobValidation;
  CEnsSrvAttChngReg m_EnsSystemMode, m_EnsAuthPolicy;
  CEnsSrvObjAttChngReg m_EnsTray101, m_EnsTray1007, m_EnsTray122, m_EnsTrayState121;

 private:
  // The handlers in the order they are registered and withdrawn.
  std::vector<CNotifyHandler*> Handlers();
  bool IsBrandM() const;
  void SendTrayLOAValues(int attribute);
  // A copy-job command still runs.
  bool IsCommandRunning() const;

 protected:
  // How long a request into the chain has waited with nothing come back (0: none waits).
  virtual win::DWORD ChainSilentMs() const;
};
