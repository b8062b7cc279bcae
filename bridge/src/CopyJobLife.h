// The copy job's life in the session, from its submission (or its following after a loss) to its
// end, as one state machine: its state named, one reset of what is followed, each command's answer
// kept with the command, and every word told to the UI of the job decided here. The session's
// functions hand it their events; it asks the session to send what the copier and the UI are told.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CopyJob.h"
#include "JobNotifyHandlers.h"
#include "SequenceBase.h"

// How long a copy-job command is waited for.
constexpr win::DWORD kCopyCommandMs = 20000;
// How long the loop waits for a job's run, or a job command, before it goes on with the job's news:
// its answer is taken when it ends (a command's whole wait still bounds it).
constexpr win::DWORD kRunSliceMs = 250;
// A running job heard of no longer than this is asked of the copier.
constexpr win::DWORD kJobNewsBoundMs = 30000;
// A followed job the copier holds unsubmitted is asked again this much later: its program sets a
// job up in far less, so one still unsubmitted then is never submitted.
constexpr win::DWORD kJobSetUpMs = 10000;

// Runs the copy job's commands on the copier (CCopyJob on a drop; tests script it).
class ICopyJobCommands {
 public:
  virtual ~ICopyJobCommands() = default;
  // Runs the command, waited for at most `waitMs`; the command's own answer goes to `answer` as it
  // ends (also after the wait ran out).
  virtual Bstr Run(const std::string& command, win::DWORD waitMs,
                   const std::shared_ptr<CCommandAnswer>& answer) = 0;
  // A command still runs, of this job or of one before.
  virtual bool AnyRunning() const = 0;
  // The creation still waits for the copier's answer to the job's creation: it is given up (true);
  // false when the job was made and is being set up.
  virtual bool GiveUpCreation() = 0;
  // The job and document id texts the creation kept.
  virtual void KeptJobIds(Bstr* jobIdText, Bstr* docIdText) = 0;
  virtual int PlatenMode() const = 0;
  // A job the copier numbered before this session kept as the one the commands name; false while
  // a command still runs.
  virtual bool KeepFollowedJob(int service, int job) = 0;
  // The copier may number its jobs again (a connection made): a creation still awaiting its
  // answer acts on no job that answer names.
  virtual void Renumbered() = 0;
  // The kept texts of the job forgotten (a first platen pass's kept unless forced).
  virtual void Forget(bool force) = 0;
};

// What the job's life has the session send.
class ICopyJobHost {
 public:
  virtual ~ICopyJobHost() = default;
  // The job-state question: the job's state and copies made.
  virtual void AskJobState() = 0;
  // The same question about a job the session no longer follows, by its numbers.
  virtual void AskStateOf(int service, int job) = 0;
  virtual void RequestJobResources() = 0;
  // The registrations the job's news comes by, made where they failed.
  virtual void RegisterJobEvents() = 0;
  // A job-status with the job's details as they stand; a job-validation.
  virtual void PostJobStatusDetails() = 0;
  virtual void PostJobValidation() = 0;
  virtual void PostErrReturn(const char* function, const CLogException& e) = 0;
  // A change of the connection's state that the session has not acted on yet (its text queued).
  virtual bool ConnectionNewsPending() const { return false; }
};

// What the UI is told of the job (the session's job members, by their names).
struct CJobDetails {
  int m_iJobId = 0, m_iDocumentId = 0, m_iServiceId = 0;
  int m_iQuantityCompleted = 0, m_iOriginals = 0, m_iTrayInUse = 0;
  int m_iJobState = 9;  // the device API's JobState as last mapped (JSunknown)
  std::string m_strJobStatus;
  int m_iJobValidationError = 0;
  // The completion told: its reason, and the detail of one with errors or terminated.
  int m_nCompletionReason = -1, m_nCompletionDetail = 0;
};

