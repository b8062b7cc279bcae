// Memory that a process's clients held, given back once they have gone.
#pragma once

namespace win {

// Hands what the process has freed back to the system a moment from now (once a burst of such
// news has passed): for a server whose clients went, and took what they held with them.
void GiveBackFreedMemorySoon();

}  // namespace win
