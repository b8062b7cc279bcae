// Fetches the copier's machine configuration from machine services and answers tray questions
// over such a configuration text.
#pragma once

#include "SequenceBase.h"

constexpr win::DWORD kMachineConfigWaitMs = 10000;

class CMachineConfigSequence : public CSequenceBase {
 public:
  CMachineConfigSequence();  // unsets this thread's tray cursor
  // "<ResponseType>\n\t<return values>\n</ResponseType>", the answer's Errors element, or the
  // 9005 error element when no answer came.
  Bstr Main(const Bstr& params) override;

  // Tray numbers in document order; the cursor belongs to the calling thread.
  static bool GetFirst(const Bstr& config, int* trayNum);
  static bool GetNext(const Bstr& config, int* trayNum);
  static bool GetTrayMediumFromTrayNum(const Bstr& config, int trayNum, int* feed, int* crossFeed, int* color,
                                       int* weight, int* type, int* assignment, int* priority);
  static bool GetTrayIdFromTrayNum(const Bstr& config, int trayNum, int* train, int* stack, int* location);
  static bool GetTrayNumFromTrayId(const Bstr& config, int train, int stack, int location, int* trayNum);
};
