/*
 * Maps each Name to its text and interns every text once as a Python string in interned_names,
 * indexed by Name.
 */
#include "field_test/names.h"

#include <iterator>

namespace field_test {

PyObject* interned_names[static_cast<int>(Name::count)];

namespace {

constexpr const char* kTexts[] = {
#define FIELD_TEST_TEXT(id, text) text,
    FIELD_TEST_NAMES(FIELD_TEST_TEXT)
#undef FIELD_TEST_TEXT
};
static_assert(std::size(kTexts) == static_cast<size_t>(Name::count));

}  // namespace

const char* name_text(Name n) { return kTexts[static_cast<int>(n)]; }

int make_names() {
  for (int i = 0; i < static_cast<int>(Name::count); i++) {
    // Filled slots are skipped, so a later call retries only those a failure left null.
    if (interned_names[i] == nullptr &&
        (interned_names[i] = PyUnicode_InternFromString(kTexts[i])) == nullptr)
      return -1;
  }
  return 0;
}

}  // namespace field_test
