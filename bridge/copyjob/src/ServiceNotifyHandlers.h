// Attribute changes of copier services: the system manager's platform mode, the accounting
// policy, and the paper trays' identities and states.
#pragma once

#include "NotifyHandler.h"

class CSMServiceUnion : public CCountedNotifyHandler<CSMServiceUnion> {
 public:
  CSMServiceUnion() : CCountedNotifyHandler("SMServiceUnion") {}
  bool Parse(const Bstr& text, int formatType) override;
  int32_t m_nAttribute = 0;
  int32_t m_nMode = 0;

 protected:
  void OnRegistrationAnswer() override { m_nAttribute = 0; }
};

class CTripleAServiceUnion : public CCountedNotifyHandler<CTripleAServiceUnion> {
 public:
  CTripleAServiceUnion() : CCountedNotifyHandler("TripleAServiceUnion") {}
  bool Parse(const Bstr& text, int formatType) override;
  int32_t m_nAttribute = 0;
  int32_t m_nPolicy = 1;

 protected:
  void OnRegistrationAnswer() override { m_nAttribute = 0; }
};

class CMarkServiceObjectUnion : public CCountedNotifyHandler<CMarkServiceObjectUnion> {
 public:
  CMarkServiceObjectUnion() : CCountedNotifyHandler("MarkServiceObjectUnion") {}
  bool Parse(const Bstr& text, int formatType) override;
  int32_t m_nObjectType = -1;
  int32_t m_nAttribute = 0;
  int32_t m_nTrain = -1;
  int32_t m_nStack = -1;
  int32_t m_nLocation = -1;
  int32_t m_nActiveState = -1;
};

class CMarkServiceObjectStateReportUnion : public CCountedNotifyHandler<CMarkServiceObjectStateReportUnion> {
 public:
  CMarkServiceObjectStateReportUnion() : CCountedNotifyHandler("MarkServiceObjectStateReportUnion") {}
  bool Parse(const Bstr& text, int formatType) override;
  int32_t m_nObjectType = -1;
  int32_t m_nTrain = -1;
  int32_t m_nStack = -1;
  int32_t m_nLocation = -1;
  int32_t m_nState = -1;
};
