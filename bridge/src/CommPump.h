// The bridge's one link to the router's client channel: a thread of its own that sends the
// sequences' envelopes, routes what the router returns to the sequence threads, keeps the machine
// connection information, and hands level-2 texts to the level-2 connection objects.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Level1Interfaces.h"
#include "common/StaFactory.h"
#include "platform/bstr.h"
#include "platform/objlink.h"

constexpr win::DWORD kCommPumpReadyTimeoutMs = 5000;
constexpr win::DWORD kCommPumpEndTimeoutMs = 5000;
constexpr win::DWORD kGetConnInfoTimeoutMs = 5000;
constexpr std::uint32_t kGetConnInfoTag = 0xDBCF0654;
// A request unanswered this long is forgotten: its waiter gave up long before.
constexpr win::DWORD kOutstandingKeepMs = 10 * 60 * 1000;
// How many failed requests are remembered for their late answers.
constexpr std::size_t kFailedKept = 64;
// The error number of a request whose router went away before it answered.
constexpr int kRouterGoneError = 9004;

// The router side of the comm pump, made and used on the comm-pump thread only.
class IRouterLink {
 public:
  virtual ~IRouterLink() = default;
  virtual bool Connect() = 0;
  // Advises the link's sink and sends Init.
  virtual bool SendInit() = 0;
  // The text stays the caller's.
  virtual bool SendToClientLib(const Bstr& text) = 0;
  virtual void Disconnect() = 0;
  // True once the router has let go of the link's sink (its releases arrive as calls posted to
  // this thread, which must run them before it ends).
  virtual bool SinkReleased() { return true; }
  // True once the connection the link runs on is gone while the router may still run (it cuts
  // off a client that misses its call limit).
  virtual bool IsCut() { return false; }
};

constexpr win::DWORD kSinkReleaseWaitMs = 2000;
// How long a call into the router may take at the end (the end's whole work must fit in
// kCommPumpEndTimeoutMs): a router that does not answer within it is cut off.
constexpr win::DWORD kRouterEndCallLimitMs = 2000;
// How long each call that links to the router may take: a router that ends while it is reached,
// or stalls, is cut off, and the link is made again at the next request.
constexpr win::DWORD kRouterLinkCallLimitMs = 10000;
// Runs the calling thread's queue until done() holds or the time passes.
void PumpWhile(const std::function<bool()>& done, win::DWORD limitMs);

// Machine connection information reported by the router; lives on the comm-pump thread.
class CConnectionInfo : public win::ComObject<IConnectionInfoP, IID_IConnectionInfoP> {
 public:
  CConnectionInfo();  // enters the bridge's list of connection-information objects

  bool Update(const Bstr& document);
  static bool UpdateByMachId(const Bstr& document);
  static CConnectionInfo* FindByMachId(int machId);

  win::HRESULT GetMachineId(win::LONG* v) override;
  win::HRESULT GetClientId(win::LONG* v) override;
  win::HRESULT GetSessionKey(win::LONG* v) override;
  win::HRESULT GetErrorInfo(Bstr* v) override;
  win::HRESULT GetSWVersion(Bstr* v) override;
  win::HRESULT GetSerialNumber(Bstr* v) override;

  Bstr m_document;
  int m_nMachId = 0;
  int m_nClientId = 0;
  int m_nSessionKey = 0;
  Bstr m_errorInfo;
  Bstr m_swVersion;
  Bstr m_serialNumber;

 protected:
  ~CConnectionInfo() override;

 private:
  CConnectionInfo* m_pNext = nullptr;
};

class CCommPump {
 public:
  // Starts the comm-pump thread, which makes its router link with makeLink, and waits for the
  // link at most kCommPumpReadyTimeoutMs.
  explicit CCommPump(std::function<std::unique_ptr<IRouterLink>()> makeLink);
  virtual ~CCommPump();
  // The program's outcome, for its end: a comm-pump thread that misses its end limit ends the
  // program at once with it (the thread's end work is bounded, so it is only slow). 1 unless set.
  void SetExitCode(int exitCode) { m_exitCode = exitCode; }
  CCommPump(const CCommPump&) = delete;
  CCommPump& operator=(const CCommPump&) = delete;

