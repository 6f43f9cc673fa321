/*
 * Holds the constant-initialised global kept and maps each Name to its text from FIELD_TEST_NAMES.
 */
#include "field_test/kept.h"

#include <iterator>

namespace field_test {

constinit Kept kept;

namespace {

constexpr const char* kTexts[] = {
#define FIELD_TEST_TEXT(id, text) text,
    FIELD_TEST_NAMES(FIELD_TEST_TEXT)
#undef FIELD_TEST_TEXT
};
// Fails the build if the texts and Name::count disagree.
static_assert(std::size(kTexts) == static_cast<size_t>(Name::count));

}  // namespace

const char* name_text(Name n) { return kTexts[static_cast<int>(n)]; }

}  // namespace field_test