class CCopyJobLife {
 public:
  enum class State {
    None,                // no job followed
    Creating,            // the creation runs past its wait: its job numbered, being set up
    Submitted,           // the run (submission, promotion) runs past its short wait
    Running,             // followed by the copier's news; no command of it outstanding
    CommandOutstanding,  // a pause, resume or deletion runs past its short wait
    Held,                // its run was cut: the copier may hold it unstarted, released once if so
    FollowedAfterLoss,   // the UI's job lost with the link, until the copier first tells it
    Observed,            // a job named by the UI (or kept through a connection) that the copier's
                         // answers do not prove the session's, until its first answer: told, never
                         // acted on
    CutOff,              // the router cut this process off as it stood still: the copier did not
                         // go; followed again once the chain is connected again
    Deleting,            // deleted as unstarted: what the copier holds now decides its end
    Ended,               // ended while a command of it still runs
  };

  CCopyJobLife(ICopyJobHost& host, ICopyJobCommands& commands);
  void UseCommands(ICopyJobCommands& commands) { commands_ = &commands; }
  void SetClock(std::function<win::DWORD()> clock) { clock_ = std::move(clock); }

  // Events.
  // A queued job goes (the copier is awake); refused with 1001 (false) while one is in progress.
  bool Submit(const std::string& job);
  // The UI's job lost with the link, named by its number: followed as the session's own where the
  // copier numbered it for this session on this connection; else observed: told, never acted on.
  // Where the UI names the copies it asked (`copies`, 0: not named), an answer with other copies
  // shows another program's job. False (nothing changed) while a job is followed or a command runs.
  bool Follow(int job, int copies = 0);
  // The UI's pause, resume or deletion: the copy job's command of it.
  void Control(const char* command);
  // A notification of a job's attributes, or the job-state answer standing in for one.
  void Notified(const CCopyJobAttNotifyParams& n);
  // A job event: copies made, or the job refused by validation.
  void JobEvent(const CNotifyJobNotify& n);
  // The answer to the job-state question; false when the text is not that answer.
  bool StateAnswer(const Bstr& text);
  // A tray's active state changed: one that became active is the tray in use, told; one that
  // stopped being active is no longer, told only where it was the one in use.
  void TrayActive(int tray, bool active);
  // The session loop's pass: a command that ended is taken, one past its whole wait followed, a
  // job not heard of for a while asked after.
  void Pass();
  // The chain does not answer (the UI hears not-responding), and answers again.
  void ChainStalled();
  void ChainAnswers();
  // The session did not run for a while (its process stopped or starved): the job's notifications
  // may have been lost or held up meanwhile; its state is asked, or, where `canAsk` is false (the
  // copier not connected now), what comes is held until the chain answers.
  void NewsMayBeLost(bool canAsk = true);
  // The chain spoke again after a quiet too long for a running job: asked after as above, unless
  // its state is asked already or news is held for another reason.
  void NewsAfterGap(bool canAsk);
  // The copier lost (the UI hears not-responding next): until a connection is made again, what
  // comes of the job was sent before the loss, and only its end is told.
  void CopierLost();
  // The router went, and the job's notifications with it.
  void RouterGone();
  // The router cut this process off while it stood still: the job's news went with the router,
  // the job stays the copier's and is asked after once connected again.
  void CutOff();
  // A connection made: the copier, perhaps switched off and on, numbers its jobs again.
  void Connected();

  // The job's news is asked now (the job-state question went).
  void StateAsked() { newsTick_ = Now(); }

  State state() const { return state_; }
  static const char* Name(State state);
  // A submitted job is followed (its notifications are taken).
  bool Running() const;
  // A new job may be submitted (the one followed, if any, lets it: one not proven the session's
  // always does).
  bool ReadyForJob() const;
  // The job followed is proven the session's: the copier numbered it for this session on this
  // connection.
  bool Proven() const { return Proven(identity_); }
  const CJobDetails& Details() const { return details_; }

