/*
 * Provides the shared base of the notification handlers and the device event registrations. A
 * handler registers its type name with the router, learns its registration id when ParsePrefix
 * meets the answer, and afterwards claims messages of that type, which derived classes read
 * through ReadNotifyInt and pass on through SendFormat. The device registrations build their
 * request from small XML fragments; Send records what went out, and Unregister rebuilds the
 * cancellation from the stored fields. In both halves a request that was sent is not yet one that
 * was accepted.
 */
#include "NotifyHandler.h"

#include <climits>
#include <cstdarg>
#include <cstdio>

#include "BridgeLog.h"
#include "CopyJobText.h"
#include "EnumNames.h"
#include "xmlutil/TarnelEnvelope.h"
#include "xmlutil/XmlScanner.h"

namespace {

// The format attribute lets the compiler check arguments against the format. Results are cut at
// 511 characters, so text of unbounded length should be appended as a string instead.
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Handlers

void CNotifyHandler::NoFormat(int formatType) {
  PostLogMessage(LOG_TYPE_ERROR, Printf("Notification handler %s has no idea how to handle format type %d. Add a handler!",
                                        m_pszName, formatType));
}
// The four defaults only log an error; a derived class overrides those formats it can render.
void CNotifyHandler::HandleFormat1() { NoFormat(1); }
void CNotifyHandler::HandleFormat2() { NoFormat(2); }
void CNotifyHandler::HandleFormat3() { NoFormat(3); }
void CNotifyHandler::HandleFormat4() { NoFormat(4); }

// The default takes every message without reading it, so a handler that shares a message stream
// with others has to override it.
bool CNotifyHandler::Parse(const Bstr&, int) { return true; }

bool CNotifyHandler::RegisterForNotify(CSequenceBase* sequence) {
  // Kept even when sending fails, because UnregisterCounted later sends through this pointer. The
  // sequence must therefore outlive the registration.
  m_pSequence = sequence;
  const bool sent = sequence && sequence->SendRequest("RegisterForNotify", Bstr("<value>" + XmlEscape(m_pszName) + "</value>"), false);
  if (sent) {
    PostLogMessage(LOG_TYPE_TRACE, Printf("Registering for %s", m_pszName));
  } else {
    PostLogMessage(LOG_TYPE_ERROR, Printf("Failed to register for %s", m_pszName));
  }
  return sent;
}

void CNotifyHandler::SendFormat(int formatType) {
  switch (formatType) {
    // Format 0 means that no client wants the data, so it returns without a log record.
    case 0: return;
    case 1: HandleFormat1(); return;
    case 2: HandleFormat2(); return;
    case 3: HandleFormat3(); return;
    case 4: HandleFormat4(); return;
    default: PostLogMessage(LOG_TYPE_ERROR, Printf("Don't know how to send info to level 2 client %d\n", formatType));
  }
}

bool CNotifyHandler::GetNodeText(const xml::Node& node, std::string* text) {
  xml::Node child = node ? node.firstChild() : xml::Node();
  // The enumerator is the first element; blanks before it do not count.
  while (child && child.nodeType() != xml::NodeType::Element) child = child.nextSibling();
  // On failure the text is still set, so callers may log it without testing the result.
  if (text) *text = child ? child.nodeName() : "<undefined>";
  return static_cast<bool>(child);
}

bool CNotifyHandler::RegisterCounted(CSequenceBase* sequence, int& count) {
  // A nonzero id means the router has answered, so a further registration only raises the count.
  // Until then the id is zero and each call sends a request, counted only if it went out.
  if (m_nRegistrationId != 0) {
    ++count;
    return true;
  }
  if (!RegisterForNotify(sequence)) return false;
  ++count;
  return true;
}

void CNotifyHandler::UnregisterCounted(int& count) {
  if (m_nRegistrationId == 0) return;
  // Only the last user cancels: with a count of 2 the first call leaves 1 and returns, the second
  // reaches 0 and sends the request.
  if (--count > 0) return;
  // The id goes out as eight hex digits, so 0x1a becomes 0000001a.
  if (m_pSequence) m_pSequence->SendRequest("UnregisterForNotify", Bstr(Printf("<id>%08x</id>", m_nRegistrationId)), false);
  m_nRegistrationId = 0;
  PostLogMessage(LOG_TYPE_TRACE, Printf("Unregistering for %s", m_pszName));
}

CNotifyHandler::Prefix CNotifyHandler::ParsePrefix(const Bstr& text, xml::Document* doc, const char* createFailed,
                                                   const char* loadFailed) {
  // Answers come before the type test because their type is not the handler's own name; tested
  // later, they would end as NotMine. This one is matched by type alone, the next one also by the
  // handler's name.
  if (IsResponseType(text, "UnregisterForNotifyResp")) {
    OnRegistrationAnswer();
    return Prefix::Taken;
  }
  uint32_t id = 0;
  if (MatchRegisterForNotifyResp(text, Bstr(m_pszName), id)) {
    // From here on RegisterCounted and UnregisterCounted treat the handler as registered.
    m_nRegistrationId = id;
    OnRegistrationAnswer();
    return Prefix::Taken;
  }
  if (!IsResponseType(text, m_pszName)) return Prefix::NotMine;
  LogText(LOG_TYPE_TRACE, m_pszName, Str(text));
  // From this point the message belongs to this handler, so failures give Taken, not NotMine. The
  // document may be read only after Loaded.
  try {
    *doc = xml::Document::Create();
  } catch (const xml::DomError&) {
    PostLogMessage(LOG_TYPE_ERROR, createFailed);
    return Prefix::Taken;
  }
  if (!doc->loadXML(*text) || !doc->setProperty("SelectionLanguage", "XPath")) {
    PostLogMessage(LOG_TYPE_ERROR, loadFailed);
    return Prefix::Taken;
  }
  return Prefix::Loaded;
}

std::optional<int32_t> ReadNotifyInt(const xml::Node& root, const std::string& xpath, const char* missing,
                                     const std::string& extra, bool shortValue) {
  xml::Node node;
  // A query that throws leaves the node empty and is reported like an absent one, with the
  // caller's text.
  try {
    node = root.selectSingleNode(xpath);
  } catch (const xml::DomError&) {
  }
  if (!node) {
    LogText(LOG_TYPE_ERROR, missing, extra);
    return std::nullopt;
  }
  try {
    const int32_t v = node.typedIntValue();
    // A value such as 40000 fits 32 bits but exceeds SHRT_MAX, 32767, so with shortValue it is
    // reported as a failed conversion and not cut down.
    if (shortValue && (v < SHRT_MIN || v > SHRT_MAX)) throw xml::DomError(0, "16-bit overflow");
    return v;
  } catch (const std::exception&) {
    LogText(LOG_TYPE_ERROR, std::string("Can't convert ") + xpath + (shortValue ? " to a 16-bit integer" : " to an integer"),
            node.text());
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------------------------
// Copier-side registrations

namespace {

std::string Binding() {
  // The program number is written in decimal, as 536870965.
  return Printf("<clientNotify><hostName>KIVO</hostName><programNumber>%lu</programNumber><versionNumber>1</versionNumber>"
                "<notifyProcedureNumber>0</notifyProcedureNumber></clientNotify>",
                0x20000035UL);
}

// "<name>number</name>" of an enumerator; an unnamed number goes as it is.
std::string Enumerator(const char* name, uint32_t number) {
  // Keeps the request well formed for numbers outside the name tables: service type 0 has no name,
  // so it is sent as <seType>0</seType>.
  if (!name) return std::to_string(number);
  return Printf("<%s>%lu</%s>", name, static_cast<unsigned long>(number), name);
}

std::string Event(uint32_t event) { return "<event>" + Enumerator(GetEventIdName(event), event) + "</event>"; }

std::string Service(uint32_t seType, uint32_t service) {
  return "<service><seType>" + Enumerator(GetSETypeName(seType), seType) + "</seType>" +
         Printf("<id>%lu</id></service>", static_cast<unsigned long>(service));
}

std::string Client(uint32_t client) { return Printf("<client>%lu</client>", static_cast<unsigned long>(client)); }
std::string Attribute(uint32_t attribute) {
  return Printf("<attribute>%lu</attribute>", static_cast<unsigned long>(attribute));
}

}  // namespace

bool CEnsRegBase::Send(const char* requestType, const std::string& params, const std::string& okLog,
                       const std::string& failLog, unsigned failType) {
  // The pointer is tested first, so a null sequence counts as a failed send.
  const bool sent = m_pSequence && m_pSequence->SendRequest(requestType, Bstr(params), false);
  if (sent) {
    // State changes only after a successful send, so a failed attempt does not mark the
    // registration active.
    m_bRegistered = true;
    // Only the pointer is kept, so the request type must have static storage, as the literals
    // passed here do; the parameters are copied.
    m_pszRequestType = requestType;
    m_strParams = params;
    PostLogMessage(LOG_TYPE_TRACE, okLog);
  } else {
    PostLogMessage(failType, failLog);
  }
  return sent;
}

// The registration counts as ended whether or not the request could be sent. The last request type
// and parameters stay stored.
void CEnsRegBase::Cancel(const char* requestType, const std::string& params, const std::string& log) {
  if (m_pSequence) m_pSequence->SendRequest(requestType, Bstr(params), false);
  m_bRegistered = false;
  m_nClientId = 0;
  PostLogMessage(LOG_TYPE_TRACE, log);
}

bool CEnsEventReg::Register(uint32_t client, uint32_t event, CSequenceBase* sequence) {
  // The fields are stored before sending because Unregister builds its request from them.
  m_nClientId = client;
  m_nEventId = event;
  m_pSequence = sequence;
  return Send("ENSRegForEventV1", Client(client) + Binding() + Event(event), Printf("Registered for Event %d", event),
              Printf("Failed to register for Event %d", event));
}

void CEnsEventReg::Unregister() {
  // Makes a second call, or one without a successful registration, do nothing.
  if (!m_bRegistered) return;
  // The parameters are built before Cancel runs, so they still hold the client id that Cancel sets
  // to zero. The client binding is sent only when registering.
  Cancel("ENSUnregForEventV1", Client(m_nClientId) + "\n<event>\n" + Enumerator(GetEventIdName(m_nEventId), m_nEventId) + "</event>",
         Printf("Unregistered for Event %d", m_nEventId));
}

bool CEnsAllJobsEventReg::Register(uint32_t client, uint32_t event, CSequenceBase* sequence) {
  m_nClientId = client;
  m_nEventId = event;
  m_pSequence = sequence;
  return Send("ENSRegForAllJobsEventV1", Client(client) + Binding() + Event(event),
              Printf("Registered for ENSRegForAllJobsEventV1 %d", event),
              Printf("Failed to register for ENSRegForAllJobsEventV1 %d", event));
}

void CEnsAllJobsEventReg::Unregister() {
  if (!m_bRegistered) return;
  // The cancellation type says AllJob where the registration says AllJobs, so neither string can
  // be derived from the other.
  Cancel("ENSUnregForAllJobEventV1",
         Client(m_nClientId) + "\n<event>\n" + Enumerator(GetEventIdName(m_nEventId), m_nEventId) + "</event>",
         Printf("Unregistered for AllJobEvent %d", m_nEventId));
}

bool CEnsAllJobsAttChngReg::Register(uint32_t client, uint32_t event, uint32_t attribute, CSequenceBase* sequence) {
  m_nClientId = client;
  m_nEventId = event;
  m_nAttributeId = attribute;
  m_pSequence = sequence;
  return Send("ENSRegForAllJobsAttChngEventV1", Client(client) + Binding() + Event(event) + Attribute(attribute),
              Printf("Registered for All Jobs Att Chng Event %d", event),
              Printf("Failed to register for All Jobs Att Chng Event %d", event));
}

void CEnsAllJobsAttChngReg::Unregister() {
  if (!m_bRegistered) return;
  // The attribute must be repeated along with the event, which is why Register keeps it.
  Cancel("ENSUnregForAllJobAttChngEventV1", Client(m_nClientId) + Event(m_nEventId) + Attribute(m_nAttributeId),
         Printf("Unregistered for Service Event %d", m_nEventId));
}

bool CEnsSrvAttChngReg::Register(uint32_t client, uint32_t seType, uint32_t service, uint32_t event, uint32_t attribute,
                                 CSequenceBase* sequence) {
  m_nClientId = client;
  m_nSEType = seType;
  m_nServiceId = service;
  m_nEventId = event;
  m_nAttributeId = attribute;
  m_pSequence = sequence;
  // Passes LOG_TYPE_ERROR for a failed send, while the other registrations use the default trace
  // type.
  return Send("ENSRegForSrvAttChngEventV1", Client(client) + Service(seType, service) + Binding() + Event(event) + Attribute(attribute),
              Printf("Registered for Srv Att Chng Event %d", event),
              Printf("Failed to register for Srv Att Chng Event %d", event), LOG_TYPE_ERROR);
}

bool CEnsSrvObjAttChngReg::Register(uint32_t client, uint32_t seType, uint32_t service, uint32_t event,
                                    uint32_t attribute, int32_t object, CSequenceBase* sequence) {
  m_nClientId = client;
  m_nSEType = seType;
  m_nServiceId = service;
  m_nEventId = event;
  m_nAttributeId = attribute;
  m_nObject = object;
  m_pSequence = sequence;
  const char* seName = GetSETypeName(seType);
  const char* eventName = GetEventIdName(event);
  // The name lookups give null for numbers outside their tables, and a null for %s is undefined in
  // printf, hence the empty strings in the log text.
  return Send("ENSRegForSrvObjAttChngEventV1",
              Client(client) + Service(seType, service) + Binding() + Event(event) + Attribute(attribute) +
                  Printf("<obj><tray>%d</tray></obj>", object),
              Printf("Registered for SETYpe SrvObjAttChngEvent %d(%s), Service %d, Event %d(%s), Attribute %d, Object %d",
                     seType, seName ? seName : "", service, event, eventName ? eventName : "", attribute, object),
              Printf("Failed to register for SrvObjAttChngEvent %d", event));
}

// The object goes as the registration gave it, a tray.
void CEnsSrvObjAttChngReg::Unregister() {
  if (!m_bRegistered) return;
  Cancel("ENSUnregForSrvObjAttChngEventV1",
         Client(m_nClientId) + Service(m_nSEType, m_nServiceId) + Event(m_nEventId) + Attribute(m_nAttributeId) +
             Printf("<obj><tray>%d</tray></obj>", m_nObject),
         Printf("Unregistered for Srv Att Chng Event %d", m_nEventId));
}
