/*
 * Delivers events to the tasks attached to them. AttachWith makes a trigger that ties one task to
 * one event, Start links it into the event's list, and Fire walks that list and calls OnTrigger.
 * Callbacks may stop tasks, destroy tasks or the event, or fire again, so each running Fire keeps
 * a Cursor on its stack that RemoveTrigger and the Event destructor update. Suspend unlinks
 * triggers but keeps them for a later Start; after Shutdown, Start refuses.
 */
#include "link/Kernel.h"

#include "link/Clock.h"
#include "link/Diag.h"

namespace devlink {
namespace {
// Set when a task is destroyed inside a fire on this thread: that fire ends after the current call.
thread_local bool t_stop = false;
thread_local int t_fireDepth = 0;
}  // namespace

Event::Event(const char* name) : name_(name) {}

Event::~Event() {
  if (triggers_ != nullptr) {
    Diag("Destructing an event that has active triggers: ");
    for (RTaskTrigger* t = triggers_; t != nullptr;) {
      RTaskTrigger* n = t->nextInEvent;
      t->nextInEvent = t->prevInEvent = nullptr;
      t->armed = false;
      t->event = nullptr;
      t = n;
    }
    triggers_ = nullptr;
  }
  // A Fire still running on this event has its Cursor on the stack, which outlives the event; the
  // flag keeps it from touching the freed members.
  for (Cursor* c = cursors_; c != nullptr; c = c->outer) c->eventGone = true;
}

void Event::Fire() {
  if (triggers_ == nullptr) return;
  fireTime_ = ReferenceClock::ProcessNow();
  firing_ = 1;
  Cursor cur{triggers_, false, cursors_};
  cursors_ = &cur;
  ++t_fireDepth;
  while (cur.next != nullptr) {
    RTaskTrigger* t = cur.next;
    cur.next = t->nextInEvent;  // kept valid by RemoveTrigger while the task runs
    // The call may delete t together with its task, so t is not used after it.
    t->task->OnTrigger(t->triggerId, 1);
    if (cur.eventGone || t_stop) break;
  }
  --t_fireDepth;
  t_stop = false;
  if (!cur.eventGone) {
    cursors_ = cur.outer;
    firing_ = cursors_ != nullptr ? 1 : 0;
  }
}

void Event::AddTrigger(RTaskTrigger* t) {
  t->prevInEvent = nullptr;
  // Going in at the head means the last added runs first, and one added during a fire is not
  // reached by that fire.
  t->nextInEvent = triggers_;
  if (triggers_ != nullptr) triggers_->prevInEvent = t;
  triggers_ = t;
}

void Event::RemoveTrigger(RTaskTrigger* t) {
  for (Cursor* c = cursors_; c != nullptr; c = c->outer) {
    // If the trigger being removed is the next to run, the fire skips on to its successor.
    if (c->next == t) c->next = t->nextInEvent;
  }
  if (t->prevInEvent != nullptr) {
    t->prevInEvent->nextInEvent = t->nextInEvent;
  } else if (triggers_ == t) {
    triggers_ = t->nextInEvent;
  }
  if (t->nextInEvent != nullptr) t->nextInEvent->prevInEvent = t->prevInEvent;
  t->nextInEvent = t->prevInEvent = nullptr;
}

ReactiveTask::ReactiveTask(const char* name, int32_t value) : taskName_(name), value_(value) {}

ReactiveTask::~ReactiveTask() {
  if (alive_) {
    Diag("Reactive task deleted prior to shutdown: ");
    for (RTaskTrigger* t = head; t != nullptr; t = t->nextInTask) {
      if (t->armed && t->event != nullptr) t->event->RemoveTrigger(t);
      t->armed = false;
    }
  }
  while (head != nullptr) {
    RTaskTrigger* t = head;
    if (t_fireDepth > 0) t_stop = true;
    if (t->armed && t->event != nullptr) t->event->RemoveTrigger(t);
    head = t->nextInTask;
    delete t;
  }
}

bool ReactiveTask::AttachWith(Event* event, int32_t triggerId) {
  for (RTaskTrigger* t = head; t != nullptr; t = t->nextInTask) {
    // A task can hold one trigger per event.
    if (t->event == event) return false;
  }
  auto* t = new RTaskTrigger;
  t->task = this;
  t->triggerId = triggerId;
  t->event = event;
  t->nextInTask = head;
  if (head != nullptr) head->prevInTask = t;
  head = t;
  return true;
}

void ReactiveTask::Attach(Event* event, int32_t triggerId) {
  if (!AttachWith(event, triggerId)) Diag("Attach failed for reactive task: ");
}

void ReactiveTask::RTaskAttach(Event* event, int32_t triggerId) {
  if (!AttachWith(event, triggerId)) Diag("RTaskAttach failed for reactive task: ");
}

void ReactiveTask::Start() {
  if (!alive_) {
    Diag("Attempt to start a dead reactive task: ");
    return;
  }
  for (RTaskTrigger* t = head; t != nullptr; t = t->nextInTask) {
    // Armed triggers are passed over, so Start can be repeated after further attachments.
    if (!t->armed && t->event != nullptr) {
      t->event->AddTrigger(t);
      t->armed = true;
    }
  }
}

void ReactiveTask::Suspend() {
  if (!alive_) return;
  for (RTaskTrigger* t = head; t != nullptr; t = t->nextInTask) {
    if (t->armed && t->event != nullptr) t->event->RemoveTrigger(t);
    t->armed = false;
  }
}

void ReactiveTask::Shutdown() {
  Suspend();
  alive_ = false;
}

}  // namespace devlink
