// Machine endpoints: the machine channel of each machine-services process.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "CmdTarget.h"
#include "Router.h"
#include "clientlib/TarnelClientLibP.h"
#include "common/StaFactory.h"
#include "common/StandingTurn.h"
#include "common/TurnQueue.h"

class CMachSvc;

// Documents for the machines, the next taken from each waiting client in turn, by the client's
// standing: a client whose last request a machine answered in time goes before the others (new
// ones, those answered late or refused), within the turn's bound (common::StandingTurn).
using MachineQueue = common::TurnQueue<std::uint32_t, RoutedText>;

// A request answered within this long of its hand-over (the copier link's time-out), and not
// refused as not started (9007), keeps its client's standing.
constexpr win::DWORD kAnsweredInTimeMs = 10 * 1000;

// The machine side's process-wide state; the list, the standings and the turn are only touched on
// the machine apartment.
struct MachineSide {
  CMachSvc* head = nullptr;
  std::uint32_t counter = 0;
  ApartmentSlot slot;
  MachineQueue queue;  // one posted record to the apartment for each document in it
  std::map<std::uint32_t, bool> answeredInTime;  // by client, from its last request answered
  common::StandingTurn turn;
};

class CMachSvc final : public CCmdTarget, public tarnel::IKivoXmlNotifyP {
 public:
  CMachSvc();
  CMDTARGET_FORWARD_IUNKNOWN
  // Always S_OK.
  win::HRESULT XmlNotify(const Bstr& message, std::int32_t magic) override;

  bool OnNotifyResponse(const Bstr& text);
  bool OnConnectionInfo(const Bstr& text);
  std::uint32_t MachId() const { return machId_; }

  static const CRuntimeClass kClass;

 private:
  ~CMachSvc() override;
  void* GetInterface(win::REFIID iid) override;
  win::ConnectionPoint* GetConnectionPoint(win::REFIID iid) override;

  // A request handed to this machine and not answered yet.
  struct Held {
    std::string key;
    Bstr doc;
    win::DWORD since;
  };
  void Hold(const Bstr& doc);
  // byMachine: its answer came from the machine (and keeps or loses its client's standing).
  void Answered(const Bstr& doc, bool byMachine = true);
  void Forget(std::deque<Held>::iterator held);

  win::ConnectionPoint notifyConnPt_{Identity(), tarnel::IID_IKivoXmlNotifyP};
  std::uint32_t machId_ = 0;
  std::deque<Held> held_;  // oldest first; touched on the machine apartment only
  std::size_t heldBytes_ = 0;
  Bstr connectionDoc_;  // the last connection document, none until the first
  CMachSvc* next_ = nullptr;
  friend void DeliverToMachines(void* text, bool discard);
};

// Requests held by machine services are answered by it, or, when it goes first, failed by the
// router: each is held as its answer names it, without its parameters. Held ones are forgotten
// after kHeldRequestMs, and at most kMaxHeldRequests, of kMaxHeldBytes, are held per machine.
constexpr win::DWORD kHeldRequestMs = 10 * 60 * 1000;
constexpr std::size_t kMaxHeldRequests = 1000;
constexpr std::size_t kMaxHeldBytes = std::size_t{16} << 20;

void DeliverToMachines(void* text, bool discard);
bool PostToMachineApartment(Bstr& text, win::ServiceHold sender = nullptr);
// A request (a document with a TarnelRequest from a client) that no machine will answer gets the
// answer a failed exchange gets, back to its client; other documents are only logged as dropped.
void FailRequestForNoMachine(const Bstr& doc, const char* why);
// Tells every machine that a client has gone, after its documents (on the router thread).
void TellMachinesClientGone(std::uint32_t clientId);
