// The acceptable media-size range of every paper tray, asked of the copier step by step: the
// marking service's modules, each module's trays, each tray's number and range.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/bstr.h"
#include "platform/xml.h"

struct CTrayEntry {
  int train;
  int stack;
  int location;
  int trayNumber = -1;   // -1: not known yet
  std::string range;     // the tray's "acceptableRange" element; empty: not known yet
};

class CTrayIdList {
 public:
  CTrayEntry* FindTray(int train, int stack, int location);
  void AddTray(int train, int stack, int location);
  CTrayEntry* SetTrayNumber(int train, int stack, int location, int number);
  void SetTrayRange(int train, int stack, int location, const std::string& text);
  void ResetCursor() { m_nCursor = 0; }
  CTrayEntry* GetNextTray();

 private:
  int m_nCursor = 0;
  std::vector<std::unique_ptr<CTrayEntry>> m_trays;
};

struct CModuleEntry {
  int answered = 0;
  int train = 0;
  int stack = 0;
};

class CTrayRangeQuery {
 public:
  void SetState(int state) { m_nState = state; }
  int GetState() const { return m_nState; }
  int AdvanceState();
  const CModuleEntry* GetModules() const { return m_modules.get(); }
  int GetModuleCount() const { return m_nModuleCount; }
  CTrayIdList& GetTrayList() { return m_trays; }

  void ResetModules(int n);
  void InsertModule(int train, int stack);
  void MarkModuleAnswered(int train, int stack);
  bool AllTraysHaveNumbers();
  bool AllTraysHaveRanges();
  // completeOnly: only the trays whose number and range are known.
  std::string BuildResponse(bool completeOnly = false);
  void Dump();

 private:
  CTrayIdList m_trays;
  std::unique_ptr<CModuleEntry[]> m_modules;
  int m_nModuleCapacity = 0;
  int m_nModuleCount = 0;
  int m_nState = 0;
};

// The three answers of the query's steps; each fills the query it is given.
class CTrayRangeParser {
 public:
  CTrayRangeParser(const char* type, const char* logName, const char* exceptionText)
      : m_pszType(type), m_pszLogName(logName), m_pszException(exceptionText) {}
  virtual ~CTrayRangeParser() = default;
  void SetRangeQuery(CTrayRangeQuery* query) { m_pQuery = query; }
  // True: the message was this parser's answer.
  bool VerifyAndDispatch(const Bstr& message);

 protected:
  virtual void Dispatch(const Bstr& message) = 0;
  CTrayRangeQuery* m_pQuery = nullptr;

 private:
  const char* m_pszType;
  const char* m_pszLogName;
  const char* m_pszException;
};

class CMarkServiceAVPSeq : public CTrayRangeParser {
 public:
  CMarkServiceAVPSeq()
      : CTrayRangeParser("MarkServiceAVPSeq", "CMarkServiceAVPSeq", "MarkServiceAVPSeq: UnHandled exception raised in Dispatch!") {}

 protected:
  void Dispatch(const Bstr& message) override;
};

class CMarkModuleAVPSeq : public CTrayRangeParser {
 public:
  CMarkModuleAVPSeq()
      : CTrayRangeParser("MarkModuleAVPSeq", "CMarkModuleAVPSeq", "MarkModuleAVPSeq: UnHandled exception raised in Dispatch!") {}

 protected:
  void Dispatch(const Bstr& message) override;
};

class CMarkTrayAVPSeq : public CTrayRangeParser {
 public:
  CMarkTrayAVPSeq()
      : CTrayRangeParser("MarkTrayAVPSeq", "CMarkTrayAVPSeq", "CMarkTrayAVPSeq: UnHandled exception raised in Dispatch!") {}

 protected:
  void Dispatch(const Bstr& message) override;
};

// The message in a document with XPath selection; a failure is logged and leaves it empty.
xml::Document CreateDoc(const Bstr& text);
// The first "//value[attribute=\"n\"]" node.
xml::Node SelectAttributeValue(const xml::Document& doc, int attribute);
