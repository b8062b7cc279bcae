/*
 * Matches notifications from machines to the clients that asked for them. A registration and the
 * types it names point at each other with raw pointers, while the registry's two lists own both,
 * so a removal has to undo the links before it frees anything. A notification is looked up by its
 * type name; each registration linked to that type whose machine fits gets a copy of its own
 * request document with the notification appended, posted towards the clients through the router's
 * queue.
 */
#include "NotifyRegistry.h"

#include <algorithm>
#include <cstdio>

#include "Router.h"
#include "common/Logger.h"
#include "xmlutil/XmlScanner.h"

void CNotifyRegistration::SetRequestDoc(Bstr doc) {
  request_ = std::move(doc);
  machId = GetMachIdFromDoc(request_);
  clientId = GetClientIdFromDoc(request_);
}

void CNotifyResponseType::RemoveRegistration(CNotifyRegistration* r) {
  // One link goes per call, so a type named twice needs the two calls that Remove makes from its
  // two entries in the registration's types.
  auto it = std::find(registrations.begin(), registrations.end(), r);
  if (it != registrations.end()) registrations.erase(it);
}

void CNotifyResponseType::DeliverNotifyResponse(const Bstr& envelope) {
  const std::uint32_t machId = GetMachIdFromDoc(envelope);
  const Bstr element = GetXmlPath(envelope, "/TarnelDoc/TarnelNotifyResponse");
  if (!element) return;
  // Posting runs no other registry code, so the array stays as it is during the walk.
  for (CNotifyRegistration* r : registrations) {
    // A 0 on either side matches any machine: a registration for machine 2A takes notifications
    // from 2A and from 0, but not from 2B.
    if (machId != r->machId && machId != 0 && r->machId != 0) continue;
    Bstr copy = InsertXmlAtPath(r->RequestDoc(), element, "/TarnelDoc/$");
    if (!copy) {
      LogDropped("append a notification to its registration", r->RequestDoc());
      continue;
    }
    PostOutToClients(copy);
  }
}

std::uint32_t CNotifyRegistry::RegisterForNotify(const Bstr& envelope) {
  if (!envelope) return 0;
  auto r = std::make_unique<CNotifyRegistration>();
  // An id of 0 could never be withdrawn and reads as failure: the counter skips it.
  if (counter_ == 0) ++counter_;
  r->id = counter_++;
  r->SetRequestDoc(envelope);
  ParameterCursor cursor;
  for (Bstr value = FindFirstParameterValue(envelope, "/TarnelDoc/TarnelNotifyRequest/kivoreq:ParameterList/", "value", cursor);
       value; value = NextParameterValue(envelope, cursor)) {
    CNotifyResponseType* type = FindOrAddType(*value);
    r->types.push_back(type);
    type->registrations.push_back(r.get());
  }
  // Moving the owner leaves the object where it is, so the pointers already put in the types stay
  // valid.
  registrations_.push_back(std::move(r));
  return registrations_.back()->id;
}

void CNotifyRegistry::Remove(std::vector<std::unique_ptr<CNotifyRegistration>>::iterator it) {
  // Taking the owner out first keeps the object alive for the unlinking below, after its place in
  // the list has gone.
  std::unique_ptr<CNotifyRegistration> r = std::move(*it);
  registrations_.erase(it);
  for (CNotifyResponseType* type : r->types) type->RemoveRegistration(r.get());
  // A type lives while a registration names it (a type named twice is unlinked twice first).
  std::erase_if(types_, [](const auto& t) { return t->registrations.empty(); });
}

bool CNotifyRegistry::UnregisterForNotify(std::uint32_t id) {
  auto it = std::find_if(registrations_.begin(), registrations_.end(), [&](const auto& r) { return r->id == id; });
  if (it == registrations_.end()) return false;
  Remove(it);
  return true;
}

void CNotifyRegistry::DropClient(std::uint32_t clientId) {
  if (clientId == 0) return;
  int dropped = 0;
  for (auto it = registrations_.begin(); it != registrations_.end();) {
    if ((*it)->clientId == clientId) {
      Remove(it);
      // Remove has invalidated the iterator, so the search starts over; the entries before it were
      // already checked, so it lands on the next match or the end.
      it = std::find_if(registrations_.begin(), registrations_.end(), [&](const auto& r) { return r->clientId == clientId; });
      ++dropped;
    } else {
      ++it;
    }
  }
  if (dropped > 0) {
    char text[96];
    std::snprintf(text, sizeof text, "CNotifyRegistry: %d registration(s) of client %08X dropped", dropped,
                  static_cast<unsigned>(clientId));
    PostLogMessage(LOG_TYPE_TRACE, text, nullptr);
  }
}

void CNotifyRegistry::DispatchNotifyResponse(const Bstr& envelope) {
  Bstr type = GetXmlPath(envelope, "/TarnelDoc/TarnelNotifyResponse/kivores:ResponseType/");
  if (!type) return;
  if (CNotifyResponseType* t = FindType(*type)) t->DeliverNotifyResponse(envelope);
}

CNotifyResponseType* CNotifyRegistry::FindType(const std::string& name) {
  for (auto& t : types_) {
    if (t->name == name) return t.get();
  }
  return nullptr;
}

CNotifyResponseType* CNotifyRegistry::FindOrAddType(const std::string& name) {
  if (CNotifyResponseType* t = FindType(name)) return t;
  types_.push_back(std::make_unique<CNotifyResponseType>(name));
  return types_.back().get();
}

void CNotifyRegistry::FreeRegistrations() {
  // No unlinking is needed here: both lists go together and nothing follows the links in between.
  registrations_.clear();
  types_.clear();
}
