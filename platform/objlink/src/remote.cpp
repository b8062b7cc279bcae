// Across processes: sockets and processes, class registration and activation, the running object
// table; the connections themselves are in connection.cpp and frame_reading.cpp.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "remote.h"
#include "platform/call_screen.h"
#include "platform/module_path.h"
#include "platform/read_file.h"
#include "platform/runtime_folder.h"

extern char** environ;

namespace win {

namespace remote {

thread_local DWORD t_callLimitMs = INFINITE;
// Why this thread's last activation failed; empty after one that succeeded.
thread_local std::string t_activationProblem;

// Records why an activation fails, for its caller (ActivationProblem) and the log.
void NoteActivationProblem(const char* format, ...) __attribute__((format(printf, 1, 2)));
void NoteActivationProblem(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  t_activationProblem = text;
  ObjLinkLog(8, "%s", text);
}

bool PeerIsSameUser(int fd, int* pid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  if (pid) *pid = cred.pid;
  return cred.uid == ::geteuid();
}

State& S() {
  static State* s = new State;
  return *s;
}

void ReleaseOnHome(ComPtr<IUnknown> object, DWORD home) {
  if (!object) return;
  if (home == 0 || home == GetCurrentThreadId()) return;  // released here, on return
  auto* shared = new ComPtr<IUnknown>(std::move(object));
  if (!PostToApartment(home, [shared] { delete shared; })) delete shared;
}

void DropExportRefs(std::uint32_t id, std::uint32_t n) {
  ComPtr<IUnknown> gone;
  DWORD home = 0;
  {
    std::lock_guard<std::mutex> hold(S().lock);
    auto it = S().exports.find(id);
    if (it == S().exports.end()) return;
    it->second.refs = it->second.refs > n ? it->second.refs - n : 0;
    if (it->second.refs != 0) return;
    gone = std::move(it->second.object);
    home = it->second.home;
    S().byIdentity.erase(it->second.identity);
    S().exports.erase(it);
  }
  ReleaseOnHome(std::move(gone), home);
}

// ---------------------------------------------------------------------------------------------
// Sockets and processes
// ---------------------------------------------------------------------------------------------
// The address of a socket file. A path too long for sun_path is reached through a descriptor of
// its folder (/proc/self/fd/<fd>/<name>), so that a socket fits in any folder a user can have.
class SocketAddress {
 public:
  explicit SocketAddress(const std::string& path) {
    std::memset(&addr_, 0, sizeof addr_);
    addr_.sun_family = AF_UNIX;
    std::string name = path;
    if (name.size() >= sizeof addr_.sun_path) {
      const std::size_t slash = path.find_last_of('/');
      if (slash == std::string::npos) return;
      folder_ = ::open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (folder_ < 0) return;
      name = "/proc/self/fd/" + std::to_string(folder_) + path.substr(slash);
      if (name.size() >= sizeof addr_.sun_path) return;
    }
    std::memcpy(addr_.sun_path, name.c_str(), name.size() + 1);
    ok_ = true;
  }
  ~SocketAddress() {
    if (folder_ >= 0) ::close(folder_);
  }
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;
  bool ok() const { return ok_; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return sizeof addr_; }

