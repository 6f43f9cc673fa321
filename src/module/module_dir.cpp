// Finds the file of this binary through an address inside it.
//
// dl_iterate_phdr rather than dladdr: dladdr moved from libdl into libc in
// glibc 2.34 and got a new symbol version there, so a binary linked against
// a newer glibc would not load on an older one. dl_iterate_phdr has been in
// libc under its first version all along, and it reports the same name for
// an object as dladdr does (the path it was loaded under).
#include <link.h>

#include <cstdint>
#include <cstring>

#include "module/module.h"

namespace field_test {
namespace {

struct Search {
  std::uintptr_t address;
  const char* name;
};

int find_object(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    if (search->address >= start && search->address - start < segment.p_memsz) {
      search->name = info->dlpi_name;
      return 1;  // stops the walk
    }
  }
  return 0;
}

}  // namespace

PyObject* module_directory() {
  Search search{reinterpret_cast<std::uintptr_t>(&module_directory), nullptr};
  dl_iterate_phdr(find_object, &search);
  if (search.name == nullptr) {
    PyErr_SetString(PyExc_ImportError, "field_test cannot find the file of its own binary");
    return nullptr;
  }
  const char* path = search.name;
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return PyUnicode_DecodeFSDefault(".");
  // "" for a binary in "/".
  return PyUnicode_DecodeFSDefaultAndSize(path, slash - path);
}

}  // namespace field_test
