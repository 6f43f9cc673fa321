// Texts the checks build: Text, a short text built in place (the rows of
// the module's source and the headers of failure notes are bounded), and
// Chars, the growing buffer a failure note is gathered in. Neither
// allocates outside the interpreter's own allocator.
#pragma once

#include <Python.h>

#include <cstdio>
#include <cstring>

#include "field_test/ref.h"

namespace field_test::steps {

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

// Characters of a text being made: one byte each while all of them fit in
// Latin-1, four bytes each from the first one that does not. Short texts
// stay in the object itself.
class Chars {
 public:
  Chars() noexcept = default;
  Chars(const Chars&) = delete;
  Chars& operator=(const Chars&) = delete;
  ~Chars() {
    if (data_ != inline_) PyMem_Free(data_);
  }

  Py_ssize_t size() const noexcept { return size_; }
  Py_UCS4 operator[](Py_ssize_t i) const noexcept { return wide_ ? wide()[i] : data_[i]; }

  // Each adder returns 0, or -1 with MemoryError set when it cannot grow.
  int put(char c) { return put_ascii(&c, 1); }
  int put_ascii(const char* s) { return put_ascii(s, static_cast<Py_ssize_t>(std::strlen(s))); }
  int put_ascii(const char* s, Py_ssize_t n) {
    if (room(n) < 0) return -1;
    if (wide_) {
      for (Py_ssize_t i = 0; i < n; i++) wide()[size_ + i] = static_cast<unsigned char>(s[i]);
    } else {
      std::memcpy(data_ + size_, s, static_cast<size_t>(n));
    }
    size_ += n;
    return 0;
  }
  int put_long(Py_ssize_t n) {
    char digits[24];
    int len = PyOS_snprintf(digits, sizeof digits, "%zd", n);
    return put_ascii(digits, len);
  }
  int put_spaces(Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; i++)
      if (put(' ') < 0) return -1;
    return 0;
  }
  // A C string in UTF-8, such as a type's name.
  int put_utf8(const char* s) {
    size_t n = std::strlen(s);
    bool ascii = true;
    for (size_t i = 0; i < n && ascii; i++) ascii = static_cast<unsigned char>(s[i]) < 0x80;
    if (ascii) return put_ascii(s, static_cast<Py_ssize_t>(n));
    Ref str = Ref::steal(PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(n), "replace"));
    return str ? put_str(str.get()) : -1;
  }
  int put_str(PyObject* s) { return put_str(s, 0, PyUnicode_GET_LENGTH(s)); }
  // Characters [from, from + n) of a str. *surrogate becomes the index in
  // this text of the first lone surrogate copied, if it was still -1.
  int put_str(PyObject* s, Py_ssize_t from, Py_ssize_t n, Py_ssize_t* surrogate = nullptr) {
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    if (kind != PyUnicode_1BYTE_KIND && !wide_ && widen() < 0) return -1;
    if (room(n) < 0) return -1;
    if (!wide_) {
      const Py_UCS1* from_data = static_cast<const Py_UCS1*>(data) + from;
      std::memcpy(data_ + size_, from_data, static_cast<size_t>(n));
      if (!latin1_ && !PyUnicode_IS_ASCII(s)) latin1_ = any_high(from_data, n);
      size_ += n;
      return 0;
    }
    Py_UCS4* out = wide() + size_;
    for (Py_ssize_t i = 0; i < n; i++) out[i] = PyUnicode_READ(kind, data, from + i);
    if (surrogate && *surrogate < 0 && kind != PyUnicode_1BYTE_KIND) {
      for (Py_ssize_t i = 0; i < n; i++) {
        if (Py_UNICODE_IS_SURROGATE(out[i])) {
          *surrogate = size_ + i;
          break;
        }
      }
    }
    size_ += n;
    return 0;
  }
  int put_chars(const Chars& from, Py_ssize_t start, Py_ssize_t end) {
    Py_ssize_t n = end - start;
    if (from.wide_ && !wide_ && widen() < 0) return -1;
    if (room(n) < 0) return -1;
    if (wide_) {
      for (Py_ssize_t i = 0; i < n; i++) wide()[size_ + i] = from[start + i];
    } else {
      std::memcpy(data_ + size_, from.data_ + start, static_cast<size_t>(n));
      if (!latin1_ && from.latin1_) latin1_ = any_high(from.data_ + start, n);
    }
    size_ += n;
    return 0;
  }

  // Back to the first `n` characters (n <= size()).
  void truncate(Py_ssize_t n) noexcept {
    size_ = n;
    if (!wide_) latin1_ = any_high(data_, n);
  }

  // The text as a new str, or null with an exception set.
  PyObject* to_str() const {
    if (wide_) return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, data_, size_);
    PyObject* str = PyUnicode_New(size_, latin1_ ? 0xFF : 0x7F);
    if (str) std::memcpy(PyUnicode_DATA(str), data_, static_cast<size_t>(size_));
    return str;
  }

 private:
  static bool any_high(const Py_UCS1* p, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; i++)
      if (p[i] >= 0x80) return true;
    return false;
  }
  Py_UCS4* wide() const noexcept { return reinterpret_cast<Py_UCS4*>(data_); }
  int room(Py_ssize_t n) { return n <= capacity_ - size_ ? 0 : move(size_ + n, wide_); }
  int widen() { return move(size_ + kInline, true); }
  // Storage for `need` characters of one or four bytes.
  int move(Py_ssize_t need, bool wide) {
    Py_ssize_t capacity = capacity_ * 2 > need ? capacity_ * 2 : need;
    size_t bytes = static_cast<size_t>(capacity) * (wide ? sizeof(Py_UCS4) : 1);
    bool widening = wide && !wide_;
    unsigned char* moved;
    if (data_ == inline_ || widening)
      moved = static_cast<unsigned char*>(PyMem_Malloc(bytes));
    else
      moved = static_cast<unsigned char*>(PyMem_Realloc(data_, bytes));
    if (moved == nullptr) {
      PyErr_NoMemory();
      return -1;
    }
    if (widening) {
      for (Py_ssize_t i = 0; i < size_; i++) reinterpret_cast<Py_UCS4*>(moved)[i] = data_[i];
    } else if (data_ == inline_) {
      std::memcpy(moved, data_, static_cast<size_t>(size_));
    }
    if (widening && data_ != inline_) PyMem_Free(data_);
    data_ = moved;
    capacity_ = capacity;
    wide_ = wide;
    return 0;
  }

  static constexpr Py_ssize_t kInline = 512;
  unsigned char inline_[kInline];
  unsigned char* data_ = inline_;
  Py_ssize_t size_ = 0;
  Py_ssize_t capacity_ = kInline;
  bool wide_ = false;    // four bytes a character
  bool latin1_ = false;  // while narrow: some character is above ASCII
};

// A type's __name__, as the interpreter names types in its messages.
inline const char* type_name(PyTypeObject* type) {
  const char* dot = std::strrchr(type->tp_name, '.');
  return dot ? dot + 1 : type->tp_name;
}

}  // namespace field_test::steps
