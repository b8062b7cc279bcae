// A copy job of the UI turned into the copier's device requests. One object runs one command:
// the copy-job element (create job and document, set every attribute) or "<runJob/>",
// "<releaseJob/>" (the promotion alone, of a job submitted before), "<pauseJob/>", "<resumeJob/>",
// "<stopJob/>". What the commands share lives in one guarded
// context of the process; only one command runs at a time.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "SequenceBase.h"

// The answer of a command refused because another one still runs.
extern const char* const kCopyJobBusyAnswer;

// The answer of one copy-job command, kept with it: the command sets it as it ends (also when its
// sender gave up waiting), and only its sender reads it.
class CCommandAnswer {
 public:
  void Set(const Bstr& answer);
  bool Ended() const;
  // The answer once ended; null before.
  Bstr Answer() const;

 private:
  mutable std::mutex lock_;
  bool ended_ = false;
  Bstr answer_;
};

class CCopyJob : public CSequenceBase {
 public:
  // One value of a family's default block: its attribute and member element.
  struct DefaultValue {
    int attribute;
    const char* member;
  };
  struct DefaultBlock {
    const DefaultValue* values;
    int count;
  };

  Bstr Main(const Bstr& text) override;
  // Where this command's answer goes when it ends.
  void AnswerInto(std::shared_ptr<CCommandAnswer> slot) { answerSlot_ = std::move(slot); }

  // The family's choices.
  virtual void SendJobDefaults() = 0;
  virtual void SendDocDefaults() = 0;
  virtual Bstr GetSingleStitch() = 0;
  virtual Bstr GetDualStitch() = 0;
  // Single covers form; families reading the separate form override it.
  virtual Bstr ParseCovers(const Bstr& request, const Bstr& type);

  Bstr CreateCopyJob(const Bstr& request);
  bool CreateJob(Bstr* out);
  bool CreateDocument(Bstr* out);
  bool SendJobAttributes(const Bstr& request, Bstr* out);
  bool SendDocAttributes(const Bstr& request, Bstr* out);

  Bstr RunJob();
  Bstr SubmitInput();
  Bstr SubmitJob();
  Bstr SubmitOutput();
  // The promotion that a run makes after its submission, alone.
  Bstr ReleaseJob();
  Bstr PauseJob(const Bstr& params);
  Bstr ResumeJob(const Bstr& params);
  Bstr StopJob(const Bstr& params);

  // Job attributes.
  Bstr SendCollation(const Bstr& collated);
  Bstr SendStitching(const Bstr& location);
  Bstr SendQuantity(const Bstr& quantity);
  Bstr BuildBothCovers(const Bstr& type, const Bstr& image, const Bstr& location);
  Bstr BuildSeparateCovers(const Bstr& type, const Bstr& frontImage, const Bstr& frontLocation,
                           const Bstr& backImage, const Bstr& backLocation);
  Bstr BuildCoverTray(const Bstr& location);
  Bstr BuildCoverImage(const Bstr& image);
  Bstr SendTransparencies(const Bstr& transLocation, const Bstr& divLocation, const Bstr& dividers);

  // Document attributes.
  Bstr SendPaperSelection(const Bstr& stockTray);
  Bstr SendPlex(const Bstr& from, const Bstr& to);
  Bstr SendRotateSideTwo(const Bstr& rotate);
  Bstr SendReduceEnlarge(const Bstr& percent, const Bstr& autoRe);
  Bstr imageAdjust(const Bstr& originalSize, const Bstr& x, const Bstr& y, const Bstr& binding);

  // Frees the kept texts unless force is false and the last job was a first platen pass. A
  // command still running keeps them.
  static void ClearStatics(bool force);
  // The session's wait for a creation command ran out: while that command still waits for the
  // copier's answer to the job's creation, the creation is given up (a job it names after all is
  // deleted, nothing more sent for it) and true is answered; false once the creation was answered.
  static bool AbandonCreation();
  // A connection made: a creation still waiting for the copier's answer acts on no job that
  // answer names (the copier may number its jobs again), neither setting it up nor deleting it.
  static void CopierRenumbered();
  // Keeps a job the copier numbered before this session (one lost with the link) as the one its
  // commands name; false while a command still runs.
  static bool KeepFollowedJob(int service, int job);
  // The command that deletes the job of these numbers, whatever job is kept.
  static std::string DeleteCommand(int service, int job);
  static Bstr GetJobIdText();
  static Bstr GetDocIdText();
  static int GetPlatenMode();
  static bool IsCommandRunning();
  // A command's answer that tells nothing of what the copier did: no text, or a wait along the
  // chain that ran out (9005). A request that got no answer within its wait answers 9005 too;
  // a copy-job element answers null only for a value the job refused itself (nothing sent for it).
  static bool NoAnswer(const Bstr& answer);
  // An answer in which machine services says the call never reached the copier: it could not
  // start it (9007), the link was not up (9025) or was being upgraded (9056), or the request could
  // not be converted (9028-9045).
  static bool NeverReachedCopier(const Bstr& answer);
  // An answer in which machine services gives an error of its own on a call that may have reached
  // the copier: any other number of its own (its answer could not be read, 9004; its wait ran out,
  // 9005). What the copier did is not known from it: never the copier's error.
  static bool MayHaveReachedCopier(const Bstr& answer);
  // An answer in which machine services says the link is not up (9025): given to a call sent
  // while it was down, and to one still on its way to or from the copier when it went.
  static bool LinkWentWith(const Bstr& answer);

  // The attribute of the first node the XPath selects in the request, or null.
  static Bstr getAttribute(const char* name, const char* xpath, const Bstr& request);
  // The tray-id text of a tray number from the machine configuration, or null.
  Bstr getTray(const Bstr& trayNum);

 protected:
  // Sends one attribute in its request text and answers the copier's answer.
  Bstr SendJobAttribute(int attribute, const std::string& member);
  Bstr SendDocAttribute(int attribute, const std::string& member);
  // Runs a child request sequence with this job's context.
  Bstr RunChild(CSequenceBase& child, const Bstr& params);
  // Fills the job's default blocks from a block table and sends them.
  void SendDefaultBlocks(bool document, const char* family, const DefaultBlock* blocks, int count);

 private:
  Bstr RunCommand(const Bstr& text);
  void DeleteFailedJob();

  std::shared_ptr<CCommandAnswer> answerSlot_;
};

// The copy-job class of a machine type (0 and 1: Quarn); null outside 0-8.
CCopyJob* NewCopyJobForMachineType(int machineType);
