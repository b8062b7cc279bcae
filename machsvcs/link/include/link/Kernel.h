// Reactive task kernel: events, tasks and the triggers that bind them.
#pragma once

#include <cstdint>

namespace devlink {

// Ties tasks to events through trigger records, each naming one task, one event and the id given
// at attachment. A record has links for two doubly linked lists, the event's and the task's, so it
// can be reached and unlinked from either side. The lists start at Event::triggers_ and at the
// head that ReactiveTask inherits.
class ReactiveTask;
class Event;

struct RTaskTrigger {
  ReactiveTask* task = nullptr;
  int32_t triggerId = 0;
  bool armed = false;
  RTaskTrigger* nextInEvent = nullptr;
  RTaskTrigger* prevInEvent = nullptr;
  RTaskTrigger* nextInTask = nullptr;
  RTaskTrigger* prevInTask = nullptr;
  Event* event = nullptr;
};

class Event {
 public:
  explicit Event(const char* name);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Fire();
  void AddTrigger(RTaskTrigger* t);
  void RemoveTrigger(RTaskTrigger* t);

  const char* Name() const { return name_; }
  uint32_t FireTime() const { return fireTime_; }
  // A count rather than a flag, because fires of the same event can nest and an inner one ending
  // must not hide the outer.
  bool IsFiring() const { return firing_ != 0; }
  bool HasTriggers() const { return triggers_ != nullptr; }

 private:
  // One fire in progress on this event; nested fires stack up.
  struct Cursor {
    RTaskTrigger* next;
    bool eventGone;
    Cursor* outer;
  };

  const char* name_;
  uint32_t fireTime_ = 0;
  int32_t firing_ = 0;
  RTaskTrigger* triggers_ = nullptr;
  Cursor* cursors_ = nullptr;
};

struct RTaskTriggerList {
  virtual ~RTaskTriggerList() = default;
  RTaskTrigger* head = nullptr;
};

class ReactiveTask : public RTaskTriggerList {
 public:
  ReactiveTask(const char* name, int32_t value);
  ~ReactiveTask() override;
  ReactiveTask(const ReactiveTask&) = delete;
  ReactiveTask& operator=(const ReactiveTask&) = delete;

  // The id lets one task attached to several events tell them apart.
  virtual int OnTrigger(int32_t triggerId, int32_t flag) = 0;

  void Attach(Event* event, int32_t triggerId);
  void RTaskAttach(Event* event, int32_t triggerId);
  void Start();
  void Suspend();
  void Shutdown();

  const char* TaskName() const { return taskName_; }
  bool IsAlive() const { return alive_; }
  int32_t TaskValue() const { return value_; }

 private:
  bool AttachWith(Event* event, int32_t triggerId);

  const char* taskName_;
  int32_t value_;
  bool alive_ = true;
};

class Register {
 public:
  // Keeps the name pointer without copying the text, so the string must outlive the object; a
  // literal does.
  Register(const char* name, int32_t value) : regName_(name), regValue_(value) {}
  virtual ~Register() = default;
  const char* RegName() const { return regName_; }
  int32_t RegValue() const { return regValue_; }
  uint32_t RegFlags() const { return regFlags_; }

 private:
  const char* regName_;
  int32_t regValue_;
  uint32_t regFlags_ = 0;
};

}  // namespace devlink
