#pragma once
// The project-wide error value: empty on success, or one shared, immutable
// error object. Two values are equal when they hold the same object, so a
// fixed error (a singleton made once) is recognised by identity; typed
// errors are recognised with As<T>().
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <fmt/format.h>

namespace qf {

// What an error holds. Typed errors derive from it and add fields of their own.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Message() const = 0;
};

// [[nodiscard]]: a failure dropped by accident is silent, so a caller that
// means to drop one writes (void) and says why beside it.
class [[nodiscard]] Error {
 public:
  Error() noexcept = default;
  explicit Error(std::shared_ptr<const ErrorValue> value) noexcept : value_(std::move(value)) {}

  // A plain text error with an identity of its own.
  static Error New(std::string text);
  // A typed error: Error::Make<CloseError>(1006, "unexpected EOF").
  template <class T, class... Args>
  static Error Make(Args&&... args) {
    return Error(std::make_shared<const T>(std::forward<Args>(args)...));
  }

  // True when this holds an error.
  explicit operator bool() const noexcept { return value_ != nullptr; }
  bool Ok() const noexcept { return value_ == nullptr; }

  // The error's text; empty on success.
  std::string Message() const { return value_ ? value_->Message() : std::string(); }

  template <class T>
  const T* As() const noexcept {
    return dynamic_cast<const T*>(value_.get());
  }
  template <class T>
  bool Is() const noexcept {
    return As<T>() != nullptr;
  }

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.value_ == b.value_; }

 private:
  std::shared_ptr<const ErrorValue> value_;
};

// A value or an error; [[nodiscard]] like Error.
template <class T>
class [[nodiscard]] Result : public boost::system::result<T, Error> {
 public:
  using boost::system::result<T, Error>::result;
};

class TextError : public ErrorValue {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

// A network failure, with the flags callers test to tell a time-out from a
// broken connection.
class NetError : public ErrorValue {
 public:
  NetError(std::string msg, bool temporary, bool timeout)
      : msg_(std::move(msg)), temporary_(temporary), timeout_(timeout) {}
  std::string Message() const override { return msg_; }
  bool Temporary() const noexcept { return temporary_; }
  bool Timeout() const noexcept { return timeout_; }

 private:
  std::string msg_;
  bool temporary_;
  bool timeout_;
};

// Fixed errors of byte streams.
extern const Error ErrEOF;            // the stream ended where it may end
extern const Error ErrUnexpectedEOF;  // the stream ended where it may not
extern const Error ErrClosedPipe;     // a read or write on a stream that was closed

// An error built from a format text, like Error::New(fmt::format(...)).
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// The error value of a failed system or Asio operation: end of stream is
// ErrEOF, a time-out is a NetError with both flags set, anything else a
// NetError whose text is the system's message.
Error FromErrorCode(const boost::system::error_code& ec);

// Ends the process for a programming error: the text goes to standard error
// first.
[[noreturn]] void Fatal(std::string_view text);

}  // namespace qf

namespace boost::system {
// Lets result<T, qf::Error>::value() throw when it holds an error.
[[noreturn]] void throw_exception_from_error(const qf::Error& e, const boost::source_location& loc);
}  // namespace boost::system

template <>
struct fmt::formatter<qf::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qf::Error& e, Ctx& ctx) const {
    const std::string text = e.Message();
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
