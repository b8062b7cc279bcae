// One device request of a copy job each: a parameter text of the copy job ("<params>" with jobId,
// docId, serviceId, attributes, validate, pinNumber, accountInfo) becomes the request's parameter
// list; Main sends it and waits on its thread for the answer.
#pragma once

#include "SequenceBase.h"

// How long each request waits for its answer.
constexpr win::DWORD kCopyRequestTimeoutMs = 60000;

// What a request fills from the copy job's parameter text: source path -> template element.
struct CopyParamSlot {
  const char* source;  // "/params/jobId/"
  const char* target;  // "/jobIdentifier/^"
};

enum class CopyReplyKind { JobId, DocId, Results, Submit };

struct CopyRequestSpec {
  const char* requestType;
  const char* paramTemplate;
  const CopyParamSlot* slots;
  int slotCount;
  CopyReplyKind reply;
  const char* sendFailedLog;  // null: the send result is not looked at
  const char* timeoutLog;     // null: a time-out is not logged
};

// A single-request sequence; the named classes below fix the request.
class CCopyRequestSeq : public CSequenceBase {
 public:
  explicit CCopyRequestSeq(const CopyRequestSpec& spec) : m_spec(spec) {}
  Bstr Main(const Bstr& params) override;
  // The request's parameter list for a parameter text of the copy job.
  Bstr BuildParams(const Bstr& params) const;

  bool WaitForJobIdReply(const char* requestType, Bstr* answer, win::DWORD timeoutMs);
  bool WaitForDocIdReply(const char* requestType, Bstr* answer, win::DWORD timeoutMs);
  bool WaitForResultsReply(const char* requestType, Bstr* answer, win::DWORD timeoutMs);
  bool WaitForSubmitReply(const char* requestType, Bstr* answer, win::DWORD timeoutMs);

 protected:
  bool WaitForReply(const char* requestType, Bstr* answer, win::DWORD timeoutMs, CopyReplyKind kind);
  bool Wait(const char* requestType, Bstr* answer, CopyReplyKind kind);

 private:
  const CopyRequestSpec& m_spec;
};

class CCopyCreateJobSeq : public CCopyRequestSeq { public: CCopyCreateJobSeq(); };
class CCopyCreateDocSeq : public CCopyRequestSeq { public: CCopyCreateDocSeq(); };
class CCopyJobSOASeq : public CCopyRequestSeq { public: CCopyJobSOASeq(); };
class CCopyDocSOASeq : public CCopyRequestSeq { public: CCopyDocSOASeq(); };
class CCopyDeleteJobSeq : public CCopyRequestSeq { public: CCopyDeleteJobSeq(); };
class CCopyPromoteJobNextSeq : public CCopyRequestSeq { public: CCopyPromoteJobNextSeq(); };
class CCopySubmitJobSeq : public CCopyRequestSeq { public: CCopySubmitJobSeq(); };
class CCopySubmitOutputSeq : public CCopyRequestSeq { public: CCopySubmitOutputSeq(); };
class CCopySubmitInputSeq : public CCopyRequestSeq { public: CCopySubmitInputSeq(); };

// Two requests without parameters: the scanner's, then the marker's; the second answer counts.
class CCopyTwoStepSeq : public CCopyRequestSeq {
 public:
  CCopyTwoStepSeq(const char* scanType, const char* markType);
  Bstr Main(const Bstr& params) override;

 private:
  const char* m_scanType;
  const char* m_markType;
};
class CCopyPauseJobSeq : public CCopyTwoStepSeq { public: CCopyPauseJobSeq(); };
class CCopyResumeJobSeq : public CCopyTwoStepSeq { public: CCopyResumeJobSeq(); };
