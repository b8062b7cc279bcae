/*
 * Builds the XML texts exchanged by the UI and the bridge and returns them as strings; sending
 * them is left to the caller. Most builders fill a printf template through Format, and free text
 * passes through Esc on its way in. The job-status messages about resources share one frame,
 * JobStatusResources, and differ in the attributes they hand to it. A machine configuration takes
 * two steps: the caller joins the lines from FormatTrayConfigLine, then passes them to
 * FormatMachineConfig. Nothing here keeps state between calls, so the builders can be called in
 * any order.
 */
#include "BridgeProtocol.h"

#include <cstdarg>
#include <cstdio>

#include "xmlutil/XmlScanner.h"

namespace {

// Declared apart from its definition to carry the attribute, which makes the compiler check the
// arguments from the second on against the format. A std::string must therefore be passed as
// c_str().
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Runs vsnprintf twice, first to measure and then to write, so the result has no length limit. A
// formatting error gives an empty string.
std::string Format(const char* format, ...) {
  va_list a;
  va_start(a, format);
  va_list b;
  // The measuring call uses up the first argument list, so the writing call needs its own copy,
  // taken beforehand.
  va_copy(b, a);
  const int n = std::vsnprintf(nullptr, 0, format, a);
  va_end(a);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  // The length from the first call leaves out the terminator, but the limit of the second must
  // include it. For "%d" with 123, n is 3, the string gets 3 characters and the limit is 4; with a
  // limit of 3 the last digit would be cut off.
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, b);
  va_end(b);
  return out;
}

// Attribute values in the templates stand in single quotes, so a raw apostrophe in a text would
// end its value early. The result is a temporary: its c_str() is good until the end of the full
// expression, which covers the Format call it is passed to.
std::string Esc(const std::string& text) { return XmlEscape(text); }
const char* YesNo(bool v) { return v ? "yes" : "no"; }

constexpr const char* kRequestHead = "<?xml version='1.0' encoding='UTF-8' ?>\n<client-request request-type='%s'>\n";

}  // namespace

std::string MakePaperTrayConfigRequest(int id, int x, int y, int color, int type) {
  return Format("<?xml version='1.0' encoding='UTF-8' ?>\n<client-request request-type='paper-tray-config'>\n    "
                "<paper-tray-config id='%d' x='%d' y='%d' color='%d' type='%d' />\n</client-request>\n",
                id, x, y, color, type);
}

std::string MakeCopyJobStatusRequest(const char* action, int jobId) {
  // A null action becomes an empty attribute; building a std::string from a null pointer would be
  // undefined behaviour.
  return Format("<?xml version='1.0' encoding='UTF-8' ?>\n<client-request request-type='copy-job-status'>\n    "
                "<copy-job-status action='%s' jobid='%d' />\n</client-request>\n",
                Esc(action ? action : "").c_str(), jobId);
}

std::string MakeTripleAQueryRequest(int jobId) {
  return Format("<?xml version='1.0' encoding='UTF-8' ?>\n<client-request request-type='triplea-query'>\n    "
                "<triplea-query-mode action='check' jobid='%d' />\n</client-request>\n",
                jobId);
}

// The pin is handled as text, not as a number, so leading zeros survive: 0042 is sent as 0042.
std::string MakeTripleAAccountRequest(const std::string& pin) {
  return Format("<?xml version='1.0' encoding='UTF-8' ?>\n<client-request request-type='triplea-account'>\n    "
                "<triplea-account action='check' pin='%s' />\n</client-request>\n",
                Esc(pin).c_str());
}

std::string MakeMachineConfigRequest() {
  return "<?xml version='1.0' encoding='UTF-8' ?>\n<client-request request-type='machine-config-request'>\n    "
         "<machine-config-request />\n</client-request>\n";
}

std::string MakeTraysMediaSizeRangeRequest() {
  return "<?xml version='1.0' encoding='UTF-8' ?>\n<client-request request-type='trays-mediasize-range'>\n    "
         "<trays-mediasize-range />\n</client-request>\n";
}

// The name is used twice, as request type and as tag: "Ping" gives request-type='Ping' and the
// element Ping. It has to be a valid XML element name, which escaping alone does not ensure.
std::string MakeSimpleRequest(const std::string& element) {
  const std::string e = Esc(element);
  return Format(kRequestHead, e.c_str()) + "    <" + e + " />\n</client-request>\n";
}

