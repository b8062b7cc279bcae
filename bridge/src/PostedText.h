// Texts handed between threads in a message's lParam: the receiver owns them; a poster whose
// post failed frees its text.
#pragma once

#include <memory>
#include <string>

#include "platform/thread.h"

inline std::unique_ptr<std::string> TakePostedText(win::LPARAM l) {
  return std::unique_ptr<std::string>(reinterpret_cast<std::string*>(l));
}

inline bool PostText(win::DWORD thread, win::UINT msg, std::string text) {
  auto* t = new std::string(std::move(text));
  if (win::PostThreadMessage(thread, msg, 0, reinterpret_cast<win::LPARAM>(t))) return true;
  delete t;
  return false;
}
