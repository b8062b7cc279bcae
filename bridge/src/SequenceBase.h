// Base of every bridge sequence: runs on a worker drop, sends envelopes to the router through
// the comm pump, waits on its thread's queue for the answers, and hands context to children.
#pragma once

#include <string>

#include "Level1Interfaces.h"
#include "platform/bstr.h"
#include "platform/objlink.h"

// The exception sequences throw; its number (0: none) becomes an err-return.
class CLogException {
 public:
  CLogException(int number, const char* where, Bstr detail) : m_nError(number), m_pszWhere(where), m_detail(std::move(detail)) {}
  CLogException(const char* where, Bstr detail) : CLogException(0, where, std::move(detail)) {}

  void Log(const char* function) const;

  int m_nError;
  const char* m_pszWhere;
  Bstr m_detail;
};

// WaitForAnyMsg results and kinds.
constexpr int kWaitMessage = 1;
constexpr int kWaitTimeout = 2;
constexpr int kWaitQuit = 3;
constexpr int kMsgKindMachine = 1;
constexpr int kMsgKindPosted = 2;

class CSequenceBase {
 public:
  CSequenceBase();
  virtual ~CSequenceBase();
  CSequenceBase(const CSequenceBase&) = delete;
  CSequenceBase& operator=(const CSequenceBase&) = delete;

  virtual Bstr Main(const Bstr& params);
  virtual bool SendToLvl2(const std::string& text);
  virtual bool SendToLvl2(Bstr* text);
  virtual bool SendToLvl2(const char* text);

  bool SendRequest(const char* requestType, const Bstr& params, bool asArray);
  bool SendToClientLib(Bstr* envelope);
  win::LONG MachId();
  int WaitForAnyMsg(Bstr* message, win::DWORD timeoutMs, int* kind = nullptr);
  bool CopyContext(CSequenceBase* child);

  bool MarshalConnectionInfo(IConnectionInfoP* info);
  bool MarshalL2Interface(IL2InterfaceP* l2);
  bool UnmarshalConnectionInfo();
  bool UnmarshalL2Interface();

  win::DWORD m_dwCommPumpThreadId = 0;
  int m_nTransaction = 0;
  win::ComPtr<IL2InterfaceP> m_pL2;
  win::ComPtr<IConnectionInfoP> m_pConnInfo;
  // A connection's MachId, once it has one, stays: kept here, a request does not ask the comm
  // pump's thread for it again.
  IConnectionInfoP* m_pMachIdOf = nullptr;
  win::LONG m_nMachId = 0;
  bool m_bAsync = false;
  win::IStream* m_pConnInfoStream = nullptr;
  win::IStream* m_pL2Stream = nullptr;
};

int BstrToInt(const Bstr& text);
int BstrLength(const Bstr& text);