 private:
  sockaddr_un addr_;
  int folder_ = -1;
  bool ok_ = false;
};

// A connected, checked socket, or -1 (errno set). A server that takes no connections (stopped)
// and has its queue of them full holds the connect up: for at most limitMs, then ETIMEDOUT.
int ConnectTo(const std::string& path, DWORD limitMs = INFINITE) {
  SocketAddress addr(path);
  if (!addr.ok()) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval wait{};
  if (limitMs != INFINITE) {
    wait.tv_sec = static_cast<time_t>(limitMs / 1000);
    wait.tv_usec = static_cast<suseconds_t>(limitMs % 1000 * 1000 + (limitMs == 0 ? 1 : 0));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  }
  if (::connect(fd, addr.get(), addr.size()) != 0) {
    const int e = errno == EAGAIN && limitMs != INFINITE ? ETIMEDOUT : errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  if (limitMs != INFINITE) {
    wait = timeval{};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  }
  if (!PeerIsSameUser(fd, nullptr)) {
    ObjLinkLog(8, "server of %s runs as another user: refused", path.c_str());
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

std::shared_ptr<Connection> Adopt(int fd, std::shared_ptr<Root> root, int peerPid, bool served) {
  int pid = peerPid;
  if (pid <= 0) PeerIsSameUser(fd, &pid);
  auto conn = std::make_shared<Connection>(fd, pid, std::move(root), served);
  conn->Start();
  return conn;
}

ServedRoom TakeServedRoom(int pid) {
  std::lock_guard<std::mutex> hold(S().servedLock);
  if (S().served >= kMaxServedConnections) return ServedRoom::kAllTaken;
  std::size_t& mine = S().servedBy[pid];
  if (mine >= kMaxServedPerProcess) return ServedRoom::kProcessAtShare;
  ++mine;
  ++S().served;
  return ServedRoom::kTaken;
}

void GiveServedRoom(int pid) {
  std::lock_guard<std::mutex> hold(S().servedLock);
  --S().served;
  const auto it = S().servedBy.find(pid);
  if (it != S().servedBy.end() && --it->second == 0) S().servedBy.erase(it);
}

namespace {
// The parent of a process, or -1.
int ParentOf(int pid) {
  char stat[512];
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t n = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (n <= 0) return -1;
  stat[n] = '\0';
  // "pid (name) S ppid ...": the name may hold anything, the state follows its last ')'.
  const char* close = std::strrchr(stat, ')');
  int ppid = -1;
  if (close == nullptr || std::sscanf(close + 1, " %*c %d", &ppid) != 1) return -1;
  return ppid;
}
}  // namespace

bool IsKin(int pid) { return pid > 0 && (pid == ::getppid() || ParentOf(pid) == ::getpid()); }

// Asks the root of a new connection for its object.
HRESULT RootCall(const std::shared_ptr<Connection>& conn, std::uint32_t method, REFIID iid, void** out) {
  Args in, res;
  HRESULT hr = conn->Call(0, iid, method, in, res);
  if (FAILED(hr)) {
    conn->Close(nullptr);
    return hr;
  }
  if (res.size() != 1 || !res[0].punkVal) {
    conn->Close(nullptr);
    return E_NOINTERFACE;
  }
  return res[0].punkVal->QueryInterface(iid, out);
}

// A descriptor kept in reserve for a server that has none left: with it the connection waiting
// is taken and closed at once, so that its peer hears it refused rather than waiting for ever.
class ReserveDescriptor {
 public:
  // Takes and closes the connection waiting at fd; false when there was no reserve to do it with.
  bool Refuse(int fd) {
    std::lock_guard<std::mutex> hold(lock_);
    if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    ::close(fd_);
    fd_ = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd_ >= 0) {
      // Shut, its peer hears the refusal; kept, it is the next reserve, its slot never free for
      // another thread to take in between.
      ::shutdown(fd_, SHUT_RDWR);
    } else {
      fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    return true;
  }
  void Take() {
    std::lock_guard<std::mutex> hold(lock_);
    if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }

 private:
  std::mutex lock_;
  int fd_ = -1;
};
ReserveDescriptor& Reserve() {
  static auto* reserve = new ReserveDescriptor;  // for the life of the process
  return *reserve;
}

// A listening socket with its accept thread.
class Listener {
 public:
  Listener(int fd, std::string path, std::shared_ptr<Root> root)
      : fd_(fd), path_(std::move(path)), root_(std::move(root)) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    Reserve().Take();
    thread_ = std::thread([this] { Loop(); });
  }
  ~Listener() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    char c = 0;
    (void)!::write(stop_[1], &c, 1);
    thread_.join();
    if (stop_[0] >= 0) ::close(stop_[0]);
    if (stop_[1] >= 0) ::close(stop_[1]);
    ::unlink(path_.c_str());
    ::close(fd_);
  }
  const std::shared_ptr<Root>& root() const { return root_; }

 private:
  void Loop() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // Without its pipe (no descriptor was left for it) the loop looks for its stop now and then.
      if (::poll(fds, 2, stop_[0] < 0 ? 100 : -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents || stopping_) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0 && (errno == EMFILE || errno == ENFILE)) {
        const int error = errno;
        if (Reserve().Refuse(fd_)) {
          ObjLinkLog(8, "a connection to %s refused: %s", path_.c_str(), std::strerror(error));
        } else {
          // Not even the reserve: the connection waits until a descriptor is free.
          pollfd stop{stop_[0], POLLIN, 0};
          ::poll(&stop, 1, 100);
        }
        continue;
      }
      if (c < 0) continue;
      int pid = 0;
      if (!PeerIsSameUser(c, &pid)) {
        ObjLinkLog(8, "connection from process %d of another user refused", pid);
        ::close(c);
        continue;
      }
      // Each connection costs its threads and buffers whatever it sends: beyond so many of other
      // programs, or so many of one process, one more is refused at once, never the program that
      // started this one nor one that it started (the session's own chain).
      const bool kin = IsKin(pid);
      const ServedRoom room = kin ? ServedRoom::kTaken : TakeServedRoom(pid);
      if (room == ServedRoom::kAllTaken) {
        ObjLinkLog(8, "connection from process %d refused: this process serves %zu connections of other programs, the most it takes",
                   pid, kMaxServedConnections);
        ::close(c);
        continue;
      }
      if (room == ServedRoom::kProcessAtShare) {
        ObjLinkLog(8, "connection from process %d refused: it has %zu connections here, the most one process may hold",
                   pid, kMaxServedPerProcess);
        ::close(c);
        continue;
      }
      Adopt(c, root_, pid, !kin);
    }
  }
  int fd_;
  std::string path_;
  std::shared_ptr<Root> root_;
  int stop_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Binds path, removing a stale socket; -1 when a live server already answers there.
int ListenAt(const std::string& path) {
  int probe = ConnectTo(path);
  if (probe >= 0) {
    ::close(probe);
    return -1;
  }
  // The socket listens under a private name first and is then renamed into place: a client that
  // connected between bind and listen would see a refused entry and remove it as stale.
  const std::string temporary = path + ".t" + std::to_string(::getpid());
  SocketAddress tempAddr(temporary);
  if (!tempAddr.ok()) {
    ObjLinkLog(8, "cannot make a socket address for %s", temporary.c_str());
    return -1;
  }
  ::unlink(temporary.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, tempAddr.get(), tempAddr.size()) != 0 ||
      ::chmod(temporary.c_str(), 0600) != 0 || ::listen(fd, 64) != 0 ||
      ::rename(temporary.c_str(), path.c_str()) != 0) {
    ObjLinkLog(8, "cannot listen at %s: %s", path.c_str(), std::strerror(errno));
    ::unlink(temporary.c_str());
    ::close(fd);
    return -1;
  }
  return fd;
}

// The exit statuses of the servers this process started that have ended, the latest few.
struct ServerEnds {
  std::mutex lock;
  std::deque<std::pair<pid_t, int>> ended;
};
ServerEnds& Ends() {
  static auto* ends = new ServerEnds;  // reapers may still run as the process ends
  return *ends;
}

// True once a server started here has ended (and been reaped), its status in *status.
bool ServerEnded(pid_t pid, int* status) {
  std::lock_guard<std::mutex> hold(Ends().lock);
  for (const auto& [p, s] : Ends().ended) {
    if (p != pid) continue;
    if (status) *status = s;
    return true;
  }
  return false;
}

// The status of a server reaped by someone else (SIGCHLD ignored, say).
constexpr int kEndNotKnown = -1;

std::string EndText(int status) {
  if (status == kEndNotKnown) return "its status not known";
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

pid_t Spawn(const std::string& exe, int channelFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "OBJLINK_CHANNEL_FD=", 19) != 0) env.emplace_back(*e);
  }
  constexpr int kChildFd = 3;
  if (channelFd >= 0) {
    if (channelFd == kChildFd) {
      posix_spawn_file_actions_adddup2(&actions, channelFd, 100);
      posix_spawn_file_actions_adddup2(&actions, 100, kChildFd);
      posix_spawn_file_actions_addclose(&actions, 100);
    } else {
      posix_spawn_file_actions_adddup2(&actions, channelFd, kChildFd);
    }
    env.emplace_back("OBJLINK_CHANNEL_FD=3");
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = exe, arg1 = "/Embedding";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    NoteActivationProblem("cannot start %s: %s", exe.c_str(), std::strerror(rc));
    return -1;
  }
  // Reaped when it ends, so that no zombie stays; its status kept for whoever waits for it.
  std::thread([pid] {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) status = kEndNotKnown;
    std::lock_guard<std::mutex> hold(Ends().lock);
    Ends().ended.emplace_back(pid, status);
    if (Ends().ended.size() > 64) Ends().ended.pop_front();
  }).detach();
  return pid;
}

