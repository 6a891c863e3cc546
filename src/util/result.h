// Result<T>: a value or an Error, returned by every operation that can fail; Status is
// Result<void>. In debug builds a result that holds an error and is destroyed or
// overwritten without anyone having looked at it aborts the process, so dropped failures
// show up in tests. Reaching for the value of a failed result aborts in every build, with
// the error's text, instead of reading a value that is not there.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>

#include "util/error.h"

namespace tarnwick {

namespace detail {
#ifndef NDEBUG
class CheckFlag {
 public:
  CheckFlag() = default;
  CheckFlag(const CheckFlag& o) : checked_(false) { o.checked_ = true; }
  CheckFlag(CheckFlag&& o) noexcept : checked_(o.checked_) { o.checked_ = true; }
  CheckFlag& operator=(const CheckFlag& o) {
    checked_ = false;
    o.checked_ = true;
    return *this;
  }
  CheckFlag& operator=(CheckFlag&& o) noexcept {
    checked_ = o.checked_;
    o.checked_ = true;
    return *this;
  }
  void mark() const { checked_ = true; }
  void arm() { checked_ = false; }
  bool checked() const { return checked_; }

 private:
  mutable bool checked_ = true;
};
#else
class CheckFlag {
 public:
  void mark() const {}
  void arm() {}
  bool checked() const { return true; }
};
#endif
[[noreturn]] void uncheckedErrorAbort(const Error& err);
[[noreturn]] void overwrittenErrorAbort(const Error& err);
[[noreturn]] void missingValueAbort(const Error* err);
[[noreturn]] void missingErrorAbort();
}  // namespace detail

// Tag to build a failed result: `return Fail(err);` or `return Fail("text");`
struct Fail {
  explicit Fail(Error e) : error(std::move(e)) {}
  explicit Fail(std::string text) : error(Error(std::move(text))) {}
  Error error;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Fail f) : error_(std::move(f.error)) { flag_.arm(); }
  Result(Error e) : error_(std::move(e)) { flag_.arm(); }
  template <class U,
            class = std::enable_if_t<
                std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
                !std::is_same_v<std::decay_t<U>, Fail> && !std::is_same_v<std::decay_t<U>, Error>>>
  Result(U&& v) : value_(T(std::forward<U>(v))) {}  // NOLINT
  Result(const Result&) = default;
  Result(Result&&) noexcept = default;
  Result& operator=(const Result& o) {
    checkBeforeOverwrite();
    value_ = o.value_;
    error_ = o.error_;
    flag_ = o.flag_;
    return *this;
  }
  Result& operator=(Result&& o) noexcept {
    checkBeforeOverwrite();
    value_ = std::move(o.value_);
    error_ = std::move(o.error_);
    flag_ = std::move(o.flag_);
    return *this;
  }
  ~Result() {
    if (error_ && !flag_.checked()) detail::uncheckedErrorAbort(*error_);
  }

  bool ok() const {
    flag_.mark();
    return !error_.has_value();
  }
  explicit operator bool() const { return ok(); }

  const Error& error() const {
    flag_.mark();
    if (!error_) [[unlikely]]
      detail::missingErrorAbort();
    return *error_;
  }
  // Marks the result as looked at, for the rare places that drop a failure on purpose.
  void ignore() const { flag_.mark(); }

  T& value() & { return checkedValue(); }
  const T& value() const& { return checkedValue(); }
  T&& value() && { return std::move(checkedValue()); }
  T& operator*() & { return checkedValue(); }
  const T& operator*() const& { return checkedValue(); }
  T&& operator*() && { return std::move(checkedValue()); }
  T* operator->() { return &checkedValue(); }
  const T* operator->() const { return &checkedValue(); }

 private:
  T& checkedValue() {
    if (!value_) [[unlikely]]
      detail::missingValueAbort(error_ ? &*error_ : nullptr);
    return *value_;
  }
  const T& checkedValue() const {
    if (!value_) [[unlikely]]
      detail::missingValueAbort(error_ ? &*error_ : nullptr);
    return *value_;
  }
  void checkBeforeOverwrite() const {
    if (error_ && !flag_.checked()) detail::overwrittenErrorAbort(*error_);
  }

  std::optional<T> value_;
  std::optional<Error> error_;
  detail::CheckFlag flag_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Fail f) : error_(std::move(f.error)) { flag_.arm(); }  // NOLINT
  Result(Error e) : error_(std::move(e)) { flag_.arm(); }       // NOLINT
  Result(const Result&) = default;
  Result(Result&&) noexcept = default;
  Result& operator=(const Result& o) {
    checkBeforeOverwrite();
    error_ = o.error_;
    flag_ = o.flag_;
    return *this;
  }
  Result& operator=(Result&& o) noexcept {
    checkBeforeOverwrite();
    error_ = std::move(o.error_);
    flag_ = std::move(o.flag_);
    return *this;
  }
  ~Result() {
    if (error_ && !flag_.checked()) detail::uncheckedErrorAbort(*error_);
  }

  bool ok() const {
    flag_.mark();
    return !error_.has_value();
  }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    flag_.mark();
    if (!error_) [[unlikely]]
      detail::missingErrorAbort();
    return *error_;
  }
  // Marks the result as looked at, for the rare places that drop a failure on purpose.
  void ignore() const { flag_.mark(); }

 private:
  void checkBeforeOverwrite() const {
    if (error_ && !flag_.checked()) detail::overwrittenErrorAbort(*error_);
  }

  std::optional<Error> error_;
  detail::CheckFlag flag_;
};

using Status = Result<void>;

inline Status OkStatus() {
  return Status();
}

}  // namespace tarnwick

// Propagates a failed Status/Result out of the current function.
#define TW_RETURN_IF_ERROR(expr)                                       \
  do {                                                                 \
    auto tw_status_ = (expr);                                          \
    if (!tw_status_.ok()) return ::tarnwick::Fail(tw_status_.error()); \
  } while (0)

#define TW_CONCAT_INNER(a, b) a##b
#define TW_CONCAT(a, b) TW_CONCAT_INNER(a, b)
// TW_ASSIGN_OR_RETURN(auto x, f()): binds the value or returns the error.
#define TW_ASSIGN_OR_RETURN(lhs, expr)                                \
  auto TW_CONCAT(tw_result_, __LINE__) = (expr);                      \
  if (!TW_CONCAT(tw_result_, __LINE__).ok())                          \
    return ::tarnwick::Fail(TW_CONCAT(tw_result_, __LINE__).error()); \
  lhs = std::move(TW_CONCAT(tw_result_, __LINE__)).value()
