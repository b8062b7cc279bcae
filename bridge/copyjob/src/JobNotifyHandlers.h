// The copier's job notifications: attribute changes of copy jobs and job events.
#pragma once

#include "NotifyHandler.h"

class CCopyJobAttNotifyParams : public CCountedNotifyHandler<CCopyJobAttNotifyParams> {
 public:
  enum MessageKind { kNone = 0, kJobState = 1, kCompletion = 2, kCopiesCompleted = 3, kSetsCompleted = 4, kScannedSheets = 5 };
  CCopyJobAttNotifyParams() : CCountedNotifyHandler("CopyJobAttNotifyParams") {}
  bool Parse(const Bstr& text, int formatType) override;
  // A job state (`JobState`'s rendering) at the path of the document, as a notification's: the
  // message kind becomes job state or completion; false when it cannot be read.
  bool ReadJobState(const xml::Document& doc, const std::string& path, const Bstr& text);

  int32_t m_nServiceId = 0;
  int32_t m_nJobId = 0;
  int32_t m_nSetsRequested = 0;
  int32_t m_nCompletedCount = 0;
  int32_t m_nScannedSheets = 0;
  int32_t m_nMessageKind = kNone;
  int32_t m_nJobState = 9;  // JSunknown
  int32_t m_nProcessingState = -1;
  int32_t m_nHeldReason = -1;
  int32_t m_nCompletionReason = -1;
  int32_t m_nTerminatedReason = -1;
  int32_t m_nErrorReason = -1;

 private:
  void Read(const xml::Document& doc, const Bstr& text, int formatType);
};

class CNotifyJobNotify : public CCountedNotifyHandler<CNotifyJobNotify> {
 public:
  CNotifyJobNotify() : CCountedNotifyHandler("JobNotifyParams") {}
  bool Parse(const Bstr& text, int formatType) override;

  int32_t m_nEvent = 0;
  int32_t m_nSetsCompleted = 0;
  int32_t m_nSetsRequested = 0;
  int32_t m_nServiceId = 0;
  int32_t m_nJobId = 0;
  int32_t m_nValidationError = 0;

 private:
  void Read(const xml::Document& doc, int formatType);
};