const char* const kMachineStatusReady =
    "<machine-message type='machine-status'>\n    <machine-status status='ready' />\n</machine-message>\n";
const char* const kMachineStatusNotResponding =
    "<machine-message type='machine-status'>\n    <machine-status status='not-responding' />\n</machine-message>\n";
const char* const kMachineStatusChainStalled =
    "<machine-message type='machine-status'>\n    <machine-status status='not-responding' cause='chain' />\n"
    "</machine-message>\n";
const char* const kStatusClearAll =
    "<machine-message type='status-message'>\n    <status-message chain='0' link='0' extension='0' state='clearall' "
    "text='' />\n</machine-message>\n";
// An exclamation mark cannot stand in an XML name, so a receiver has to compare this answer as
// text rather than parse it.
const char* const kPingAnswer = "<Ping!/>";
const char* const kStartFailure = "failure";

std::string FormatStatusMessage(int chain, int link, int extension, const std::string& state, const std::string& text) {
  return Format("<machine-message type='status-message'>\n    <status-message chain='%d' link='%d' extension='%d' "
                "state='%s' text='%s' />\n</machine-message>\n",
                chain, link, extension, Esc(state).c_str(), Esc(text).c_str());
}

std::string FormatErrReturn(int errorId, const std::string& function, const std::string& text, const std::string& additionalInfo) {
  return Format("<machine-message type='err-return'>\n    <err-return>\n        <errorId>%d</errorId>\n        "
                "<errorFunction>%s</errorFunction>\n        <errorText>%s</errorText>\n        "
                "<errorAdditionalInfo>%s</errorAdditionalInfo>\n    </err-return>\n</machine-message>\n",
                errorId, Esc(function).c_str(), Esc(text).c_str(), Esc(additionalInfo).c_str());
}

// The form decides under which attribute reasonDetail appears: 12 becomes errors='12' with Errors
// and terminated='12' with Terminated, while Plain drops it.
std::string FormatJobStatusDetails(const std::string& status, JobDetailForm form, int reasonDetail, int jobId,
                                   int documentId, int quantityCompleted, int nOriginals, int trayInUse,
                                   bool observed) {
  std::string head;
  // Each form must set the opening tag. A new form without a case here would leave it empty, and
  // the closing job-status tag below would have no partner.
  switch (form) {
    case JobDetailForm::Plain:
      head = Format("<job-status status='%s'>", Esc(status).c_str());
      break;
    case JobDetailForm::Errors:
      head = Format("<job-status status='%s' errors='%d'>", Esc(status).c_str(), reasonDetail);
      break;
    case JobDetailForm::Terminated:
      head = Format("<job-status status='%s' terminated='%d'>", Esc(status).c_str(), reasonDetail);
      break;
  }
  // The opening tag is joined on, not used as a format, because a percent sign in the status text
  // would otherwise be read as a conversion.
  return "<machine-message type='job-status'>\n    " + head +
         Format("\n        <details jobid='%d' documentid='%d' quantity-completed='%d' n-originals='%d' "
                "tray-in-use='%d'%s />\n    </job-status>\n</machine-message>\n",
                jobId, documentId, quantityCompleted, nOriginals, trayInUse, observed ? " observed='yes'" : "");
}

namespace {
// The attributes go in as they are, so callers must pass finished attribute text. The four callers
// build it from numbers and yes or no only.
std::string JobStatusResources(const std::string& status, const std::string& attributes) {
  return Format("<machine-message type='job-status'>\n    <job-status status='%s'>\n        <resources %s />\n    "
                "</job-status>\n</machine-message>\n",
                Esc(status).c_str(), attributes.c_str());
}
}  // namespace

std::string FormatJobStatusMedium(const std::string& status, int mediumType, int mediumColor, int feedSize,
                                  int crossFeedSize, bool available) {
  return JobStatusResources(status, Format("mediumType='%d' mediumColor='%d' mediumFeedSize='%d' mediumCrossFeedSize='%d' "
                                           "available='%s'",
                                           mediumType, mediumColor, feedSize, crossFeedSize, YesNo(available)));
}

// The staples attribute is a fixed 'yes' that names the resource; whether there are any is told by
// available alone.
std::string FormatJobStatusStaples(const std::string& status, bool available) {
  return JobStatusResources(status, Format("staples='yes' available='%s'", YesNo(available)));
}

