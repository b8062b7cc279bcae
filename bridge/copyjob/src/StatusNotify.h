// Machine statuses: the status list answer and status-change notifications, each status sent
// to the UI as a status-message with its text from the status table "Statuses.xml".
#pragma once

#include "NotifyHandler.h"
#include "xmlutil/KivoErrorMgr.h"

class CStatusXMLDataFile : public CKivoXMLDataFile {
 public:
  CStatusXMLDataFile() : CKivoXMLDataFile("Statuses.xml") {}
  // The entry of the code ("05-120", "05-120-01"); none when missing or not unique.
  Bstr GetStatusEntry(int chain, int link, int extension);
  // Its description, or "Unknown Status".
  Bstr GetStatusDescription(int chain, int link, int extension);
  static std::string StatusKey(int chain, int link, int extension);
};

class CNotifyStatusChange : public CCountedNotifyHandler<CNotifyStatusChange> {
 public:
  CNotifyStatusChange() : CCountedNotifyHandler("StatusChngNotifyParams") {}
  void HandleFormat4() override;
  bool Parse(const Bstr& text, int formatType) override;
  virtual bool ParseStatusList(const Bstr& text, int formatType);
  virtual void ClearAllStatus();

  int32_t m_nChain = 0;
  int32_t m_nLink = 0;
  int32_t m_nExtension = 0;
  bool m_bSet = false;

 private:
  // One status under root (ending in "/" or empty for the node itself); false: logged, skipped.
  bool ReadStatus(const xml::Node& node, const std::string& root, bool inList);
};
