// A client of the bridge's UI protocol: sends requests, splits what comes back at "<?xml", and
// checks it against a script of steps.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

// Splits received bytes into messages at each "<?xml". Complete messages (those followed by
// another "<?xml") are returned; the last one stays in the buffer until Flush.
class MessageSplitter {
 public:
  std::vector<std::string> Add(const std::string& bytes);
  // The message still being received (may be complete); empties the buffer.
  std::string Flush();
  const std::string& Pending() const { return m_buffer; }

 private:
  std::string m_buffer;
};

// The messages received so far, each taken by at most one expecting step: a step takes the first
// message not taken yet that it matches, whether it came before or after the ones earlier steps
// took (the bridge's notifications and its answers come in no fixed order).
class Inbox {
 public:
  void Add(std::string message) {
    m_messages.push_back(std::move(message));
    m_taken.push_back(false);
  }
  // Takes the first untaken message that pred holds for; false when there is none.
  bool Take(const std::function<bool(const std::string&)>& pred);
  // True when any message received, taken or not, holds the text.
  bool Any(const std::string& text) const;

 private:
  std::vector<std::string> m_messages;
  std::vector<bool> m_taken;
};

// The request text for a step's words: a request name and its arguments, or "raw" and a text
// with \n, \t and \0 escapes. Empty when the words name no request.
std::string BuildRequest(const std::vector<std::string>& words);

struct Step {
  enum Kind { Send, Expect, ExpectType, ExpectNot, Close, ExpectClose, Sleep } kind;
  std::vector<std::string> words;  // Send: the request; Expect*: the text or type; Sleep: ms
  int line = 0;
};

// Parses a script: one step per line ("send Ping", "expect <Ping!/>", "type machine-status",
// "absent err-return", "close", "closed", "sleep 100"); blank lines and "#" comments are skipped.
bool ParseScript(const std::string& text, std::vector<Step>* steps, std::string* error);
