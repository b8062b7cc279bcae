// Notification handlers: each claims the router's notifications of one type name, reads their
// fields and, for a level-2 client, renders them. Also the copier-side event registrations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "SequenceBase.h"
#include "common/Logger.h"
#include "platform/xml.h"

class CNotifyHandler {
 public:
  explicit CNotifyHandler(const char* name) : m_pszName(name) {}
  CNotifyHandler(const CNotifyHandler&) = delete;
  CNotifyHandler& operator=(const CNotifyHandler&) = delete;

  virtual void HandleFormat1();
  virtual void HandleFormat2();
  virtual void HandleFormat3();
  virtual void HandleFormat4();
  virtual bool Register(CSequenceBase* sequence) = 0;
  virtual void Unregister() = 0;
  // The router that held the registration is gone, and every registration of the class with it:
  // nothing is sent, and the next Register sends a new one.
  virtual void Forget() = 0;
  // True: the message is taken (also when it could not be read).
  virtual bool Parse(const Bstr& text, int formatType);

  bool RegisterForNotify(CSequenceBase* sequence);
  void SendFormat(int formatType);
  // The name of the node's first child (an enumerator's name), else "<undefined>" and false.
  static bool GetNodeText(const xml::Node& node, std::string* text);

  const char* Name() const { return m_pszName; }
  uint32_t RegistrationId() const { return m_nRegistrationId; }

 protected:
  ~CNotifyHandler() = default;

  enum class Prefix { Taken, NotMine, Loaded };
  // The steps every handler takes before reading its fields: registration answers, the type
  // test, the log record and the loaded document. Load failures log the given texts.
  Prefix ParsePrefix(const Bstr& text, xml::Document* doc, const char* createFailed = "CoCreateInstance fails",
                     const char* loadFailed = "LoadXML fails");
  // Registration over a class-wide count.
  bool RegisterCounted(CSequenceBase* sequence, int& count);
  void UnregisterCounted(int& count);
  void ForgetCounted(int& count) {
    m_nRegistrationId = 0;
    count = 0;
  }
  // Registration answers also reset handler state (service handlers).
  virtual void OnRegistrationAnswer() {}
  void NoFormat(int formatType);

  const char* m_pszName;
  uint32_t m_nRegistrationId = 0;
  CSequenceBase* m_pSequence = nullptr;
};

// A handler class with its own registration count.
template <class Derived>
class CCountedNotifyHandler : public CNotifyHandler {
 public:
  using CNotifyHandler::CNotifyHandler;
  bool Register(CSequenceBase* sequence) override { return RegisterCounted(sequence, s_nCount); }
  void Unregister() override { UnregisterCounted(s_nCount); }
  void Forget() override { ForgetCounted(s_nCount); }
  static int ClassCount() { return s_nCount; }

 protected:
  ~CCountedNotifyHandler() = default;

 private:
  static inline int s_nCount = 0;
};

// The node's value as a number, or none with a log record (type 8): `missing` when no node is
// selected, a conversion text when its value is no integer of that width.
std::optional<int32_t> ReadNotifyInt(const xml::Node& root, const std::string& xpath, const char* missing,
                                     const std::string& extra = std::string(), bool shortValue = false);

// ---------------------------------------------------------------------------------------------
// Copier-side (ENS) registrations: each sends one device request when registered and its
// cancellation when unregistered.

struct CEnsRegBase {
  uint32_t m_nClientId = 0;
  uint32_t m_nEventId = 0;
  bool m_bRegistered = false;
  CSequenceBase* m_pSequence = nullptr;
  // The request type and parameters of the last registration sent, by which its answer is known.
  const char* m_pszRequestType = nullptr;
  std::string m_strParams;

 protected:
  bool Send(const char* requestType, const std::string& params, const std::string& okLog, const std::string& failLog,
            unsigned failType = LOG_TYPE_TRACE);
  void Cancel(const char* requestType, const std::string& params, const std::string& log);
};

class CEnsEventReg : public CEnsRegBase {
 public:
  bool Register(uint32_t client, uint32_t event, CSequenceBase* sequence);
  void Unregister();
};

class CEnsAllJobsEventReg : public CEnsRegBase {
 public:
  bool Register(uint32_t client, uint32_t event, CSequenceBase* sequence);
  void Unregister();
};

class CEnsAllJobsAttChngReg : public CEnsRegBase {
 public:
  bool Register(uint32_t client, uint32_t event, uint32_t attribute, CSequenceBase* sequence);
  void Unregister();
  uint32_t m_nAttributeId = 0;
};

class CEnsSrvAttChngReg : public CEnsRegBase {
 public:
  bool Register(uint32_t client, uint32_t seType, uint32_t service, uint32_t event, uint32_t attribute,
                CSequenceBase* sequence);
  uint32_t m_nSEType = 0;
  uint32_t m_nServiceId = 0;
  uint32_t m_nAttributeId = 0;
};

class CEnsSrvObjAttChngReg : public CEnsRegBase {
 public:
  bool Register(uint32_t client, uint32_t seType, uint32_t service, uint32_t event, uint32_t attribute, int32_t object,
                CSequenceBase* sequence);
  void Unregister();
  uint32_t m_nSEType = 0;
  uint32_t m_nServiceId = 0;
  uint32_t m_nAttributeId = 0;
  int32_t m_nObject = 0;
};