std::string ClassSocket(REFCLSID clsid) { return RuntimeFolder() + "/cls-" + GuidToString(clsid); }
std::string ActiveSocket(REFCLSID clsid) { return RuntimeFolder() + "/rot-" + GuidToString(clsid); }

// ---------------------------------------------------------------------------------------------
// Registrations
// ---------------------------------------------------------------------------------------------
struct State::Registration {
  CLSID clsid{};
  bool classObject = false;  // else an active object
  std::shared_ptr<Root> root;
  std::unique_ptr<Listener> listener;
};

DWORD AddRegistration(std::shared_ptr<State::Registration> reg) {
  std::lock_guard<std::mutex> hold(S().regLock);
  DWORD cookie = S().nextCookie++;
  S().registrations[cookie] = std::move(reg);
  return cookie;
}

std::shared_ptr<State::Registration> LocalClass(REFCLSID clsid) {
  std::lock_guard<std::mutex> hold(S().regLock);
  for (auto& [cookie, reg] : S().registrations) {
    if (reg->classObject && reg->clsid == clsid) return reg;
  }
  return nullptr;
}

HRESULT RevokeRegistration(DWORD cookie, bool classObject) {
  std::shared_ptr<State::Registration> reg;
  {
    std::lock_guard<std::mutex> hold(S().regLock);
    auto it = S().registrations.find(cookie);
    if (it == S().registrations.end() || it->second->classObject != classObject) return E_INVALIDARG;
    reg = it->second;
    S().registrations.erase(it);
  }
  if (reg->listener) reg->listener->Stop();
  ComPtr<IUnknown> gone;
  {
    std::lock_guard<std::mutex> hold(reg->root->lock);
    reg->root->revoked = true;
    reg->root->weak = nullptr;
    gone = std::move(reg->root->strong);
  }
  return S_OK;
}
}  // namespace remote

