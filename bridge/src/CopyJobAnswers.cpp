/*
 * Reads the texts that come back for copy job commands and sorts them into yes-or-no answers, and
 * turns the copier's numeric states into the session's state and the UI's words. The functions
 * keep no state: each judges the text it is given, mostly by searching for literal tags, and some
 * hand the question on to CCopyJob. The tests overlap, so their order matters to a caller: an
 * absent result is both without an answer and failed, and CCopyJobLife therefore asks the narrower
 * questions before Failed.
 */
#include "CopyJobAnswers.h"

#include <cstdlib>
#include <cstring>

#include "BridgeState.h"
#include "CommPump.h"
#include "CopyJob.h"
#include "SessionXml.h"
#include "common/XmlTagHelpers.h"
#include "xmlutil/KivoErrorMgr.h"
#include "xmlutil/XmlScanner.h"

namespace jobanswers {

bool Failed(const Bstr& result) {
  return !result || result->empty() || result->find("<Error>") != std::string::npos ||
         result->find("<error>") != std::string::npos;
}

// The whole text must equal the busy answer; one that merely contains it does not count.
bool Busy(const Bstr& result) { return result && *result == kCopyJobBusyAnswer; }

bool NoAnswer(const Bstr& result) { return CCopyJob::NoAnswer(result); }

bool NeverReached(const Bstr& result) { return CCopyJob::NeverReachedCopier(result); }

bool MayHaveReached(const Bstr& result) { return CCopyJob::MayHaveReachedCopier(result); }

bool LinkWent(const Bstr& result) { return CCopyJob::LinkWentWith(result); }

bool NotKnown(const Bstr& result) { return NoAnswer(result) || MayHaveReached(result); }

// An answer without an error element is not enough, an ok element must be there too.
bool Taken(const Bstr& result) {
  return !NoAnswer(result) && !Failed(result) && GetElementByTag("ok", result, false);
}

// The result must hold text, as it is dereferenced unchecked; CCopyJobLife calls this after Failed
// has ruled out an absent one.
bool PromotionRefused(const Bstr& result) {
  const std::string& text = *result;
  // A run's answer can hold several results blocks, and the promotion's is the last.
  const std::size_t block = text.rfind("<results>");
  if (block == std::string::npos) return false;
  const std::size_t open = text.find('<', block + std::strlen("<results>"));
  // An empty block, where a closing tag comes next, names no status and is not taken as a refusal.
  if (open == std::string::npos || text.compare(open, 2, "</") == 0) return false;
  // The status is the name of the block's first element, cut at a space, slash or bracket: "<ok/>"
  // gives "ok".
  const std::string status = text.substr(open + 1, text.find_first_of(" />", open) - open - 1);
  return status != "ok" && status != "acceptDeferred";
}

bool CopierAnswered(const Bstr& result) {
  return result && result->find("<results>") != std::string::npos;
}

bool RouterWent(const Bstr& result) {
  if (!result) return false;
  const std::string& text = *result;
  const std::string number = "<number>" + std::to_string(kRouterGoneError) + "</number>";
  const std::string owner = std::string("<sourceOwner>") + kBridgeErrorOwner + "</sourceOwner>";
  // Each error element is checked by itself, so that the number of one and the owner of another
  // never add up to a match. An element left unclosed ends the search.
  for (std::size_t at = text.find("<Error>"); at != std::string::npos; at = text.find("<Error>", at + 1)) {
    const std::size_t end = text.find("</Error>", at);
    if (end == std::string::npos) return false;
    const std::string error = text.substr(at, end - at);
    if (error.find(number) != std::string::npos && error.find(owner) != std::string::npos) return true;
  }
  return false;
}

// Leading digits are enough, so "12a" gives 12. On false the value is left untouched, and the
// caller must set its own default.
bool DecimalAt(const Bstr& text, const char* path, int* value) {
  const Bstr v = GetXmlPath(text, path);
  if (!v || v->empty()) return false;
  char* end = nullptr;
  const long n = std::strtol(v->c_str(), &end, 10);
  if (end == v->c_str()) return false;
  *value = static_cast<int>(n);
  return true;
}

bool AnswerAbout(const Bstr& text, int attribute, int* job) {
  if (GetXmlPath(text, "/TarnelDoc/TarnelRequest/kivoreq:RequestType/") !=
      Bstr("CopyJobLOAValuesV1"))
    return false;
  const std::string list = "/TarnelDoc/TarnelRequest/kivoreq:ParameterList/";
  const Bstr asked = GetXmlPath(text, (list + "attributes/value/").c_str());
  if (!asked || std::atoi(asked->c_str()) != attribute) return false;
  // A request without a readable job number still counts as a match, with job 0.
  if (!DecimalAt(text, (list + "jobId/job/").c_str(), job)) *job = 0;
  return true;
}

const char* CompletionWord(int reason) {
  switch (reason) {
    case 0:
      return "completed";
    case 1:
      return "completed - errors";
    case 2:
      return "completed - terminated";
    case 3:
      return "cancelled";
    default:
      return nullptr;
  }
}

// Both outputs are written through the one helper, except for state 7, and stay untouched on
// false.
bool JobStateWord(const CCopyJobAttNotifyParams& n, int state, int* jobState, std::string* word) {
  const auto set = [&](int s, const char* w) {
    *jobState = s;
    *word = w;
    return true;
  };
  switch (state) {
    case 0:
    case 2:
    case 11:
    case 13:
      return set(3, "processing");
    case 1:
      return set(1, "pending");
    case 3: {
      // Printing state 3 is split by the processing state. Values 8 and 11 must be tested before
      // the range 2 to 21 that contains them: 11 gives session state 4 "paused", 12 gives 3
      // "processing", and 22 changes nothing.
      const int p = n.m_nProcessingState;
      if (p == 0) return set(3, "scanning");
      if (p == 1) return set(3, "printing");
      if (p == 8) return set(3, "Wait For Client");
      if (p == 11) return set(4, "paused");
      if (p >= 2 && p <= 21) return set(3, "processing");
      return false;
    }
    case 4:
      return set(4, "paused");
    case 5:
    case 6:
    case 8:
    case 12:
      return set(12, "held");
    case 7:
      *jobState = 7;
      // The job counts as completed even for a reason without a word; the status word then stays
      // as it was.
      if (const char* w = CompletionWord(n.m_nCompletionReason)) *word = w;
      return true;
    case 9:
      return set(9, "unknown");
    case 10:
      return set(10, "cancelled");
    default:
      return false;
  }
}

// Only 1002 gives the submission's wording; any other number is worded as an error of a running
// job.
CLogException EndedByBridge(int number, int error, const char* detail) {
  const Bstr errorText = CKivoErrorMgr::BuildError(
      CKivoErrorMgr::ErrorInfo(error, Bstr(detail), Bstr(kBridgeErrorOwner)));
  return CLogException(
      number,
      number == 1002 ? "Error submitting job - Submit job failed" : "Error while running job",
      Bstr("<Errors>" + errorText.value_or("") + "</Errors>"));
}

}  // namespace jobanswers
