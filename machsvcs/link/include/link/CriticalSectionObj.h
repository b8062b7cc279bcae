// A named scoped holder of a critical section it does not own. The holder belongs to the thread
// that made it; its own flag keeps a second Lock or Unlock from entering or leaving twice.
#pragma once

#include <string>

#include "platform/thread.h"

class CCriticalSectionObj {
 public:
  CCriticalSectionObj(win::CRITICAL_SECTION* section, const char* name, bool lockNow = true)
      : m_name(name ? name : ""), m_section(section) {
    if (lockNow && m_section) {
      win::EnterCriticalSection(m_section);
      m_bHeld = true;
    }
  }
  virtual ~CCriticalSectionObj() {
    if (m_bHeld && m_section) win::LeaveCriticalSection(m_section);
    m_bHeld = false;
  }
  CCriticalSectionObj(const CCriticalSectionObj&) = delete;
  CCriticalSectionObj& operator=(const CCriticalSectionObj&) = delete;

  virtual void Lock() {
    if (!m_bHeld && m_section) win::EnterCriticalSection(m_section);
    m_bHeld = true;
  }
  virtual void Unlock() {
    if (m_bHeld && m_section) win::LeaveCriticalSection(m_section);
    m_bHeld = false;
  }
  virtual bool IsLocked() const { return m_bHeld; }
  const std::string& Name() const { return m_name; }

 private:
  std::string m_name;  // kept for diagnostics only
  bool m_bHeld = false;
  win::CRITICAL_SECTION* m_section;
};