using namespace remote;

// ---------------------------------------------------------------------------------------------
// Runtime folder and class table
// ---------------------------------------------------------------------------------------------
namespace {
std::string RuntimeFolderPath() {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) return std::string(x) + "/copier";
  return "/tmp/copier-" + std::to_string(::geteuid());
}

// Makes the folder when it is missing; "" when it serves, else what is wrong with it.
std::string RuntimeFolderProblem(const std::string& base) {
  if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)
    return "cannot make the runtime folder " + base + ": " + std::strerror(errno);
  struct stat st{};
  if (::lstat(base.c_str(), &st) != 0) return "cannot use the runtime folder " + base + ": " + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return "the runtime folder " + base + " is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "the runtime folder " + base + " is not a folder";
  if (st.st_uid != ::geteuid())
    return "the runtime folder " + base + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & 0077) != 0) ::chmod(base.c_str(), 0700);
  return {};
}
}  // namespace

std::string RuntimeFolder() {
  const std::string base = RuntimeFolderPath();
  if (const std::string problem = RuntimeFolderProblem(base); !problem.empty()) {
    ObjLinkLog(8, "%s: refused", problem.c_str());
    return "/nonexistent-objlink-folder";
  }
  return base;
}

bool RuntimeFolderUsable(std::string* problem) {
  std::string why = RuntimeFolderProblem(RuntimeFolderPath());
  if (problem) *problem = why;
  return why.empty();
}

