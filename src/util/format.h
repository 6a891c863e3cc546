// A small printf-like formatter for the agent's messages: "%s" text or an error's
// message, "%d" integers, "%x" lowercase hexadecimal (integers or bytes), "%v" a value's
// default form (a byte list as "[1 2 3]"), "%q" a quoted string, "%w" an error's message
// that also becomes a cause of the error built by errorf(). Width and flags are not
// supported; "%%" is a literal percent sign. Pure functions, safe everywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/error.h"

namespace tarnwick {

class FmtArg {
 public:
  enum class Type { kText, kInt, kUint, kDouble, kBool, kError, kBytes };

  FmtArg(const char* s) : type_(Type::kText), text_(s ? s : "") {}  // NOLINT
  FmtArg(std::string_view s) : type_(Type::kText), text_(s) {}      // NOLINT
  FmtArg(const std::string& s) : type_(Type::kText), text_(s) {}    // NOLINT
  FmtArg(bool b) : type_(Type::kBool), int_(b) {}                   // NOLINT
  template <class I,
            std::enable_if_t<
                std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>, int> = 0>
  FmtArg(I i) : type_(Type::kInt), int_(static_cast<int64_t>(i)) {}  // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          std::is_unsigned_v<I>,
                                      int> = 0>
  FmtArg(I i) : type_(Type::kUint), uint_(static_cast<uint64_t>(i)) {}       // NOLINT
  FmtArg(double d) : type_(Type::kDouble), double_(d) {}                     // NOLINT
  FmtArg(const Error& e) : type_(Type::kError), error_(&e) {}                // NOLINT
  FmtArg(const std::vector<uint8_t>& b) : type_(Type::kBytes), bytes_(b) {}  // NOLINT
  FmtArg(std::span<const uint8_t> b) : type_(Type::kBytes), bytes_(b) {}     // NOLINT

  Type type() const { return type_; }
  std::string_view text() const { return text_; }
  int64_t asInt() const { return int_; }
  uint64_t asUint() const { return uint_; }
  double asDouble() const { return double_; }
  const Error* error() const { return error_; }
  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  Type type_;
  std::string_view text_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double double_ = 0;
  const Error* error_ = nullptr;
  std::span<const uint8_t> bytes_;
};

// Formats fmt with args; appends the errors consumed by "%w" to wrapped when given.
std::string formatArgs(std::string_view fmt, std::initializer_list<FmtArg> args,
                       std::vector<Error>* wrapped = nullptr);

template <class... A>
std::string sprintf(std::string_view fmt, const A&... args) {
  return formatArgs(fmt, {FmtArg(args)...});
}

// An error whose message is the formatted text and whose causes are the "%w" arguments.
template <class... A>
Error errorf(std::string_view fmt, const A&... args) {
  std::vector<Error> wrapped;
  Error e(formatArgs(fmt, {FmtArg(args)...}, &wrapped));
  for (const Error& c : wrapped)
    e = e.withCause(c);
  return e;
}

// Go's %q quoting of a text: double quotes, escapes for quotes, backslashes, control
// characters and invalid UTF-8.
std::string quote(std::string_view s);

// A byte count for people: "512 B", "1.5 KiB", "20.0 MiB", up to PiB.
std::string bytesText(double bytes);

}  // namespace tarnwick
