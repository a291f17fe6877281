/*
 * Guards a machine folder with an exclusive flock on a file named "lock" inside it. A successful
 * take returns an object that owns the locked descriptor, and the file then carries the holder's
 * name. A caller that cannot get the lock reads that name for its message and gets null, with the
 * reason in why. The destructor empties the file before it closes the descriptor.
 */
#include "machine/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace machine {

std::filesystem::path FolderLock::lock_file(const std::filesystem::path& folder) {
  return folder / "lock";
}

std::unique_ptr<FolderLock> FolderLock::take(const std::filesystem::path& folder,
                                             const std::string& program, std::string* why) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    *why = "machine folder " + folder.string() + " cannot be made: " + ec.message();
    return nullptr;
  }
  const std::filesystem::path file = lock_file(folder);
  // No O_TRUNC here: the file may carry the name of the present holder. O_CLOEXEC keeps a program
  // executed from this process from inheriting the lock.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *why = "machine folder " + folder.string() + ": " + file.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, because pread and close may change errno.
    const int error = errno;
    char holder[256] = {};
    const ssize_t n = ::pread(fd, holder, sizeof holder - 1, 0);
    ::close(fd);
    std::string who = n > 0 ? std::string(holder, static_cast<std::size_t>(n)) : std::string();
    while (!who.empty() && (who.back() == '\n' || who.back() == '\r')) who.pop_back();
    if (error == EWOULDBLOCK) {
      *why = "machine folder " + folder.string() + " is in use by " +
             (who.empty() ? std::string("another program") : who) +
             "; only one program at a time may use a machine folder";
    } else {
      *why = "machine folder " + folder.string() + ": cannot lock " + file.string() + ": " +
             std::strerror(error);
    }
    return nullptr;
  }
  // The holder's name, for the message another program gets.
  const std::string holder = program + ", process " + std::to_string(::getpid()) + "\n";
  // Written only once the lock is won.
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, holder.data(), holder.size(), 0) != static_cast<ssize_t>(holder.size())) {
    // The lock holds all the same; only the message of a second program is poorer.
  }
  return std::unique_ptr<FolderLock>(new FolderLock(fd));
}

FolderLock::~FolderLock() {
  // Emptied first, so that a stale name is never reported after the holder has gone.
  if (::ftruncate(fd_, 0) != 0) {
  }
  ::close(fd_);
}

}  // namespace machine
