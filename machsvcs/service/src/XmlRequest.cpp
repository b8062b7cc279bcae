/*
 * Turns one XML request into either a local action on the host or an encoded device call.
 * SendRequest finds the request type, checks the connection state, puts the type's schema in the
 * cache and loads the text into doc_; then LocalRequestIn or DeviceApiRequest takes over. The
 * request string is both input and output: on an error it carries the error text back, and it is
 * reset once the host has taken the matter over. The object keeps the document, the schemas, the
 * encode buffer and the unedited request text between these steps, so one request must finish
 * before the next starts on the same object.
 */
#include "service/XmlRequest.h"

#include <cstdlib>

#include "common/Logger.h"
#include "common/LogWanted.h"
#include "common/XmlTagHelpers.h"
#include "service/ErrorText.h"
#include "service/TarnelDocTexts.h"
#include "xmlutil/XmlScanner.h"
#include "xmlutil/SecretMask.h"

namespace {

// Set while the converter is inside a call, to tell whether the layer delivered a refusal.
thread_local bool tl_inCall = false;
thread_local bool tl_delivered = false;

// A request type names a schema file: letters, digits and underscores only.
bool IsPlainName(const std::string& name) {
  // The name becomes part of a file path in AddSchemaToCache, so a dot or a slash must not pass:
  // "Get_Status2" does, "a/b" does not.
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

std::string ElementText(const char* name, const std::string& text) {
  return GetElementByTag(name, Bstr(text), true).value_or("");
}

}  // namespace

// The comparison is exact, including case. A name not in the table counts as a device call, and
// its schema and call data decide later whether it exists.
LocalRequest LocalRequestType(const std::string& t) {
  static const struct {
    const char* name;
    LocalRequest kind;
  } kLocal[] = {{"ConnectionInfo", kConnectionInfo},
                {"GetMachineConfig", kGetMachineConfig},
                {"GetSessionKey", kGetSessionKey},
                {"GetConnectionState", kGetConnectionState},
                {"RunFTPCommand", kRunFTPCommand},
                {"ShutdownTarnelMachSvcs", kShutdownTarnelMachSvcs},
                {"PrepareForSoftwareUpgrade", kPrepareForSoftwareUpgrade},
                {"PrepareForReconnectPostSoftwareUpgrade", kPrepareForReconnectPostSoftwareUpgrade}};
  for (const auto& l : kLocal)
    if (t == l.name) return l.kind;
  return kDeviceApi;
}

CXmlRequest::CXmlRequest(ConverterHost* host, std::string apiPath)
    : host_(host), apiPath_(std::move(apiPath)), doc_(xml::Document::Create()) {
  ReloadSchemas();
}

CXmlRequest::~CXmlRequest() = default;

// The type tables were built from the old schema files, so they go together with the old cache.
// The cache is detached before it is replaced, and schemaAttached_ is set only when the document
// reports the very same cache back; SendRequest refuses to work without it.
bool CXmlRequest::ReloadSchemas() {
  if (!doc_) return false;
  doc_.setSchemas(nullptr);
  schemaAttached_ = false;
  schemas_ = std::make_shared<xml::SchemaCache>();
  typeTables_.clear();
  doc_.setSchemas(schemas_);
  schemaAttached_ = doc_.schemas() == schemas_;
  return schemaAttached_;
}

// Returns false in every case, so that a caller can add the error and leave in one statement. The
// request must not be null here, since the error is written into its text.
bool CXmlRequest::Fail(Bstr& request, int32_t number, const char* log) {
  if (log != nullptr) PostLogMessage(LOG_TYPE_ERROR, log, MaskSecrets(std::string_view(*request)));
  machsvcs::AddError(*request, number, machsvcs::ErrorText(number));
  return false;
}

// True with a null request means the work was taken over; true with text means the text holds the
// answer. After false the text normally holds the errors, while false with a null request means a
// refused call was already handed to the host.
bool CXmlRequest::SendRequest(Bstr& request) {
  if (!request) return true;
  if (IsLogWanted()) PostLogMessage(LOG_TYPE_TRACE, "SendRequest entered", MaskSecrets(std::string_view(*request)));
  // Later steps write errors and answers into the request. This copy stays as received, for the
  // notify object, the FTP call and the restores below.
  kept_ = *request;
  encoded_ = 0;
  try {
    if (!doc_) return Fail(request, 9028, "SendRequest : m_pDoc is NULL");
    if (!schemas_) return Fail(request, 9030, "SendRequest : m_pSchemaCollection is NULL");
    if (!schemaAttached_) return Fail(request, 9031, "SendRequest : m_bSchemaCollAttachedDOM is NULL");

    std::string type;
    LocalRequest kind = kDeviceApi;
    bool typeMissing = false;
    if (XmlPathExists(request, "/TarnelDoc/kivoConxInfo:ConnectionInfo")) {
      type = "ConnectionInfo";
      kind = kConnectionInfo;
    } else {
      Bstr name = GetXmlPath(request, "/TarnelDoc/TarnelRequest/kivoreq:RequestType/");
      if (!name) name = GetXmlPath(request, "/TarnelDoc/TarnelNotifyRequest/kivoreq:RequestType/");
      if (!name) {
        Fail(request, 9032, "Could not extract namespace");
        // The return waits until after the state check, so a request without a type can also
        // collect 9025 or 9056.
        typeMissing = true;
      } else {
        type = *name;
        kind = LocalRequestType(type);
      }
    }
    // These three kinds open a session or move the state in and out of an upgrade, so they must
    // work while the connection is not commOK. Shutdown passes in other states too, but not in
    // softwareUpg, which is tested first.
    if (kind != kConnectionInfo && kind != kPrepareForSoftwareUpgrade && kind != kPrepareForReconnectPostSoftwareUpgrade) {
      int32_t state = host_->CommState();
      if (state == machsvcs::softwareUpg) return Fail(request, 9056, "SendRequest : strange 3");
      if (state != machsvcs::commOK && kind != kShutdownTarnelMachSvcs)
        return Fail(request, 9025, "SendRequest : strange 1");
    }
    if (typeMissing) return false;
    // The schema has to be in the attached cache before loadXML runs on the text.
    if (!AddSchemaToCache(*request, type)) {
      if (kind != kShutdownTarnelMachSvcs) return false;
      // A shutdown carries nothing to check: without its schema (a wrong API path, say) it is
      // still carried out, or the process would outlive the router that let it go.
      PostLogMessage(LOG_TYPE_ERROR, "SendRequest : ShutdownTarnelMachSvcs carried out without its schema");
      // Drops the schema error that AddSchemaToCache wrote into the text.
      request = kept_;
      return LocalRequestIn(kind, type, request);
    }

    if (!doc_.loadXML(*request)) {
      const xml::ParseError& e = doc_.parseError();
      if (e.errorCode == 0) return false;
      PostLogMessage(LOG_TYPE_ERROR, "Could not load doc into DOM", MaskSecrets(std::string_view(*request)));
      // The request is in the answer already: the description echoes only an excerpt of it.
      const std::size_t column = e.linepos > 0 ? static_cast<std::size_t>(e.linepos - 1) : 0;
      // linepos counts from 1 and the excerpt column from 0: linepos 12 gives column 11, and
      // linepos 0 stays at column 0.
      machsvcs::AddErrorLines(*request, 9033,
                              {machsvcs::ErrorText(9039, {machsvcs::HexNumber(e.errorCode), machsvcs::RequestExcerpt(e.reason, 0)}),
                               machsvcs::ErrorText(9034, {std::to_string(e.line), std::to_string(e.linepos),
                                                          machsvcs::RequestExcerpt(e.srcText, column)})});
      return false;
    }
    if (kind == kDeviceApi) return DeviceApiRequest(type, request);
    return LocalRequestIn(kind, type, request);
  } catch (const std::exception& e) {
    // Whatever failed inside, the requester gets its answer.
    PostLogMessage(LOG_TYPE_ERROR, "CXmlRequest : SendRequest : exception", e.what());
    // The request may be half edited or already reset at this point. AddError needs text to write
    // into, so the received text is put back first.
    request = kept_;
    machsvcs::AddError(*request, 9004, machsvcs::ErrorText(9004));
    return false;
  }
}

bool CXmlRequest::AddSchemaToCache(std::string& text, const std::string& type) {
  const char* log = "AddSchemaToCache : failed to add schema";
  if (type.empty()) {
    PostLogMessage(LOG_TYPE_ERROR, log, MaskSecrets(std::string_view(text)));
    return false;
  }
  // The same string is the namespace key and the file name: type "GetTray" gives "GetTray.xsd",
  // read from the Schemas folder under apiPath_. A key already in the cache costs no file access.
  std::string ns = type + ".xsd";
  if (schemas_->contains(ns)) return true;
  std::string reason;
  if (!IsPlainName(type)) {
    reason = "the request type is not a plain name";
  } else {
    // Counts attempts, including those that fail.
    ++schemaLoads_;
    if (schemas_->add(ns, apiPath_ + "/Schemas/" + ns)) return true;
    reason = schemas_->lastError();
  }
  PostLogMessage(LOG_TYPE_ERROR, log, MaskSecrets(std::string_view(text)));
  machsvcs::AddError(text, 9037, machsvcs::ErrorText(9037) + "  " + machsvcs::ErrorText(9038, {reason}));
  return false;
}

bool CXmlRequest::LocalRequestIn(LocalRequest kind, const std::string& type, Bstr& request) {
  if (IsLogWanted()) PostLogMessage(LOG_TYPE_TRACE, "NonApiRequest : " + type);
  switch (kind) {
    case kConnectionInfo:
      if (!host_->StartSession(*request)) return Fail(request, 9009, "XmlRequest : StartSession failed");
      PostLogMessage(LOG_TYPE_TRACE, "XmlRequest : StartSession succeeded");
      request.reset();
      return true;
    case kGetMachineConfig:
      host_->GetMachineStatus(*request);
      request.reset();
      return true;
    case kGetSessionKey:
      host_->GetSessionKey(*request);
      request.reset();
      return true;
    case kGetConnectionState: {
      // The answer is built in a copy, because it goes out through the host and not back through
      // the request.
      std::string answer = *request;
      if (machsvcs::InsertAfterRequest(answer, machsvcs::ConnectionStateAnswer(host_->CommState())))
        host_->PostOutFromCore(answer);
      request.reset();
      return true;
    }
    case kRunFTPCommand: {
      devlink::FtpRequest ftp;
      ftp.command = GetElementInt(GetElementByTag("command", request, false));
      ftp.source = ElementText("file_source", *request);
      ftp.destination = ElementText("file_destination", *request);
      ftp.mode = ElementText("file_type", *request);
      ftp.peerAddress = uint16_t(GetElementInt(GetElementByTag("net_destination", request, false)));
      if (host_->RunFtp(ftp, kept_)) {
        request.reset();
        return true;
      }
      // A transfer is running: this one is answered at once as failed.
      PostLogMessage(LOG_TYPE_ERROR, "NonApiRequest : RunFTPCommand : a transfer is running");
      std::string answer = machsvcs::FtpStatusAnswer(false);
      // When the answer cannot be placed after the request, the answer alone is returned as the
      // text.
      if (machsvcs::InsertAfterRequest(*request, answer)) return false;
      request = answer;
      return false;
    }
    case kShutdownTarnelMachSvcs:
      host_->Shutdown();
      host_->Disconnect();
      request.reset();
      return true;
    case kPrepareForSoftwareUpgrade:
      host_->SetCommState(machsvcs::softwareUpg);
      host_->StopSession();
      // This is the one local kind that returns true and leaves the request set: the answer
      // travels back in it.
      machsvcs::InsertBeforeDocEnd(*request, machsvcs::kPrepareForSoftwareUpgradeAnswer);
      return true;
    case kPrepareForReconnectPostSoftwareUpgrade:
      host_->SetCommState(machsvcs::postSoftwareUpg);
      request.reset();
      return true;
    // SendRequest sends this kind to DeviceApiRequest instead; the case keeps the switch complete.
    case kDeviceApi:
      break;
  }
  return false;
}

// Encodes the parameters into buffer_ and passes them to the host with a new notify object. Who
// owns that object afterwards depends on the outcome: the host after an accepted call, ResultsIn
// after a refusal that was delivered, and this method after a plain refusal.
bool CXmlRequest::DeviceApiRequest(const std::string& type, Bstr& request) {
  if (!SerializeRequestData(*request, type, doc_)) {
    PostLogMessage(LOG_TYPE_ERROR, "Send Request : failed to serialize data");
    return false;
  }
  cursor_.SetName(type);
  if (!cursor_.FindByName()) return Fail(request, 9045, "Could not get CallData");
  auto* notify = new devlink::RpcNotify(static_cast<void*>(host_), &CXmlRequest::DeliverResult, static_cast<void*>(nullptr));
  // The request text is copied only for calls that have a response type.
  if (!cursor_.IsResponseTypeEmpty()) notify->m_requestText = kept_;
  bool noParams = cursor_.IsRequestTypeEmpty();
  PostLogMessage(LOG_TYPE_TRACE, noParams ? "SendRequest : RPC call, no params" : "SendRequest : RPC call");
  // Both flags are set just before the call, so that DeliverResult, when it runs on this thread
  // during the call, can report that it took the notify object.
  tl_inCall = true;
  tl_delivered = false;
  bool called = host_->Call(type, notify, noParams ? nullptr : buffer_, noParams ? 0 : encoded_);
  tl_inCall = false;
  if (called) {
    request.reset();
    PostLogMessage(LOG_TYPE_TRACE, "SendRequest : RPC::Call complete");
    return true;
  }
  // The notify object now belongs to the receiver, so it must be neither read nor deleted here.
  if (tl_delivered) {
    // The layer handed the refused call on: it is answered from there.
    request.reset();
    return false;
  }
  delete notify;
  return Fail(request, 9007, "SendRequest : RPC::Call refused");
}

void CXmlRequest::DeliverResult(void* context, void*, devlink::RpcNotify* notify) {
  // The flags are per thread: a result arriving on another thread leaves the sender's flags alone.
  if (tl_inCall) tl_delivered = true;
  static_cast<ConverterHost*>(context)->ResultsIn(notify);
}
