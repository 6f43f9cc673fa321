// Finds the file of this binary through an address inside it.
#include <dlfcn.h>

#include <cstring>

#include "field_test/module.h"

namespace field_test {

PyObject* module_directory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&module_directory), &info) == 0 || info.dli_fname == nullptr) {
    PyErr_SetString(PyExc_ImportError, "field_test cannot find the file of its own binary");
    return nullptr;
  }
  const char* path = info.dli_fname;
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return PyUnicode_DecodeFSDefault(".");
  // "" for a binary in "/".
  return PyUnicode_DecodeFSDefaultAndSize(path, slash - path);
}

}  // namespace field_test
