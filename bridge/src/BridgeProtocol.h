// Every text of the protocol between the UI and the bridge: the requests the UI writes and the
// messages the bridge sends. Inserted texts are escaped, except a tray's range text, which is a
// finished XML fragment.
#pragma once

#include <string>
#include <vector>

// Outgoing framing: each message goes out with this in front and no terminator.
inline constexpr const char* kOutboundDeclaration = "<?xml version='1.0' ?>\n";

// --- UI to bridge ------------------------------------------------------------------------------
std::string MakePaperTrayConfigRequest(int id, int x, int y, int color, int type);
std::string MakeCopyJobStatusRequest(const char* action, int jobId);
std::string MakeTripleAQueryRequest(int jobId);
std::string MakeTripleAAccountRequest(const std::string& pin);
std::string MakeMachineConfigRequest();
std::string MakeTraysMediaSizeRangeRequest();
// The other requests in the same form: "Ping", "refresh-status", "status-registration",
// "power-saver", "power-saver-query".
std::string MakeSimpleRequest(const std::string& element);

// --- bridge to UI ------------------------------------------------------------------------------
extern const char* const kMachineStatusReady;
extern const char* const kMachineStatusNotResponding;
// Not responding because a program of the PC between the bridge and the copier (the router or
// machine services) does not answer, the copier's link not known lost: the same element, with
// cause='chain'.
extern const char* const kMachineStatusChainStalled;
extern const char* const kStatusClearAll;
extern const char* const kPingAnswer;
extern const char* const kStartFailure;

std::string FormatStatusMessage(int chain, int link, int extension, const std::string& state, const std::string& text);
std::string FormatErrReturn(int errorId, const std::string& function, const std::string& text, const std::string& additionalInfo);

enum class JobDetailForm { Plain, Errors, Terminated };
// `observed`: the job is not proven the session's (told, never acted on): its details say so.
std::string FormatJobStatusDetails(const std::string& status, JobDetailForm form, int reasonDetail, int jobId,
                                   int documentId, int quantityCompleted, int nOriginals, int trayInUse,
                                   bool observed = false);
std::string FormatJobStatusMedium(const std::string& status, int mediumType, int mediumColor, int feedSize,
                                  int crossFeedSize, bool available);
std::string FormatJobStatusStaples(const std::string& status, bool available);
std::string FormatJobStatusTray(const std::string& status, int tray, bool available);
std::string FormatJobStatusTrayMedium(const std::string& status, int tray, int mediumType, int mediumColor,
                                      int feedSize, int crossFeedSize, bool available);
std::string FormatJobValidation(int jobId, int jve);
std::string FormatSystemMode(int mode);
std::string FormatTrayState(int tray, int state);
std::string FormatCopyPolicy(int authPolicy, int account);
std::string FormatTriplePolicy(int returnStatus, int accountNumber);

struct TrayConfigLine {
  int id, width, height, paperType, paperColor, priority, assignment;
};
std::string FormatTrayConfigLine(const TrayConfigLine& tray);
std::string FormatMachineConfig(const std::string& trayLines, bool finisherAbsent);
std::string FormatMachineDefaults(bool autoPaperSelection, bool autoReduceEnlarge);

struct TrayRangeEntry {
  int train, stack, location, trayNumber;
  std::string rangeText;  // the XML of the tray's acceptable range, as the copier gave it
};
std::string FormatTraysMediaSizeRangeResponse(const std::vector<TrayRangeEntry>& trays);
std::string FormatPowerSaverInfo(int mode);