 private:
  // What a job-state answer found.
  struct Answer {
    CCopyJobAttNotifyParams n;
    std::optional<int> made;       // the copies made, where it says
    std::optional<int> requested;  // the copies asked of it, where it says
  };
  // One copy-job command sent: its kind, when it went, whether its whole wait ran out, its answer.
  struct Command {
    enum Kind { Create, Run, Control } kind;
    win::DWORD sentAt;
    bool waitOver = false;
    std::shared_ptr<CCommandAnswer> answer;
  };
  // Who a job is: its number, the connection the copier numbered it on, whether the copier's own
  // answer (its creation's) proves it the session's, and the copies asked of it (0: not known).
  struct Identity {
    int job = 0;
    int connection = -1;
    bool proven = false;
    int copies = 0;
  };
  // The job's release (its promotion alone) after its run was cut: owed while the copier holds it
  // pending; sent and not taken, the copier's next answer decides.
  enum class Release { None, Owed, Unconfirmed };

  // Each state's handling of the events that differ by state.
  void CommandEnded(const Command& command, const Bstr& answer);
  void CommandWaitOver(Command& command);
  void AnswerInSubmitted(const Answer& a);
  void AnswerInHeld(const Answer& a);
  void AnswerObserved(const Answer& a);
  void AnswerInDeleting(const Answer& a);
  void FollowAnswer(const Answer& a);
  // A job followed by its number alone whose answer shows it is not the session's (other copies
  // asked of it): its end is not known, and nothing is done to it.
  bool NotTheJob(const Answer& a);
  void UnknownJob();

  // The stages of a submission.
  void TakeCreateAnswer(const Bstr& result);
  void StartRun();
  void TakeRunAnswer(const Bstr& result);
  // A cut run's job: its state asked, followed as held (its release owed where the copier may hold
  // it submitted and unpromoted).
  void CutRun(const char* why);
  void SendRelease();
  void DeleteUnstarted(const char* record, const char* detail);
  void StartControl(const std::string& command);
  void SendHeldControls();
  bool Outstanding(Command::Kind kind) const { return outstanding_ && outstanding_->kind == kind; }
  // The one guard of every command that acts on a job (its promotion, release, pause, resume or
  // deletion): the command runs, as Run does, only where the copier's own answers prove the job
  // the session's on this connection; otherwise nothing is sent (logged) and the result is empty.
  std::optional<Bstr> ActOn(const Identity& job, const char* request, const std::string& command,
                            win::DWORD waitMs, const std::shared_ptr<CCommandAnswer>& answer);
  bool Proven(const Identity& job) const { return job.proven && job.connection == connection_; }
  // A job held unstarted that the session may not release or delete: its follow ends, its end not
  // known, nothing done to it.
  void EndUnreleased(const char* why);
  void TakeEndedCommand();
  // A command's answer failed as the router went, while the session has yet to take the going.
  bool AwaitsRouterNews(const Bstr& answer) const;

  // What the UI hears: the job's status with its details (its number then known to the UI); the
  // job's end, with its err-return; its end as one the copier did not start. A status that is not
  // `fresh` is held while the job's news may be stale (HoldsNews): the UI hears the copier's
  // answer instead.
  void Tell(bool fresh = false);
  bool HoldsNews() const;
  // A notification (or what stands in for one) taken; `fresh` where it is the copier's answer or
  // a completion told.
  void Take(const CCopyJobAttNotifyParams& n, bool fresh);
  void TellNumberFirst();
  // `logAs` names the function in the log where it is not `function`; `numberFirst` tells the
  // job's status (its number) before the err-return.
  void End(const char* function, const CLogException& e, const char* logAs = nullptr,
           bool numberFirst = false);
  void EndNotStarted(const char* function);
  void FailSubmission(const CLogException& e);
  // An answer that does not describe the job: the third in a row ends it. One the PC could not
  // read is no word of the copier's: it never ends the job, which is asked again.
  void Undescribed(const Bstr& text, const char* what);
  void Unreadable(const Bstr& text, const char* what);
  void SetJobState(const CCopyJobAttNotifyParams& n);
  // A completion kept for the news check told now (false where none was kept).
  bool TellKeptCompletion();
  bool DeletedAsAsked(const CCopyJobAttNotifyParams& n) const;

