// Across processes: a connection's reading of frames, each judged by its head and counted against
// the bounds before the rest of it is read.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "remote.h"

namespace win {
namespace remote {
namespace {
// What a connection's read buffer keeps between frames, and takes at most in one read.
constexpr std::size_t kKeptReadRoom = 16 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
// What a frame is judged by before more of it is read: its length, kind and call (the call's own
// id, or the call a reply answers). Every frame is at least that long.
constexpr std::size_t kFrameHead = 4 + 1 + 4;
// A release's body: its kind, the object and the number of references.
constexpr std::uint32_t kReleaseBytes = 1 + 4 + 4;
}  // namespace

void Connection::ReadLoop() {
  // This thread wakes for every frame, and so does a caller waiting for its answer: whichever
  // takes the read lock first handles what has arrived, the other finds nothing left. No frame
  // waits for a period, whoever is busy elsewhere. It also writes the answers that the socket did
  // not take at once, and reads no calls while the peer's calls not yet answered are at a bound.
  const DWORD takeLimit = ScaledTimeout(kAnswerTakeLimitMs);
  for (;;) {
    bool reading, ownRoom, flushing, overdue = false, noted = false;
    std::uint32_t calls;
    std::size_t bytes;
    int waitMs = -1;
    {
      std::lock_guard<std::mutex> hold(writeLock_);
      ownRoom = callsInService_ < kMaxCallsInService && bytesInService_ < kMaxBytesInService;
      // A frame counted as it began is read whole.
      reading = frontCounted_ || (ownRoom && AccountAllowsLocked());
      if (!ownRoom && inLine_) {
        // Held at its own bound: the process's room is not kept waiting for it.
        ServiceAccount::Process().Forget(wake_);
        inLine_ = false;
      }
      readerHeld_ = !reading;
      flushing = !writing_ && !out_.empty();
      if (answersWaiting_ > 0) {
        const DWORD waited = GetTickCount() - answersSince_;
        overdue = waited >= takeLimit;
        waitMs = overdue ? 0 : static_cast<int>(takeLimit - waited);
      }
      if (!reading && !heldNoted_) noted = heldNoted_ = true;
      calls = callsInService_;
      bytes = bytesInService_;
    }
    if (noted && ownRoom) {
      ObjLinkLog(4,
                 "process %d has %u calls (%zu bytes) not yet answered, past its share of the %zu bytes all "
                 "connections may hold (%zu held): what it sends waits to be read",
                 peerPid_, calls, bytes, kMaxTotalBytesInService, ServiceAccount::Process().Total());
    } else if (noted) {
      ObjLinkLog(4, "process %d has %u calls (%zu bytes) not yet answered: what it sends waits to be read", peerPid_, calls,
                 bytes);
    }
    if (overdue) {
      // Late here is not the peer's fault: what the socket takes now is written first.
      if (!WriteWhatFits(false)) {
        Close("write failed");
        return;
      }
      std::unique_lock<std::mutex> hold(writeLock_);
      if (answersWaiting_ > 0 && GetTickCount() - answersSince_ >= takeLimit) {
        hold.unlock();
        if (!closed_) ObjLinkLog(8, "process %d did not take its answers within %u ms: cut off", peerPid_, takeLimit);
        Close("answers not taken");
        return;
      }
      continue;
    }
    pollfd pfd[2] = {{reading || flushing ? fd_ : -1, static_cast<short>((reading ? POLLIN : 0) | (flushing ? POLLOUT : 0)), 0},
                     {wake_, POLLIN, 0}};
    if (::poll(pfd, 2, waitMs) < 0) {
      if (errno == EINTR) continue;
      Close("poll failed");
      return;
    }
    if (closed_) return;
    if (pfd[1].revents & POLLIN) {
      std::uint64_t n;
      (void)!::read(wake_, &n, sizeof n);
    }
    if (flushing && pfd[0].revents != 0 && !WriteWhatFits(false)) {
      Close("write failed");
      return;
    }
    std::unique_lock<std::mutex> hold(readLock_);
    if (closed_) return;
    std::string why;
    if (!ReadOne(&why)) {
      hold.unlock();
      Close(why.empty() ? nullptr : why.c_str());
      return;
    }
  }
}

bool Connection::ReadOne(std::string* why) {
  // One frame at a time: its head first, judged before any more of it is taken, then, counted
  // against the bounds, the rest of it.
  if (!HandleBuffered()) return false;
  const std::size_t held = inbuf_.size();
  std::size_t most = kFrameHead - std::min(held, kFrameHead);
  if (frontCounted_) {
    // Read straight into the buffer, as much as has arrived (no chunk on the stack of every
    // reader thread, no room kept for bytes that are not there); the frame takes its whole size
    // at once, not twice it as growing by pieces would leave.
    std::uint32_t len;
    std::memcpy(&len, inbuf_.data(), 4);
    const std::size_t frame = 4 + std::size_t{len};
    if (inbuf_.capacity() < frame) inbuf_.reserve(frame);
    most = std::min(frame - held, kReadChunk);
  } else if (most == 0) {
    return true;  // its head is here, waiting for room
  }
  int arrived = 0;
  if (::ioctl(fd_, FIONREAD, &arrived) != 0 || arrived <= 0) arrived = 1;  // the end, or an error, to be read
  const std::size_t room = std::min(static_cast<std::size_t>(arrived), most);
  inbuf_.resize(held + room);
  const ssize_t got = ::recv(fd_, inbuf_.data() + held, room, MSG_DONTWAIT);
  const int error = errno;
  inbuf_.resize(held + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
  if (got < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) return true;  // taken meanwhile
  if (got <= 0) {
    *why = got == 0 ? "closed by the peer" : std::string("read failed: ") + std::strerror(error);
    if (!inbuf_.empty() && !closed_) ObjLinkLog(8, "truncated frame from process %d", peerPid_);
    return false;
  }
  return HandleBuffered();
}

Connection::Verdict Connection::JudgeFront() {
  const std::size_t have = std::min(inbuf_.size(), kFrameHead);
  if (have < 4) return Verdict::kMore;
  std::uint32_t len;
  std::memcpy(&len, inbuf_.data(), 4);
  if (len < kFrameHead - 4 || len > kMaxFrameBytes) {
    ObjLinkLog(8, "frame of %u bytes from process %d refused", len, peerPid_);
    Close("bad frame length");
    return Verdict::kRefused;
  }
  if (have < 5) return Verdict::kMore;
  const auto kind = static_cast<std::uint8_t>(inbuf_[4]);
  if (kind != kRequest && kind != kReply && kind != kRelease) {
    ObjLinkLog(8, "frame of unknown kind %u (%u bytes) from process %d refused", kind, len, peerPid_);
    Close("unknown frame kind");
    return Verdict::kRefused;
  }
  if (kind == kRelease && len != kReleaseBytes) {
    ObjLinkLog(8, "release frame of %u bytes from process %d refused (a release has %u)", len, peerPid_,
               kReleaseBytes);
    Close("bad release frame");
    return Verdict::kRefused;
  }
  if (kind == kReply) {
    if (have < kFrameHead) return Verdict::kMore;
    std::uint32_t callId;
    std::memcpy(&callId, inbuf_.data() + 5, 4);
    bool expected;
    {
      std::lock_guard<std::mutex> hold(lock_);
      expected = pending_.count(callId) != 0;
    }
    if (!expected) {
      ObjLinkLog(8, "reply %u of %u bytes from process %d refused: no call of this connection waits for it", callId,
                 len, peerPid_);
      Close("unexpected reply");
      return Verdict::kRefused;
    }
  }
  return CountFrameBegun(len, kind == kRequest) ? Verdict::kCounted : Verdict::kWait;
}

bool Connection::CountFrameBegun(std::uint32_t len, bool call) {
  std::lock_guard<std::mutex> hold(writeLock_);
  const std::size_t before = bytesInService_;
  if ((call && callsInService_ >= kMaxCallsInService) || before >= kMaxBytesInService) {
    readerHeld_ = true;
    return false;
  }
  inLine_ = !ServiceAccount::Process().TryAdd(before, len, served_, wake_);
  if (inLine_) {
    waitingBytes_ = len;
    readerHeld_ = true;
    return false;
  }
  waitingBytes_ = 0;
  if (call) ++callsInService_;
  bytesInService_ = before + len;
  frontCounted_ = true;
  return true;
}

bool Connection::HandleBuffered() {
  while (!closed_) {
    if (!frontCounted_) {
      const Verdict verdict = JudgeFront();
      if (verdict == Verdict::kRefused) return false;
      if (verdict != Verdict::kCounted) break;
    }
    std::uint32_t len;
    std::memcpy(&len, inbuf_.data(), 4);
    if (inbuf_.size() - 4 < len) break;  // the rest is still on its way
    const bool call = inbuf_[4] == static_cast<char>(kRequest);
    frontCounted_ = false;
    if (!HandleFrame(inbuf_.data() + 4, len)) {
      ObjLinkLog(8, "malformed frame from process %d", peerPid_);
      Close("malformed frame");
      return false;
    }
    // A call stays counted until its answer is written; any other frame is done with.
    if (!call) EndService(len, false);
    inbuf_.erase(0, 4 + std::size_t{len});
  }
  // A large frame's room goes with it, not kept while the connection waits or for its life (but
  // kept for a large frame begun).
  std::uint32_t begun = 0;
  if (inbuf_.size() >= 4) std::memcpy(&begun, inbuf_.data(), 4);
  if (inbuf_.capacity() > kKeptReadRoom && inbuf_.size() <= kKeptReadRoom / 2 && begun <= kKeptReadRoom)
    inbuf_.shrink_to_fit();
  return !closed_;
}

bool Connection::HandleFrame(const char* p, std::size_t n) {
  Reader r(p, n);
  std::uint8_t kind;
  if (!r.U8(&kind)) return false;
  switch (kind) {
    case kRequest:
      return HandleRequest(r, n);
    case kReply:
      return HandleReply(r);
    case kRelease:
      return HandleRelease(r);
    default:
      return false;
  }
}

}  // namespace remote
}  // namespace win
