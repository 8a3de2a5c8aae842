/*
 * Lets the simulator and its clients meet on a Unix stream socket whose path is derived from a
 * private directory. Both ends run check_private_dir() before they touch the socket, so each
 * refuses a directory that another user owns or can enter. Problems travel back as text, empty
 * meaning none. ControlListener::open() records the paths and the descriptor as it goes, and the
 * destructor uses them to undo what was set up.
 */
#include "control_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sprelay {

namespace {

std::string describe_errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool fill_address(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  // The terminating zero must fit too: with the 108 bytes Linux gives sun_path, a path of 107
  // characters passes and one of 108 does not.
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

int stream_socket() { return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// True when something accepts connections at `path`.
bool someone_listens(const sockaddr_un& address) {
  int fd = stream_socket();
  if (fd < 0) return false;
  // A socket file whose process is gone refuses the connection, which is how open() tells a stale
  // one from one in use.
  bool answered = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return answered;
}

}  // namespace

// The run's own directory when the private-namespace script named one (each
// run there has its own segment, so its own simulator), else one per user.
std::string default_control_dir() {
  const char* run_dir = std::getenv("SPRELAY_SIM_CONTROL");
  if (run_dir != nullptr && *run_dir != '\0') return run_dir;
  return "/tmp/splink-sim-" + std::to_string(getuid());
}

std::string control_socket_path(const std::string& dir) { return dir + "/control.sock"; }

std::string check_private_dir(const std::string& dir) {
  struct stat info {};
  // lstat() looks at a symbolic link itself, so a link fails the directory test below even when
  // its target is a proper directory.
  if (lstat(dir.c_str(), &info) != 0) return describe_errno(dir);
  if (!S_ISDIR(info.st_mode)) return dir + ": not a directory";
  if (info.st_uid != geteuid()) return dir + ": owned by another user";
  if ((info.st_mode & 077) != 0) return dir + ": reachable by group or others (needs mode 0700)";
  return {};
}

std::string prepare_private_dir(const std::string& dir, bool* created) {
  *created = false;
  if (mkdir(dir.c_str(), 0700) == 0) {
    *created = true;
  } else if (errno != EEXIST) {
    return describe_errno("mkdir " + dir);
  }
  return check_private_dir(dir);
}

ControlListener::~ControlListener() {
  // fd_ stays -1 until open() has ruled out another listener, so a refused open() leaves that
  // simulator's socket file in place. The file goes before the directory because rmdir() removes
  // only an empty one.
  if (fd_ < 0) return;
  close(fd_);
  unlink(path_.c_str());
  if (created_dir_) rmdir(dir_.c_str());
}

std::string ControlListener::open(const std::string& dir) {
  if (std::string problem = prepare_private_dir(dir, &created_dir_); !problem.empty()) {
    return problem;
  }
  dir_ = dir;
  path_ = control_socket_path(dir);
  sockaddr_un address;
  if (!fill_address(path_, address)) return path_ + ": path too long for a socket";
  if (someone_listens(address)) return path_ + ": another simulator is listening there";
  // bind() fails on a path that exists, even when nothing listens there any more.
  unlink(path_.c_str());
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return describe_errno("socket");
  // The directory already keeps others out; the mode is a second fence.
  mode_t old_mask = umask(0177);
  int bound = bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  // The mask belongs to the whole process, so it is put back before any return.
  umask(old_mask);
  if (bound != 0) return describe_errno("bind " + path_);
  if (chmod(path_.c_str(), 0600) != 0) return describe_errno("chmod " + path_);
  if (listen(fd_, 16) != 0) return describe_errno("listen");
  return {};
}

int ControlListener::accept_connection() const {
  return accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

int connect_control(const std::string& dir, std::string& error) {
  if (error = check_private_dir(dir); !error.empty()) return -1;
  sockaddr_un address;
  std::string path = control_socket_path(dir);
  if (!fill_address(path, address)) {
    error = path + ": path too long for a socket";
    return -1;
  }
  int fd = stream_socket();
  if (fd < 0) {
    error = describe_errno("socket");
    return -1;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // The text is built before close(), which may change errno.
    error = describe_errno("connect " + path);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace sprelay
