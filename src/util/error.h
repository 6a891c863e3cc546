// Error: the one error type of the agent. An error has a message (the full text,
// causes included), an optional kind that callers test for, optional causes, and an
// optional typed detail (an HTTP status, a provider error code). Wrapping keeps every
// cause reachable, so isKind() answers "is, or wraps" through any depth.
// Errors are immutable values and safe to share between threads.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// An error kind is identified by its address: each distinguished error is declared once
// as `inline constexpr ErrorKind kName{"text"}` in the module that owns it.
struct ErrorKind {
  std::string_view name;
};

// Kinds shared by every module.
inline constexpr ErrorKind kCancelled{"context canceled"};
inline constexpr ErrorKind kDeadlineExceeded{"context deadline exceeded"};
inline constexpr ErrorKind kUnexpectedEOF{"unexpected EOF"};
inline constexpr ErrorKind kInvalidArgument{"invalid argument"};

class Error {
 public:
  // A plain error with the given text and no kind.
  explicit Error(std::string message);
  Error(std::string message, const ErrorKind& kind);

  // An error of a kind whose text is the kind's own name.
  static Error of(const ErrorKind& kind) { return Error(std::string(kind.name), kind); }

  const std::string& message() const { return rep_->message; }
  const ErrorKind* kind() const { return rep_->kind; }
  const std::vector<Error>& causes() const { return rep_->causes; }
  const std::any& detail() const { return rep_->detail; }

  // Copies with an extra cause, kind or detail. The message stays as it is.
  Error withCause(const Error& cause) const;
  Error withKind(const ErrorKind& kind) const;
  Error withDetail(std::any detail) const;

 private:
  struct Rep {
    std::string message;
    const ErrorKind* kind = nullptr;
    std::vector<Error> causes;
    std::any detail;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// True when err, or any error it wraps, has the given kind.
bool isKind(const Error& err, const ErrorKind& kind);

// The first detail of type T found in err or the errors it wraps, depth first.
template <class T>
const T* findDetail(const Error& err) {
  if (const T* d = std::any_cast<T>(&err.detail())) return d;
  for (const Error& c : err.causes()) {
    if (const T* d = findDetail<T>(c)) return d;
  }
  return nullptr;
}

// "prefix: cause", keeping cause reachable.
Error wrap(std::string_view prefix, const Error& cause);

}  // namespace tarnwick