  // The job's following back to none (its details kept for the reports of a tray), and a new job's
  // details: the one place they are reset.
  void ResetFollowing();
  void Reset();
  // A job the session created and never submitted (its submission never sent): the copier
  // numbered it for this session in the creation's own answer. It is asked after by its numbers
  // at once; held so (unsubmitted, its copies those asked), it is deleted once; any other answer
  // leaves it, and so does a connection made since (the number may be another job's by then).
  struct Orphan {
    int service, job;
    int copies;  // those asked
    bool found;  // to delete, once no command runs
    int connection;  // numbered on
  };
  void Orphaned();
  Orphan* FindOrphan(int job);
  bool OrphanAnswer(const Bstr& text, Orphan& orphan);
  void DeleteFoundOrphan();

  // Ended: with a command still outstanding, until it ends.
  void ToEnded();
  // The state the job stands in, a command outstanding aside; and a move there.
  State Standing() const;
  void Become(State state);
  void Ask();
  win::DWORD Now() const { return clock_(); }

  ICopyJobHost& host_;
  ICopyJobCommands* commands_;
  std::function<win::DWORD()> clock_;

  State state_ = State::None;
  State afterCommand_ = State::Running;  // where a command outstanding returns to
  CJobDetails details_;
  std::optional<Command> outstanding_;
  std::vector<std::string> heldControls_;  // job-control commands waiting for it, in order
  bool yields_ = false;                    // the copier lets the next job go (deferred, paused)
  bool numberTold_ = false;                // the UI has had a status with the job's number
  bool stateAfterWait_ = false;            // the state was asked because a wait of ours ran out
  // Why the job's state cannot be asked now, its news held meanwhile: the chain told stalled
  // (until it answers), or the copier lost (until a connection is made again; an answer that comes
  // meanwhile was given before the loss, and is not told but for the job's end).
  enum class Silence { None, ChainStalled, CopierLost };
  Silence silence_ = Silence::None;
  int undescribedAnswers_ = 0;             // answers in a row that do not describe the job
  Release release_ = Release::None;
  bool deletionTaken_ = false;
  int unstartedAnswers_ = 0;  // answers that found the job unstarted, since it was followed so
  std::string deletionDetail_;
  win::DWORD newsTick_ = 0;       // when the job was last heard of, or asked after
  // The job's state asked because its news may have been lost (the chain stalled, the session
  // stood still): until the answer, a completion notified is kept and told with the answer's
  // count, since the copies notified last may fall short of those made. Past a command's wait, or
  // an answer that does not describe the job, it is told as notified.
  struct Completion {
    int state, reason, error, terminated;
  };
  // Until the copier answers, the job's notifications (perhaps queued since long ago) are taken
  // but not told: the answer is told, whatever it found (`untold`: news was held back).
  struct NewsCheck {
    bool asked = false;
    win::DWORD at = 0;
    std::optional<Completion> completion;
    bool untold = false;
  };
  NewsCheck newsCheck_;
  int copiesAsked_ = 0;           // the job's copies as the UI asked them
  // The job followed; reset with what is followed.
  Identity identity_;
  // The connections made, counted: a job numbered on an earlier one is proven no more (the copier,
  // perhaps switched off and on since, may have given its number to another program's job).
  int connection_ = 0;
  // These outlive the jobs they were: jobs left unsubmitted (until the next connection), and the
  // job the copier last numbered for this session in its creation's own answer.
  std::vector<Orphan> orphans_;
  std::optional<Identity> numbered_;
};
