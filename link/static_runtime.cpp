// The statically linked libstdc++ and libgcc were built against this host's
// C library, and a few of their references need a glibc newer than the
// oldest one the wheel is meant to load on (2.28). The link renames those
// references (-Wl,--wrap=NAME makes them refer to __wrap_NAME); this file
// defines the renamed symbols using only what glibc 2.28 already offers.
// They are local to the module: the version script exports nothing else.
// Marked used: only the runtime archives, read after link-time optimisation
// has run, refer to them.
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>

#include <cstddef>
#include <cstdint>

extern "C" {

// libstdc++ skips atomic operations while this says the process has one
// thread. Zero says it may have more, which is always safe.
__attribute__((used)) char __wrap___libc_single_threaded = 0;

// The unwinder calls the real one only when this address is not null, as a
// sign that threads are available; it never calls it.
__attribute__((used)) int __wrap___pthread_key_create(pthread_key_t*, void (*)(void*)) {
  return EAGAIN;
}

// The unwinder runs one-time set-up through this. States: 0 not started
// (PTHREAD_ONCE_INIT), 1 running, 2 done; the unwinder's routine cannot fail.
__attribute__((used)) int __wrap_pthread_once(pthread_once_t* control, void (*routine)()) {
  int state = __atomic_load_n(control, __ATOMIC_ACQUIRE);
  if (state == 2) return 0;
  int expected = 0;
  if (__atomic_compare_exchange_n(control, &expected, 1, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    routine();
    __atomic_store_n(control, 2, __ATOMIC_RELEASE);
    return 0;
  }
  while (__atomic_load_n(control, __ATOMIC_ACQUIRE) != 2) sched_yield();
  return 0;
}

}  // extern "C"

#ifdef DLFO_EH_SEGMENT_TYPE
// The unwinder asks for the object that holds a code address and the
// address of its unwind table (its PT_GNU_EH_FRAME segment). The same
// answer, from the list of loaded objects that glibc has always offered.
namespace {

struct Lookup {
  std::uintptr_t address;
  dl_find_object* result;
  bool found;
};

int find_object(dl_phdr_info* info, std::size_t, void* data) {
  auto* lookup = static_cast<Lookup*>(data);
  std::uintptr_t low = UINTPTR_MAX, high = 0;
  bool inside = false;
  void* eh_frame = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    if (segment.p_type == PT_LOAD) {
      if (start < low) low = start;
      if (start + segment.p_memsz > high) high = start + segment.p_memsz;
      if (lookup->address >= start && lookup->address - start < segment.p_memsz) inside = true;
    } else if (segment.p_type == DLFO_EH_SEGMENT_TYPE) {
      eh_frame = reinterpret_cast<void*>(start);
    }
  }
  if (!inside) return 0;
  *lookup->result = dl_find_object{};
  lookup->result->dlfo_map_start = reinterpret_cast<void*>(low);
  lookup->result->dlfo_map_end = reinterpret_cast<void*>(high);
  // dlfo_link_map stays null: the list does not give it, and the unwinder
  // reads only the unwind table.
  lookup->result->dlfo_eh_frame = eh_frame;
  lookup->found = true;
  return 1;
}

}  // namespace

extern "C" __attribute__((used)) int __wrap__dl_find_object(void* address,
                                                    dl_find_object* result) {
  Lookup lookup{reinterpret_cast<std::uintptr_t>(address), result, false};
  dl_iterate_phdr(find_object, &lookup);
  return lookup.found ? 0 : -1;
}
#endif
