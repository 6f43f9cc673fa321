// Short texts built in place: the rows of the module's source and the
// headers of failure notes are bounded, and building them allocates
// nothing outside the interpreter's own allocator.
#pragma once

#include <Python.h>

#include <cstdio>
#include <cstring>

namespace field_test {

class Text {
 public:
  static constexpr size_t kCapacity = 256;

  Text() noexcept = default;
  explicit Text(const char* s) noexcept { *this += s; }

  Text& operator+=(const char* s) noexcept {
    size_t n = std::strlen(s);
    if (n > kCapacity - size_) {
      n = kCapacity - size_;
      overflowed_ = true;
    }
    std::memcpy(data_ + size_, s, n);
    size_ += n;
    data_[size_] = '\0';
    return *this;
  }
  Text& operator+=(const Text& t) noexcept { return *this += t.c_str(); }
  Text& operator+=(long n) noexcept {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%ld", n);
    return *this += digits;
  }
  template <typename T>
  Text operator+(const T& more) const noexcept {
    Text t = *this;
    t += more;
    return t;
  }

  const char* c_str() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // A new str, or null with an exception set.
  PyObject* to_str() const {
    if (overflowed_) {
      PyErr_SetString(PyExc_SystemError, "field_test: source text too long");
      return nullptr;
    }
    return PyUnicode_DecodeUTF8(data_, static_cast<Py_ssize_t>(size_), "strict");
  }

 private:
  char data_[kCapacity + 1] = {};
  size_t size_ = 0;
  bool overflowed_ = false;
};

}  // namespace field_test
