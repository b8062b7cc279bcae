// The notification registry: which clients registered for which notification types of which
// machine. Runs on the router thread only, so it has no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/bstr.h"

class CNotifyResponseType;

class CNotifyRegistration {
 public:
  void SetRequestDoc(Bstr doc);
  const Bstr& RequestDoc() const { return request_; }

  std::uint32_t id = 0;
  std::uint32_t machId = 0;    // 0: any machine
  std::uint32_t clientId = 0;  // of the request's routing block
  std::vector<CNotifyResponseType*> types;  // one entry per value named (repeats kept)

 private:
  Bstr request_;
};

class CNotifyResponseType {
 public:
  explicit CNotifyResponseType(std::string n) : name(std::move(n)) {}
  void DeliverNotifyResponse(const Bstr& envelope);
  void RemoveRegistration(CNotifyRegistration* r);

  std::string name;
  std::vector<CNotifyRegistration*> registrations;  // in the order linked
};

class CNotifyRegistry {
 public:
  explicit CNotifyRegistry(std::uint32_t seed) : counter_(seed) {}
  ~CNotifyRegistry() { FreeRegistrations(); }
  CNotifyRegistry(const CNotifyRegistry&) = delete;
  CNotifyRegistry& operator=(const CNotifyRegistry&) = delete;

  // The registration id, 0 for failure.
  std::uint32_t RegisterForNotify(const Bstr& envelope);
  bool UnregisterForNotify(std::uint32_t id);
  void DispatchNotifyResponse(const Bstr& envelope);
  // Drops every registration made by that client (not 0); logs how many went.
  void DropClient(std::uint32_t clientId);
  void FreeRegistrations();

  void SetCounter(std::uint32_t value) { counter_ = value; }
  std::size_t RegistrationCount() const { return registrations_.size(); }
  std::size_t TypeCount() const { return types_.size(); }
  CNotifyResponseType* FindType(const std::string& name);

 private:
  CNotifyResponseType* FindOrAddType(const std::string& name);
  void Remove(std::vector<std::unique_ptr<CNotifyRegistration>>::iterator it);

  std::uint32_t counter_;
  std::vector<std::unique_ptr<CNotifyRegistration>> registrations_;
  std::vector<std::unique_ptr<CNotifyResponseType>> types_;
};
