// Program images: applications as shared modules, loaded afresh for each process, so that every
// run of a program starts from zeroed globals, as a new process on Windows does.
//
// The entry is WinMain with C linkage (declared so in <windows.h>), found by name.
#include <dlfcn.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "sim/desktop.h"
#include "sim/win32.h"

namespace sim::win32 {

namespace {

using WinMainRoutine = int(WINAPI*)(HINSTANCE, HINSTANCE, LPSTR, int);

// A second live instance of an image would share the first one's globals, and so would an
// image that the C library never unloads: either way a copy of the file is loaded instead.
std::string fresh_path(const std::string& path, std::string* temp) {
  void* already = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (already == nullptr) return path;
  dlclose(already);
  static int copies = 0;
  *temp = "/tmp/sim-program-" + std::to_string(getpid()) + "-" + std::to_string(++copies) + ".so";
  std::ifstream in(path, std::ios::binary);
  std::ofstream out(*temp, std::ios::binary);
  out << in.rdbuf();
  return *temp;
}

}  // namespace

void* Desktop::load_image(const std::string& path, std::string* why) {
  std::string temp;
  const std::string load = fresh_path(path, &temp);
  void* image = dlopen(load.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!temp.empty()) unlink(temp.c_str());
  if (image == nullptr) {
    if (why) *why = dlerror();
    return nullptr;
  }
  images_.push_back(image);
  return image;
}

void Desktop::close_image(void* instance) {
  auto it = std::find(images_.begin(), images_.end(), instance);
  if (it == images_.end()) return;
  images_.erase(it);
  dlclose(instance);
}

bool Desktop::image_loaded(const void* instance) const {
  return std::find(images_.begin(), images_.end(), instance) != images_.end();
}

void* image_symbol(const void* instance, const char* name) {
  Desktop* d = Desktop::current();
  if (!d || !instance || !d->image_loaded(instance)) return nullptr;
  return dlsym(const_cast<void*>(instance), name);
}

bool run_win_main(void* instance, char* command_line, int show, int* result) {
  auto entry = reinterpret_cast<WinMainRoutine>(image_symbol(instance, "WinMain"));
  if (entry == nullptr) return false;
  *result = entry(static_cast<HINSTANCE>(instance), nullptr, command_line, show);
  return true;
}

}  // namespace sim::win32
