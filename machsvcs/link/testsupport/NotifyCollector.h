// Test support: keeps the notifies delivered to a function target, in order of delivery.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "link/RpcNotify.h"

namespace devlink::test {

struct Collector {
  // The target function; context is the collector, which takes the notify.
  static void Deliver(void* context, void*, RpcNotify* n) {
    auto* c = static_cast<Collector*>(context);
    std::lock_guard<std::mutex> l(c->lock);
    c->notifies.emplace_back(n);
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(lock);
    return notifies.size();
  }
  RpcNotify* At(size_t i) {
    std::lock_guard<std::mutex> l(lock);
    return notifies.at(i).get();
  }
  std::mutex lock;
  std::vector<std::unique_ptr<RpcNotify>> notifies;
};

}  // namespace devlink::test
