// The router thread, which decides where every document goes, the hand-offs to it and from it,
// and the routing block TarnelClientLibInfo with the router's own envelope pieces.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/StaFactory.h"
#include "platform/bstr.h"
#include "platform/objlink.h"
#include "platform/thread.h"

constexpr win::UINT TMU_IN_FROM_SERVERS = 0x701;
constexpr win::UINT TMU_OUT_TO_SERVERS = 0x702;
constexpr win::UINT TMU_IN_FROM_CLIENTS = 0x703;
constexpr win::UINT TMU_OUT_TO_CLIENTS = 0x704;
// wParam: the ClientId of a client channel that has gone; its registrations go with it, and the
// machines are told.
constexpr win::UINT TMU_CLIENT_GONE = 0x705;
constexpr win::DWORD kRouterStopTimeoutMs = 3000;
// How long a call into a client's sink may take: a client that does not answer within it is cut
// off (its connection closed, with a record), so that it holds up nobody else.
constexpr win::DWORD kClientCallLimitMs = 5000;

// ---- the routing block ----
std::uint32_t GetClientIdFromDoc(const Bstr& doc);
std::uint32_t GetMachIdFromDoc(const Bstr& doc);
std::uint32_t GetMachConnIdFromDoc(const Bstr& doc);
// Each makes sure the block holds the id (an id already there stays); false, text unchanged,
// when it cannot be inserted.
bool AddClientIdToDoc(Bstr& doc, std::uint32_t clientId);
bool AddMachIdToDoc(Bstr& doc, std::uint32_t machId);
bool AddMachConnIdToDoc(Bstr& doc, std::uint32_t machConnId);
// A client channel's document: its first block carries the channel's ClientId, whatever the
// sender wrote, and reads back as it. A block of the sender's that names a client (ClientId,
// ClientType, ClientPid), or whose content would hide the id, stays after a new first block;
// otherwise as AddClientIdToDoc. False, text unchanged, when it cannot be marked.
bool SetSenderClientId(Bstr& doc, std::uint32_t clientId);
// After SetSenderClientId: the first block also names the sender's process (ClientPid), so that a
// machine tells the process that opened it (SessionPid in its connection document, written by
// AddSessionPidToDoc) from its neighbours. Nothing is written for an unknown process (0).
bool AddClientPidToDoc(Bstr& doc, int pid);
bool AddSessionPidToDoc(Bstr& doc, int pid);
// A new first block with only MachId, whatever the document holds.
bool InsertMachIdBlock(Bstr& doc, std::uint32_t machId);
// Unsigned hexadecimal up to the first character that is no hex digit (0 for none).
std::uint32_t ParseHexId(const Bstr& text);

// ---- the router's notification element and parameter walk ----
bool AppendNotifyResponse(Bstr& doc, const char* type);
bool InsertReturnValue(Bstr& doc, const Bstr& text);
struct ParameterCursor {
  std::string name;
  const std::string* doc = nullptr;
  std::size_t position = 0;
};
Bstr FindFirstParameterValue(const Bstr& doc, const char* path, const char* name, ParameterCursor& cursor);
Bstr NextParameterValue(const Bstr& doc, ParameterCursor& cursor);

// A text on its way between the router's threads, with the hold on its client's link that
// goes with it until it is handed on (see HoldCallInService): a client cannot have more taken
// from it and not yet handed on than its calls not yet answered may be.
struct RoutedText {
  std::string text;
  win::ServiceHold sender;
};

// ---- hand-offs: the text belongs to the receiver once posted; a failed post frees it
// (logged as dropped) and empties the holder ----
bool PostInFromServers(Bstr& text);
bool PostOutToServers(Bstr& text, win::ServiceHold sender = nullptr);
bool PostInFromClients(Bstr& text, win::ServiceHold sender = nullptr);
bool PostOutToClients(Bstr& text, win::ServiceHold sender = nullptr);

// A log record whose text is a document: secrets masked.
void LogDoc(unsigned type, const char* info, const Bstr& doc);
// A type-8 record for a text that goes nowhere.
void LogDropped(const char* where, const Bstr& doc);

// A callback slot on a factory's apartment thread: registered once (from that thread or before
// any object of it exists), then posted to from anywhere.
struct ApartmentSlot {
  std::atomic<win::DWORD> thread{0};
  std::atomic<win::UINT> message{0};  // set last: non-zero once the slot can be used
  bool Register(COleObjectSTAFactory& factory, StaCallback callback);
  bool Post(void* record);
  // The text as a posted RoutedText; the holder is emptied only when posted.
  bool PostText(Bstr& text, win::ServiceHold sender = nullptr);
};

class CNotifyRegistry;

class CRouter {
 public:
  explicit CRouter(CNotifyRegistry& registry);
  virtual ~CRouter();
  CRouter(const CRouter&) = delete;
  CRouter& operator=(const CRouter&) = delete;

  win::DWORD ThreadId() const { return threadId_; }

  // Routing steps, on the router thread.
  bool RouteInFromClients(Bstr& text, win::ServiceHold sender = nullptr);
  bool RouteInFromServers(Bstr& text);
  bool HandleNotifyRequest(Bstr& text, const Bstr& request);

 private:
  win::DWORD Run();
  CNotifyRegistry& registry_;
  win::HANDLE thread_ = nullptr;
  win::DWORD threadId_ = 0;
};
