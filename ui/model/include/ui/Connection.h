// The UI's connection to the copier through the bridge, as one object: its state (each state's
// text is [Strings] 2200 + state), whether the socket was dropped by us, which program of the PC
// does not answer, the watch of the bridge, and which of its sentences the user heard last.
#pragma once

namespace ui {

enum ConnectionState : int {
  kCopierLost = 0,        // the bridge reports the copier not responding
  kNotConnected = 1,      // no connection to the bridge
  kBridgeConnected = 2,   // connected to the bridge, waiting for the copier
  kCopierReady = 3,       // the copier is ready, its configuration asked for
  kServiceMode = 4,       // the copier is in system mode 2 or 4
  kUsable = 5,            // configured and available
  kProgramSilent = 6,     // a program of this PC (the bridge, or one behind it) does not answer
};

class CConnection {
 public:
  // Tolvi's watch of the bridge: the bounds the bridge keeps on the programs behind it. A bridge
  // heard of no longer than kQuietMs is sent a Ping; one that sends nothing for kAnswerMs after
  // it does not answer.
  static constexpr long long kQuietMs = 5000;
  static constexpr long long kAnswerMs = 10000;

  // Which program of the PC does not answer.
  enum class Silent { None, Chain, Bridge };

  int state = kNotConnected;
  bool droppedByUs = false;
  Silent silent = Silent::None;
  int beforeSilence = kNotConnected;  // the state that the bridge's silence interrupted
  long long heardMs = 0;              // when the bridge was last heard (steady clock)
  long long pingMs = 0;               // when a Ping went unanswered so far; 0: none waits
  // When the bridge answered again after its silence (0: not since). The state it returns to is
  // said a moment later, unless the bridge tells the chain behind it silent first.
  long long backMs = 0;
  static constexpr long long kBackSayMs = 1000;

  // What the watch does at a moment.
  enum class WatchStep { Wait, Ping, Silent };
  // The bridge sent something.
  void HeardAt(long long now) {
    heardMs = now;
    pingMs = 0;
  }
  // The watch's step at `now`, with its bounds as scaled: a Ping asked for counts as sent then; a
  // bridge is silent once nothing came for `bound` after the Ping.
  WatchStep Watch(long long now, long long quiet, long long bound) {
    if (pingMs == 0) {
      if (now - heardMs < quiet) return WatchStep::Wait;
      pingMs = now;
      return WatchStep::Ping;
    }
    return now - pingMs >= bound ? WatchStep::Silent : WatchStep::Wait;
  }

  // One sentence per change of what the user can do: whether entering `next` is said, not only
  // shown. The states on the way to the copier (not connected, connected, ready and reading the
  // trays) are one situation, said once, and not at all on the way back from a loss already said.
  // Usable while a job still holds the keys (`jobHeld`: one followed after a loss) is a situation
  // of its own: usable is news again once the job has ended.
  bool IsNews(int next, bool jobHeld = false) const {
    const Heard kind = KindOf(next, jobHeld);
    if (kind == heard_) return false;
    return !(kind == Heard::OnTheWay && (heard_ == Heard::Lost || heard_ == Heard::Silent));
  }
  // The user heard the state's sentence.
  void Said(int next, bool jobHeld = false) { heard_ = KindOf(next, jobHeld); }
  // Last heard usable while a job held the keys: usable is still to be said.
  bool UsableOwed() const { return heard_ == Heard::UsableJobHeld; }
  // The copier is ready: a loss after this is news again, also one of the same kind.
  void CopierAnswers() {
    if (heard_ == Heard::Lost || heard_ == Heard::Silent) heard_ = Heard::OnTheWay;
  }
  // A new connection to a bridge, or none: the watch starts again.
  void ResetWatch(long long now) {
    silent = Silent::None;
    HeardAt(now);
    backMs = 0;
  }

 private:
  enum class Heard { None, OnTheWay, Lost, Silent, ServiceMode, UsableJobHeld, Usable };
  static Heard KindOf(int state, bool jobHeld) {
    switch (state) {
      case kCopierLost: return Heard::Lost;
      case kProgramSilent: return Heard::Silent;
      case kServiceMode: return Heard::ServiceMode;
      case kUsable: return jobHeld ? Heard::UsableJobHeld : Heard::Usable;
      default: return Heard::OnTheWay;
    }
  }
  Heard heard_ = Heard::None;
};

}  // namespace ui
