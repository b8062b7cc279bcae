/*
 * Cuts a received byte stream into messages, lets steps claim those messages through predicates,
 * and turns script lines into steps and request texts. ParseScript tests each send line by
 * building its request through BuildRequest, but keeps only the words, so the text is built again
 * when the step runs. An empty request text is the sign for "no such request" in both functions.
 * Splitter and inbox share nothing: the caller moves messages from one to the other.
 */
#include "BridgeClient.h"

#include <cstdlib>
#include <sstream>

#include "BridgeProtocol.h"

std::vector<std::string> MessageSplitter::Add(const std::string& bytes) {
  m_buffer += bytes;
  std::vector<std::string> out;
  for (;;) {
    // The search starts at 1 so that the declaration opening the buffer is not taken for the next
    // message. With "<?xml A<?xml B" next is 7, "<?xml A" goes out and "<?xml B" stays.
    const std::size_t next = m_buffer.find("<?xml", 1);
    if (next == std::string::npos) break;
    out.push_back(m_buffer.substr(0, next));
    m_buffer.erase(0, next);
  }
  return out;
}

std::string MessageSplitter::Flush() {
  std::string last;
  last.swap(m_buffer);
  return last;
}

bool Inbox::Take(const std::function<bool(const std::string&)>& pred) {
  for (std::size_t i = 0; i < m_messages.size(); ++i) {
    if (!m_taken[i] && pred(m_messages[i])) {
      m_taken[i] = true;
      return true;
    }
  }
  return false;
}

bool Inbox::Any(const std::string& text) const {
  for (const std::string& m : m_messages) {
    if (m.find(text) != std::string::npos) return true;
  }
  return false;
}

namespace {

std::string Unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept. An escape other than n, t or
    // 0 gives the character itself, so two backslashes give one.
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char c = s[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c == '0' ? '\0' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A missing argument counts as 0, and so does one that does not start with a number.
int Num(const std::vector<std::string>& w, std::size_t i) { return i < w.size() ? std::atoi(w[i].c_str()) : 0; }

}  // namespace

std::string BuildRequest(const std::vector<std::string>& w) {
  if (w.empty()) return {};
  const std::string& name = w[0];
  if (name == "raw") {
    std::string text;
    for (std::size_t i = 1; i < w.size(); ++i) text += (i > 1 ? " " : "") + w[i];
    return Unescape(text);
  }
  if (name == "paper-tray-config") return MakePaperTrayConfigRequest(Num(w, 1), Num(w, 2), Num(w, 3), Num(w, 4), Num(w, 5));
  if (name == "copy-job-status") return MakeCopyJobStatusRequest(w.size() > 1 ? w[1].c_str() : "delete", Num(w, 2));
  if (name == "triplea-query-mode") return MakeTripleAQueryRequest(Num(w, 1));
  if (name == "triplea-account") return MakeTripleAAccountRequest(w.size() > 1 ? w[1] : "");
  if (name == "machine-config-request") return MakeMachineConfigRequest();
  if (name == "trays-mediasize-range") return MakeTraysMediaSizeRangeRequest();
  if (name == "Ping" || name == "refresh-status" || name == "status-registration" || name == "power-saver" ||
      name == "power-saver-query") {
    return MakeSimpleRequest(name);
  }
  return {};
}

bool ParseScript(const std::string& text, std::vector<Step>* steps, std::string* error) {
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::size_t start = line.find_first_not_of(" \t");
    // The line was counted before this skip, so error messages and Step::line match the script's
    // own numbering.
    if (start == std::string::npos || line[start] == '#') continue;
    std::istringstream words(line.substr(start));
    std::string verb;
    words >> verb;
    std::string rest;
    std::getline(words, rest);
    if (const std::size_t s = rest.find_first_not_of(" \t"); s != std::string::npos) {
      rest.erase(0, s);
    } else {
      rest.clear();
    }
    Step step{Step::Send, {}, number};
    if (verb == "send") {
      std::istringstream ws(rest);
      std::string w;
      // "raw" keeps the rest of the line as one text.
      ws >> w;
      step.words.push_back(w);
      if (w == "raw") {
        std::string tail;
        std::getline(ws, tail);
        // Only one space is the separator; further ones belong to the raw text.
        if (!tail.empty() && tail[0] == ' ') tail.erase(0, 1);
        step.words.push_back(tail);
      } else {
        while (ws >> w) step.words.push_back(w);
      }
      // A trial build finds bad names before a step runs. "send raw" without a text also builds to
      // nothing and is refused.
      if (BuildRequest(step.words).empty()) {
        *error = "line " + std::to_string(number) + ": unknown request '" + rest + "'";
        return false;
      }
    } else if (verb == "expect" || verb == "type" || verb == "absent") {
      step.kind = verb == "expect" ? Step::Expect : verb == "type" ? Step::ExpectType : Step::ExpectNot;
      if (rest.empty()) {
        *error = "line " + std::to_string(number) + ": " + verb + " needs a text";
        return false;
      }
      step.words.push_back(rest);
    } else if (verb == "close") {
      step.kind = Step::Close;
    } else if (verb == "closed") {
      step.kind = Step::ExpectClose;
    } else if (verb == "sleep") {
      step.kind = Step::Sleep;
      step.words.push_back(rest);
    } else {
      *error = "line " + std::to_string(number) + ": unknown step '" + verb + "'";
      return false;
    }
    // Steps parsed before a bad line stay in the vector when false is returned.
    steps->push_back(step);
  }
  return true;
}