  win::DWORD GetThreadId() const { return m_threadId; }
  bool IsConnected() const { return m_bConnected; }
  // Drops the link to a router that is gone and makes a new one (on the comm-pump thread); the
  // requests sent before are failed first.
  void Relink();
  // The router is gone: every request sent and not answered gets an Errors answer at once, and so
  // does every request until the next Relink.
  void RouterGone();
  // Has the comm-pump thread look at its router link; a cut link shows in LinkCut afterwards.
  void CheckLink();
  // The router cut the link off (found by CheckLink), or the link could not be made; cleared by
  // the next Relink at once, and a check asked before that Relink, about the old link, is not
  // taken.
  bool LinkCut() const { return m_cutLink.load() == m_linkNumber.load() + 1; }
  // How long a request has waited for its answer with nothing at all come back from the router
  // meanwhile; 0 while none waits. Read on any thread: a stalled router or machine services shows
  // here also while the comm-pump thread is held in a call into the router.
  win::DWORD SilentWaitMs() const;
  // The current connection information for the calling thread; null when the comm pump does not
  // answer within kGetConnInfoTimeoutMs.
  win::ComPtr<win::IUnknown> GetConnectionInfo();

  // On the comm-pump thread: links m_pLink to the router; a link that cannot be made is noted
  // cut.
  bool LinkUp();
  // On the comm-pump thread.
  bool PostToSequenceThread(std::string& document);
  void OnClientResp(const Bstr& text);
  bool SetConnectionInfo(CConnectionInfo* info);
  // A text the router delivered (its XmlNotify); posted to the comm-pump thread by kind.
  static void OnRouterText(const Bstr& text);

 private:
  // A request sent to the router and not answered yet (comm-pump thread only).
  struct Outstanding {
    win::DWORD thread;
    std::string transId;
    std::string type;
    win::DWORD sentAt;
  };
  void Thread(win::HANDLE ready);
  void Handle(const win::MSG& msg);
  void NoteSent(const Bstr& envelope);
  // False when the document answers a request already failed (it is then dropped).
  bool NoteAnswer(const std::string& document);
  // Answers every outstanding request with an Errors answer.
  void FailOutstanding();
  // Publishes when the oldest outstanding request was sent (m_oldestSentAt).
  void PublishOldest();
  // A link status in the router's connection information: a loss after the link was up, while no
  // machine connection was made yet, is reported to the program.
  void NoteLinkStatus(const Bstr& connectionInfo);

  std::function<std::unique_ptr<IRouterLink>()> m_makeLink;
  win::HANDLE m_hThread = nullptr;
  win::DWORD m_threadId = 0;
  int m_exitCode = 1;
  std::unique_ptr<IRouterLink> m_pLink;
  win::ComPtr<CConnectionInfo> m_pCurrent;  // comm-pump thread only
  std::atomic<bool> m_bConnected{false};
  std::atomic<unsigned> m_linkNumber{0};  // counts Relink calls; a check carries the one it was asked on
  unsigned m_pumpLinkNumber = 0;           // the number of the comm-pump thread's link (its thread only)
  std::atomic<unsigned> m_cutLink{0};      // the number of the link found cut, plus one; 0: none
  std::vector<Outstanding> m_outstanding;  // in the order sent
  std::atomic<win::DWORD> m_oldestSentAt{0};  // the first's send tick (never 0), 0: none
  std::vector<Outstanding> m_failed;  // the last failed requests, whose late answers are dropped
  bool m_bRouterGone = false;         // until the next relink, requests fail at once
  bool m_bCommOkSeen = false;         // the link reported up (connection information)
};

// ---------------------------------------------------------------------------------------------
// Level-2 connection objects "lvl1clientP.L2Conn": their sinks are the bridge's own automation
// clients. Every level-2 text goes to every sink of every object.
// ---------------------------------------------------------------------------------------------
inline constexpr win::CLSID CLSID_L2Conn = win::MakeGuid("{794E0116-56C7-4987-ADBF-5A915A5C5035}");

// The factory of "lvl1clientP.L2Conn" (its thread is where the objects live).
COleObjectSTAFactory& L2ConnFactory();
// A new level-2 connection object, its IDispatch (marshalled to the caller), or null.
win::IDispatch* CreateL2Conn();
// Hands a level-2 text to the objects; the text is dropped when none is registered.
bool PostToLvl2(std::string text);
