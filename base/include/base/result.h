#pragma once
// Errors as values: a failure is a sentence (with its remedy) that may be wrapped
// as "outer: inner" on its way up, so the inner text survives to the reply.

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace base {

// What a failure is, for the code that acts on it. The message is for people and
// may be reworded freely; callers decide by the kind, never by the text.
enum class ErrorKind : unsigned char {
  kOther,           // nothing a caller acts on
  kCanceled,        // the caller's context was canceled
  kDeadlineExceeded,  // the caller's context ran out of time
  kSessionLost,     // the board link ended before the reply came
  kNoReply,         // the board did not answer in time
  kAppBusy,         // the phone's app holds the board
  kBoardBusy,       // the board says it is busy with something else
  kBoardError,      // the board answered with an error
  kUnknownCommand,  // the board does not know the command
  kNotPaired,       // the board does not know this computer's key
  kSlotsHeld,       // the board is near but takes no CLI link now
  kLinkDropped,     // the board dropped a link while it was being set up
  kAimNotFound,     // the pointer could not be found on the screen
  kPointerNotFound,  // calibration could not find the pointer on the screen
  kTooLarge,        // a body or download went over its limit
  kAlreadyRunning,  // another daemon answers on the socket
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }

  // "context: message", the way a caller adds what it was doing; the kind stays.
  Error wrap(std::string_view context) const {
    return Error(std::string(context) + ": " + message_, kind_);
  }

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
};

// A value or an error. E is base::Error unless a module has richer errors of its
// own; TRY and TRY_STATUS work for any E.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T value_or(T fallback) const { return ok() ? std::get<0>(v_) : std::move(fallback); }

  const E& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

  T& operator*() & { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const {
    assert(failed_);
    return error_;
  }

 private:
  E error_;
  bool failed_ = false;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace base

#define BASE_CONCAT_INNER(a, b) a##b
#define BASE_CONCAT(a, b) BASE_CONCAT_INNER(a, b)

// TRY(auto x, expr): evaluate a Result; on failure return its error from the
// enclosing function, otherwise bind the value.
#define TRY(decl, expr) TRY_IMPL(BASE_CONCAT(try_result_, __LINE__), decl, expr)
#define TRY_IMPL(tmp, decl, expr)                   \
  auto tmp = (expr);                                \
  if (!tmp.ok()) return std::move(tmp).error();     \
  decl = std::move(tmp).value()

// TRY_STATUS(expr): return the error of a Status-returning expression.
#define TRY_STATUS(expr)                                                     \
  do {                                                                       \
    auto BASE_CONCAT(try_status_, __LINE__) = (expr);                        \
    if (!BASE_CONCAT(try_status_, __LINE__).ok())                            \
      return BASE_CONCAT(try_status_, __LINE__).error();                     \
  } while (0)
