// Finds the file of this binary through an address inside it, with each
// system's own query.
//
// ELF (Linux): dl_iterate_phdr rather than dladdr. dladdr moved from libdl
// into libc in glibc 2.34 and got a new symbol version there, so a binary
// linked against a newer glibc would not load on an older one.
// dl_iterate_phdr has been in libc under its first version all along, and
// it reports the same name for an object as dladdr does (the path it was
// loaded under). Mach-O (macOS): dladdr, part of the system library.
// Windows: the module handle that holds the address, and its file name.
#if defined(_WIN32)
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  include <windows.h>
#elif defined(__APPLE__)
#  include <dlfcn.h>
#else
#  include <link.h>
#endif

#include <cstdint>
#include <cstring>

#include "module/module.h"

namespace field_test {
namespace {

#if defined(_WIN32)

// The path's folder: everything before its last separator.
PyObject* folder_of(const wchar_t* path, size_t length) {
  size_t end = length;
  while (end > 0 && path[end - 1] != L'\\' && path[end - 1] != L'/') end--;
  if (end == 0) return PyUnicode_FromString(".");
  return PyUnicode_FromWideChar(path, static_cast<Py_ssize_t>(end - 1));
}

#elif !defined(__APPLE__)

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

#endif

PyObject* not_found() {
  PyErr_SetString(PyExc_ImportError, "field_test cannot find the file of its own binary");
  return nullptr;
}

}  // namespace

PyObject* module_directory() {
#if defined(_WIN32)
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&module_directory), &self))
    return not_found();
  // Long paths reach 32767 characters; the buffer grows until one fits.
  for (DWORD size = 512; size <= 32768; size *= 2) {
    auto* path = static_cast<wchar_t*>(PyMem_Malloc(size * sizeof(wchar_t)));
    if (path == nullptr) return PyErr_NoMemory();
    DWORD length = GetModuleFileNameW(self, path, size);
    if (length == 0) {
      PyMem_Free(path);
      return not_found();
    }
    if (length < size) {
      PyObject* folder = folder_of(path, length);
      PyMem_Free(path);
      return folder;
    }
    PyMem_Free(path);
  }
  return not_found();
#else
#  if defined(__APPLE__)
  Dl_info info;
  if (dladdr(reinterpret_cast<const void*>(&module_directory), &info) == 0 ||
      info.dli_fname == nullptr)
    return not_found();
  const char* path = info.dli_fname;
#  else
  Search search{reinterpret_cast<std::uintptr_t>(&module_directory), nullptr};
  dl_iterate_phdr(find_object, &search);
  if (search.name == nullptr) return not_found();
  const char* path = search.name;
#  endif
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return PyUnicode_DecodeFSDefault(".");
  // "" for a binary in "/".
  return PyUnicode_DecodeFSDefaultAndSize(path, slash - path);
#endif
}

}  // namespace field_test