namespace {
std::string ClassTablePath() {
  if (const char* p = std::getenv("OBJLINK_CLASS_TABLE"); p && *p) return p;
  return ModuleDirectory() + "/classes.tab";
}

// What of the class table could be used, for a look-up that found nothing in it.
struct TableRead {
  std::string path;
  std::string unreadable;  // why it could not be read, else empty
  int badLines = 0;
};

std::string NotInTable(const TableRead& table, const std::string& what) {
  if (!table.unreadable.empty()) return "the class table " + table.path + " cannot be read (" + table.unreadable + ")";
  std::string text = "the class table " + table.path + " has no line for " + what;
  if (table.badLines > 0) text += " (" + std::to_string(table.badLines) + " of its lines could not be read)";
  return text;
}

bool LoadClassTable(std::vector<ClassEntry>* out, TableRead* read = nullptr) {
  const std::string path = ClassTablePath();
  TableRead ignored;
  TableRead& r = read ? *read : ignored;
  r.path = path;
  std::string text;
  if (!ReadWholeFile(path, text)) {
    r.unreadable = std::strerror(errno);
    if (errno != ENOENT) ObjLinkLog(8, "class table %s: cannot read: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  std::istringstream in(text);
  const std::string dir = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string progId, clsid, exe, use;
    ClassEntry e;
    if (!(fields >> progId >> clsid >> exe >> use) || !GuidFromString(clsid, &e.clsid) ||
        (use != "single" && use != "multiple")) {
      ++r.badLines;
      ObjLinkLog(8, "class table %s: bad line \"%s\"", path.c_str(), line.c_str());
      continue;
    }
    e.progId = progId;
    e.executable = exe == "-" ? "" : (exe[0] == '/' ? exe : dir + "/" + exe);
    e.singleUse = use == "single";
    out->push_back(std::move(e));
  }
  return true;
}
}  // namespace

namespace {
bool FindClass(const std::function<bool(const ClassEntry&)>& match, ClassEntry* out, TableRead* read = nullptr) {
  std::vector<ClassEntry> all;
  LoadClassTable(&all, read);
  for (auto& e : all) {
    if (match(e)) {
      *out = e;
      return true;
    }
  }
  return false;
}
}  // namespace

bool FindClassByProgId(const std::string& progId, ClassEntry* out) {
  return FindClass([&](const ClassEntry& e) { return e.progId == progId; }, out);
}

bool FindClassById(REFCLSID clsid, ClassEntry* out) {
  return FindClass([&](const ClassEntry& e) { return e.clsid == clsid; }, out);
}

std::string ActivationProblem() { return t_activationProblem; }

HRESULT CLSIDFromProgID(const char* progId, CLSID* out) {
  if (!progId || !out) return E_POINTER;
  t_activationProblem.clear();
  ClassEntry e;
  TableRead read;
  if (!FindClass([&](const ClassEntry& c) { return c.progId == progId; }, &e, &read)) {
    NoteActivationProblem("%s", NotInTable(read, progId).c_str());
    return CO_E_CLASSSTRING;
  }
  *out = e.clsid;
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Class objects and activation
// ---------------------------------------------------------------------------------------------
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD context, DWORD flags, DWORD* cookie) {
  if (!factory || !cookie) return E_POINTER;
  *cookie = 0;
  CoInitialize();
  auto reg = std::make_shared<State::Registration>();
  reg->clsid = clsid;
  reg->classObject = true;
  reg->root = std::make_shared<Root>();
  reg->root->kind = Root::Kind::Factory;
  reg->root->strong = ComPtr<IUnknown>(factory);
  reg->root->home = GetCurrentThreadId();
  reg->root->singleUse = flags == REGCLS_SINGLEUSE;
  if (context & CLSCTX_LOCAL_SERVER) {
    const char* channel = std::getenv("OBJLINK_CHANNEL_FD");
    if (reg->root->singleUse && channel != nullptr) {
      // Started for one creation: serve the channel the creator handed over.
      const int fd = std::atoi(channel);
      ::unsetenv("OBJLINK_CHANNEL_FD");
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      reg->root->creationChannel = true;
      Adopt(fd, reg->root);
    } else {
      const std::string path = ClassSocket(clsid);
      const int fd = ListenAt(path);
      if (fd < 0) {
        ObjLinkLog(8, "cannot serve class %s at %s", GuidToString(clsid).c_str(), path.c_str());
        return CO_E_SERVER_EXEC_FAILURE;
      }
      reg->listener = std::make_unique<Listener>(fd, path, reg->root);
    }
  }
  *cookie = AddRegistration(std::move(reg));
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) { return RevokeRegistration(cookie, true); }

namespace {
// A connect that failed for want of a server (none listens, or a stale entry), not for a fault
// of this process (no descriptor left, say) that starting one would not mend.
bool NoServerThere() { return errno == ENOENT || errno == ECONNREFUSED; }

// Connects to a multiple-use class's server, starting it when none runs.
int ConnectOrStart(const ClassEntry& e) {
  const std::string path = ClassSocket(e.clsid);
  const std::string cls = e.progId + " " + GuidToString(e.clsid);
  int fd = ConnectTo(path);
  if (fd >= 0) return fd;
  const auto cannotConnect = [&] {
    NoteActivationProblem("cannot connect to the server of %s at %s: %s", cls.c_str(), path.c_str(),
                          std::strerror(errno));
    return -1;
  };
  if (!NoServerThere()) return cannotConnect();
  if (e.executable.empty()) {
    NoteActivationProblem("no server of %s runs and the class table names no program for it", cls.c_str());
    return -1;
  }
  const std::string lockPath = path + ".lock";
  const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) {
    NoteActivationProblem("cannot start the server of %s: its lock %s cannot be opened: %s", cls.c_str(),
                          lockPath.c_str(), std::strerror(errno));
    return -1;
  }
  while (::flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
  }
  fd = ConnectTo(path);  // another client may have started it meanwhile
  if (fd < 0 && !NoServerThere()) {
    cannotConnect();
  } else if (fd < 0) {
    const pid_t pid = Spawn(e.executable, -1);
    if (pid > 0)
      ObjLinkLog(4, "started %s as process %d for its class", e.executable.c_str(), static_cast<int>(pid));
    const DWORD start = GetTickCount();
    const DWORD limit = ScaledTimeout(kServerStartTimeoutMs);
    int status = 0;
    bool ended = false;
    while (pid > 0 && fd < 0 && GetTickCount() - start < limit) {
      Sleep(10);
      fd = ConnectTo(path);
      if (fd >= 0) break;
      if (!NoServerThere()) {
        cannotConnect();
        break;
      }
      if ((ended = ServerEnded(pid, &status))) {
        NoteActivationProblem("%s (process %d) ended (%s) before it offered its class %s", e.executable.c_str(),
                              static_cast<int>(pid), EndText(status).c_str(), cls.c_str());
        break;
      }
    }
    if (pid > 0 && fd < 0 && !ended && t_activationProblem.empty())
      NoteActivationProblem("%s (process %d) did not offer its class %s within %u ms", e.executable.c_str(),
                            static_cast<int>(pid), cls.c_str(), static_cast<unsigned>(limit));
  }
  ::flock(lockFd, LOCK_UN);
  ::close(lockFd);
  return fd;
}
}  // namespace

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  CoInitialize();
  if (auto reg = LocalClass(clsid)) {
    ComPtr<IUnknown> factory;
    DWORD home;
    {
      std::lock_guard<std::mutex> hold(reg->root->lock);
      factory = reg->root->strong;
      home = reg->root->home;
    }
    ComPtr<IClassFactory> cf;
    HRESULT hr = factory.As(IID_IClassFactory, &cf);
    if (FAILED(hr)) return hr;
    ComPtr<IUnknown> object;
    hr = RunInApartment(home, [&] {
      HRESULT h = cf->CreateInstance(nullptr, iid, object.OutVoid());
      if (SUCCEEDED(h)) object = WrapForApartment(object, home);
      return h;
    });
    if (FAILED(hr)) return hr;
    if (ProxyCore* core = AsProxyCore(object.get())) core->MarkKnown(iid);
    return object->QueryInterface(iid, out);
  }
  if (!(context & CLSCTX_LOCAL_SERVER)) return REGDB_E_CLASSNOTREG;
  t_activationProblem.clear();
  ClassEntry e;
  TableRead read;
  if (!FindClass([&](const ClassEntry& c) { return c.clsid == clsid; }, &e, &read)) {
    NoteActivationProblem("%s", NotInTable(read, "class " + GuidToString(clsid)).c_str());
    return REGDB_E_CLASSNOTREG;
  }
  const auto noObject = [&](HRESULT hr, int pid) {
    if (SUCCEEDED(hr) || !t_activationProblem.empty()) return hr;
    NoteActivationProblem("the server of %s %s (process %d) made no object: 0x%08x", e.progId.c_str(),
                          GuidToString(clsid).c_str(), pid, static_cast<unsigned>(hr));
    return hr;
  };
  if (e.singleUse) {
    if (e.executable.empty()) {
      NoteActivationProblem("the class table names no program for %s", e.progId.c_str());
      return CO_E_SERVER_EXEC_FAILURE;
    }
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      NoteActivationProblem("cannot make a channel to start %s: %s", e.executable.c_str(), std::strerror(errno));
      return E_OUTOFMEMORY;
    }
    const pid_t pid = Spawn(e.executable, sv[1]);
    ::close(sv[1]);
    if (pid < 0) {
      ::close(sv[0]);
      return CO_E_SERVER_EXEC_FAILURE;
    }
    return noObject(RootCall(Adopt(sv[0], nullptr, pid), kRootCreateInstance, iid, out), pid);
  }
  // A server that was ending when it was reached drops the request unanswered: reach it anew
  // (by then it has withdrawn its class, so another one is started).
  HRESULT hr = RPC_E_DISCONNECTED;
  int pid = 0;
  for (int attempt = 0; attempt < kActivationAttempts && hr == RPC_E_DISCONNECTED; ++attempt) {
    const int fd = ConnectOrStart(e);
    if (fd < 0) return CO_E_SERVER_EXEC_FAILURE;
    PeerIsSameUser(fd, &pid);
    hr = RootCall(Adopt(fd, nullptr, pid), kRootCreateInstance, iid, out);
  }
  return noObject(hr, pid);
}

