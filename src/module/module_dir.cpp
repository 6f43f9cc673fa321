// Finds the file of this binary through an address inside it.
#include <dlfcn.h>

#include "field_test/module.h"

namespace field_test {

std::string module_directory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&module_directory), &info) == 0 || info.dli_fname == nullptr) {
    PyErr_SetString(PyExc_ImportError, "field_test cannot find the file of its own binary");
    return {};
  }
  std::string path = info.dli_fname;
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash);  // "" for a binary in "/"
}

}  // namespace field_test
