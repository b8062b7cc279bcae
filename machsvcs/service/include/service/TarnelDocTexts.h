// The texts machine services writes into TarnelDoc envelopes: local answers, notification
// documents, the machine information block and the two error forms. Requests are answered in
// their own text, so the routing blocks go back unchanged. Names and texts put in are escaped;
// decoded answers and notifications are XML fragments and go in as they are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/LinkSession.h"

namespace machsvcs {

// Link state codes (CommunicationStatus values); there is no 6.
using devlink::commError;
using devlink::commLoss;
using devlink::commOK;
using devlink::dataReceived;
using devlink::dataTransmitted;
inline constexpr int32_t readingConfig = devlink::kCommReadingConfig;
inline constexpr int32_t readBasicMachInfo = devlink::kCommReadBasicMachInfo;
inline constexpr int32_t autoVerHandling = 8;
inline constexpr int32_t diagEntry = devlink::kCommDiagEntry;
inline constexpr int32_t diagExit = 10;
inline constexpr int32_t softwareUpg = devlink::kCommSoftwareUpg;
inline constexpr int32_t postSoftwareUpg = 12;

// Whose a request is, as the router knows its sender: the first routing block is the router's, with
// the ClientId of the client channel it came in on. The ClientId of a one-way sender is its own
// word, so every one-way sender's requests are one client's ("BasicInterface").
inline constexpr char kOneWayClient[] = "BasicInterface";
std::string RequestClient(const std::string& request);
// The process the router names for a request's client channel (ClientPid of the first block), and
// the process that opened this machine (SessionPid of the connection document); 0 when not named.
// A request of the opener's process is the session's, not a neighbour's.
int RequestClientPid(const std::string& request);
int SessionPid(const std::string& connectionInfo);

// The router's word that a client has gone (the client of its routing block): a request that gets
// no answer.
inline constexpr char kClientGoneRequest[] = "ClientGone";
// Whether the text is a request (TarnelRequest or TarnelNotifyRequest), and one of the given type.
bool IsRequest(const std::string& text);
bool IsRequestOf(const std::string& text, const char* type);

// "<commOK>3</commOK>" and the like; empty for 6 and for codes above 10.
std::string CommStateElement(int32_t code);

// The answers of the local requests.
std::string ConnectionStateAnswer(int32_t code);
std::string SessionKeyAnswer(uint32_t key);
extern const char kPrepareForSoftwareUpgradeAnswer[];
std::string FtpStatusAnswer(bool success);

// Notification documents, each sent on its own.
std::string ConnectionStatusNotify(bool complete);  // connection_complete / shutdown_complete
std::string CommLossNotify(int32_t errorNumber, const std::string& errorText);
// CommunicationStatus for commOK, softwareUpg or postSoftwareUpg.
std::string CommStatusNotify(int32_t code);
std::string DeviceNotify(const std::string& responseType, uint32_t procedure, const std::string& decodedXml);
// The decoded tray-change notification as the machine configuration document takes it.
std::string TrayChangedReport(const std::string& decodedXml);

struct MachineInformation {
  std::string serialNumber;
  uint32_t swVersion[3] = {0, 0, 0};
  uint32_t clientId = 0;
  uint32_t sessionKey = 0;
};
// The connection description with the ReportedMachineInformation block added at the end of
// kivoConxInfo:ConnectionInfo; false (text unchanged) when the text has no such element.
bool InsertMachineInformation(std::string& conxInfo, const MachineInformation& info);

// Inserts right after the first "</TarnelRequest>"; false (unchanged) when it is missing or
// stands at the very start of the text.
bool InsertAfterRequest(std::string& text, const std::string& answer);
// Inserts just before the TarnelDoc end tag; false (unchanged) without one.
bool InsertBeforeDocEnd(std::string& text, const std::string& answer);

// Adds one Error to the text's Errors element, making the element first when there is none.
// False (unchanged) when the text has no TarnelDoc to hold it.
bool AddError(std::string& text, int32_t number, const std::string& description);
// The form whose description holds one line per given line (parse reports).
bool AddErrorLines(std::string& text, int32_t number, const std::vector<std::string>& lines);

// A fresh answer to a request, with the request's routing blocks and request type (each within
// kRoutingBlockLimit) but not its parameters, and one error: what reaches the requester of a request
// not to be sent back whole.
inline constexpr std::size_t kRoutingBlockLimit = 64 * 1024;
std::string TrimmedAnswer(const std::string& request, int32_t number, const std::string& description);
// The text as it may go to the router: itself within the limit; over it, an answer becomes its
// trimmed answer with error 9004, and anything else becomes "" (not sent); either is recorded.
std::string FitForLink(const std::string& text, std::size_t limit);

}  // namespace machsvcs