// ---------------------------------------------------------------------------------------------
// Running objects
// ---------------------------------------------------------------------------------------------
HRESULT RegisterActiveObject(IUnknown* object, REFCLSID clsid, DWORD flags, DWORD* cookie) {
  if (!object || !cookie) return E_POINTER;
  *cookie = 0;
  CoInitialize();
  const std::string path = ActiveSocket(clsid);
  const int fd = ListenAt(path);
  if (fd < 0) return E_FAIL;
  auto reg = std::make_shared<State::Registration>();
  reg->clsid = clsid;
  reg->root = std::make_shared<Root>();
  reg->root->kind = Root::Kind::Active;
  reg->root->home = GetCurrentThreadId();
  if (flags & ACTIVEOBJECT_WEAK) {
    reg->root->weak = object;
  } else {
    reg->root->strong = ComPtr<IUnknown>(object);
  }
  reg->listener = std::make_unique<Listener>(fd, path, reg->root);
  *cookie = AddRegistration(std::move(reg));
  return S_OK;
}

HRESULT RevokeActiveObject(DWORD cookie, void*) { return RevokeRegistration(cookie, false); }

HRESULT GetActiveObject(REFCLSID clsid, void*, IUnknown** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CoInitialize();
  const std::string path = ActiveSocket(clsid);
  const DWORD limit = t_callLimitMs;
  const int fd = ConnectTo(path, limit);
  if (fd < 0) {
    if (errno == ECONNREFUSED) ::unlink(path.c_str());  // stale entry
    if (errno != ETIMEDOUT) return MK_E_UNAVAILABLE;
    // Its server does not take connections: as a call it does not answer.
    ObjLinkLog(8, "the server of %s took no connection within %u ms", path.c_str(), static_cast<unsigned>(limit));
    return RPC_E_DISCONNECTED;
  }
  return RootCall(Adopt(fd, nullptr), kRootGetActive, IID_IUnknown, reinterpret_cast<void**>(out));
}

