// One program at a time on a machine folder.
//
// A machine folder holds the boards' non-volatile state; two programs booting it at once would
// each write their own copy of the flash and the EEPROMs back. Every program that boots a
// folder (k718-main, k718-record, k718-fwu-gui) holds its lock for as long as it runs. The lock
// is an advisory lock of the host on a file in the folder, so it goes with the process that
// holds it, however that process ends.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace machine {

class FolderLock {
 public:
  // Takes the lock of `folder` (made when missing) for `program`; null with the reason in *why
  // when another program holds it ("machine folder out/machine is in use by k718-main, process
  // 1234") or the folder cannot be made.
  static std::unique_ptr<FolderLock> take(const std::filesystem::path& folder,
                                          const std::string& program, std::string* why);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // The file that carries the lock and, while it is held, the holder's name and process id.
  static std::filesystem::path lock_file(const std::filesystem::path& folder);

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace machine
