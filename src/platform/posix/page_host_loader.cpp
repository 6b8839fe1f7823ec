// Finds and loads the desktop page host, a module built apart from the executable so that GTK
// and WebKitGTK are loaded only when the launcher opens its window: the console modes run
// without them, and without a display.
//
// Where the module is looked for, first match wins:
//   1. $QUOR_PAGE_HOST_MODULE, the module's full path: an override for tests and for packagers
//      who keep the module elsewhere. When it is set, nothing else is tried.
//   2. quor_page_host_gtk.so beside the executable (the build tree, a portable install);
//   3. the installed module: the path from the executable's folder that the build fixed from its
//      install layout (../lib/quor/..., or ../lib/x86_64-linux-gnu/quor/... under Debian's /usr).
#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/page_host.h"
#include "platform/platform.h"
#include "quor/build_config.h"

namespace quor::platform {
namespace {

constexpr const char kModuleName[] = "quor_page_host_gtk.so";
constexpr const char kEntryPoint[] = "quor_create_page_host";

using CreatePageHost = PageHost* (*)(std::string* error);

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

std::string folder_of_executable() {
  const std::string exe = executable_path();
  const auto slash = exe.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : exe.substr(0, slash);
}

std::string last_dl_error() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

// The module stays loaded for the life of the process: GTK and WebKit register types and
// threads that cannot be unloaded, and the host object's code lives in it.
void* load_module(std::string& error) {
  dlerror();
  if (const char* path = non_empty_env("QUOR_PAGE_HOST_MODULE")) {
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) error = "Cannot load the page host module: " + last_dl_error();
    return module;
  }
  const std::string folder = folder_of_executable();
  const std::string beside = folder + "/" + kModuleName;
  void* module = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module != nullptr) return module;
  std::string first_error = last_dl_error();
  const std::string installed = folder + "/" + build::kPageHostModuleFromBindir;
  module = dlopen(installed.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module != nullptr) return module;
  // Usually the first try tells the real story (a missing GTK or WebKitGTK library), unless the
  // module simply is not beside the executable.
  std::string second_error = last_dl_error();
  error = "Cannot load the page host module (" + first_error + "; " + second_error + ")";
  return nullptr;
}

}  // namespace

std::unique_ptr<PageHost> open_desktop_page_host(std::string& error) {
  error.clear();
  if (non_empty_env("DISPLAY") == nullptr && non_empty_env("WAYLAND_DISPLAY") == nullptr) {
    error = "No display: neither DISPLAY nor WAYLAND_DISPLAY is set";
    return nullptr;
  }
  void* module = load_module(error);
  if (module == nullptr) return nullptr;
  dlerror();
  auto create = reinterpret_cast<CreatePageHost>(dlsym(module, kEntryPoint));
  if (create == nullptr) {
    error = std::string("The page host module has no ") + kEntryPoint + ": " + last_dl_error();
    return nullptr;
  }
  std::string create_error;
  std::unique_ptr<PageHost> host(create(&create_error));
  if (!host) {
    error = create_error.empty() ? "The page host could not be created" : create_error;
  }
  return host;
}

}  // namespace quor::platform