namespace {
// The table's class id, or one made from the ProgID's bytes for a class not in the table.
CLSID KeyOfProgId(const char* progId) {
  CLSID clsid;
  if (ClassEntry e; FindClassByProgId(progId, &e)) return e.clsid;
  std::uint8_t h[16] = {};
  std::uint64_t a = 1469598103934665603ull, b = 1099511628211ull;
  for (const char* p = progId; *p; ++p) {
    a = (a ^ static_cast<std::uint8_t>(*p)) * 1099511628211ull;
    b = (b ^ static_cast<std::uint8_t>(*p)) * 1469598103934665603ull + 7;
  }
  std::memcpy(h, &a, 8);
  std::memcpy(h + 8, &b, 8);
  std::memcpy(&clsid, h, 16);
  return clsid;
}
}  // namespace

HRESULT GetActiveObject(const char* progId, IUnknown** out) {
  if (!progId) return E_POINTER;
  return GetActiveObject(KeyOfProgId(progId), nullptr, out);
}

HRESULT RegisterActiveObject(IUnknown* object, const char* progId, DWORD flags, DWORD* cookie) {
  if (!progId) return E_POINTER;
  return RegisterActiveObject(object, KeyOfProgId(progId), flags, cookie);
}

CallTimeLimit::CallTimeLimit(DWORD ms) : previous_(t_callLimitMs) { t_callLimitMs = ms; }
CallTimeLimit::~CallTimeLimit() { t_callLimitMs = previous_; }
DWORD CallTimeLimit::Current() { return t_callLimitMs; }

}  // namespace win