// Tray 2 with available false gives tray='2' available='no' in the resources element.
std::string FormatJobStatusTray(const std::string& status, int tray, bool available) {
  return JobStatusResources(status, Format("tray='%d' available='%s'", tray, YesNo(available)));
}

std::string FormatJobStatusTrayMedium(const std::string& status, int tray, int mediumType, int mediumColor,
                                      int feedSize, int crossFeedSize, bool available) {
  return JobStatusResources(status, Format("tray='%d' mediumType='%d' mediumColor='%d' mediumFeedSize='%d' "
                                           "mediumCrossFeedSize='%d' available='%s'",
                                           tray, mediumType, mediumColor, feedSize, crossFeedSize, YesNo(available)));
}

std::string FormatJobValidation(int jobId, int jve) {
  return Format("<machine-message type='job-validation'>\n    <job-validation>\n        <details jobid='%d' jve='%d' />\n"
                "    </job-validation>\n</machine-message>\n",
                jobId, jve);
}

// The mode sits on the machine-message element itself, with no child element, as do the values of
// the two policy messages below.
std::string FormatSystemMode(int mode) {
  return Format("<machine-message type='system-mode' mode='%d'>\n</machine-message>\n", mode);
}

std::string FormatTrayState(int tray, int state) {
  return Format("<machine-message type='tray-state'>\n    <tray-state tray='%d' state='%d' /></machine-message>\n", tray,
                state);
}

std::string FormatCopyPolicy(int authPolicy, int account) {
  return Format("<machine-message type='copyPolicy' authPolicy='%d' account='%d' >\n</machine-message>\n", authPolicy,
                account);
}

std::string FormatTriplePolicy(int returnStatus, int accountNumber) {
  return Format("<machine-message type='triplePolicy' TripleAReturnStatus='%d' accountNumber='%d' >\n</machine-message>\n",
                returnStatus, accountNumber);
}

// Each line ends with its own newline, so the lines can be joined without a separator.
std::string FormatTrayConfigLine(const TrayConfigLine& t) {
  return Format("            <tray id='%d' width='%d' height='%d' paper-type='%d' paper-color='%d' priority='%d' "
                "assignment='%d' />\n",
                t.id, t.width, t.height, t.paperType, t.paperColor, t.priority, t.assignment);
}

// Empty trayLines still give a tray-config element, just without trays. The flag is negative: true
// writes absent='yes', meaning that there is no finisher.
std::string FormatMachineConfig(const std::string& trayLines, bool finisherAbsent) {
  // The tray lines are built by FormatTrayConfigLine from numbers only.
  return "<machine-message type='machine-config'>\n    <machine-config>\n        <tray-config>\n" + trayLines +
         Format("        </tray-config>\n\t\t<finisher-config absent='%s'>\n\t\t</finisher-config>\n    "
                "</machine-config>\n</machine-message>\n",
                YesNo(finisherAbsent));
}

std::string FormatMachineDefaults(bool autoPaperSelection, bool autoReduceEnlarge) {
  return Format("<machine-message type='machine-defaults'>\n    <image-rotation auto-paper-selection='%s' auto-re='%s' />\n"
                "</machine-message>\n",
                YesNo(autoPaperSelection), YesNo(autoReduceEnlarge));
}

// Writes the trays in the order given; an empty list gives an empty response element. No newline
// follows a closing value tag, so the next value starts right behind it, and the tray range test
// looks for exactly that text.
std::string FormatTraysMediaSizeRangeResponse(const std::vector<TrayRangeEntry>& trays) {
  std::string out = "<machine-message type='trays-mediasize-range-response'>\n<trays-mediasize-range-response>\n";
  for (const TrayRangeEntry& t : trays) {
    out += Format("<value>\n    <train>%d</train>\n    <stack>%d</stack>\n    <location>%d</location>\n    "
                  "<trayNumber>%d</trayNumber>\n",
                  t.train, t.stack, t.location, t.trayNumber);
    // Must be well-formed by itself, since it is neither escaped nor checked here. Appending it
    // instead of formatting it keeps percent signs in it harmless.
    out += t.rangeText;  // a finished fragment
    out += "\n</value>";
  }
  out += "</trays-mediasize-range-response>\n</machine-message>";
  return out;
}

// Unlike the other Format functions for whole messages, this one has info as its root element,
// with no machine-message around it.
std::string FormatPowerSaverInfo(int mode) {
  return Format("<info>\n    <power-saver>%d</power-saver>\n</info>\n", mode);
}
