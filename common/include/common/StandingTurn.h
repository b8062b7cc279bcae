// The turn by standing, for one line of clients: those of good standing (their last call was
// answered) go before the others (new ones, those whose last call ran out its time-out, or was
// refused), but after kMaxPassedByAnswered of theirs in a row while one of the others waited, one
// of the others goes.
#pragma once

#include <cstddef>

namespace common {

inline constexpr std::size_t kMaxPassedByAnswered = 8;

class StandingTurn {
 public:
  // Whether this turn goes to a client of good standing, given who may go.
  bool AnsweredFirst(bool anyAnswered, bool anyOther) const {
    return anyAnswered && (!anyOther || passed_ < kMaxPassedByAnswered);
  }
  // The turn went as AnsweredFirst said.
  void Went(bool answeredFirst, bool anyOther) { passed_ = answeredFirst && anyOther ? passed_ + 1 : 0; }

 private:
  std::size_t passed_ = 0;  // answered clients' turns in a row while another waited
};

}  // namespace common
