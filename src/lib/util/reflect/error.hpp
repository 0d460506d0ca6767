#pragma once
// The conversion error, and the number parse errors that travel as its
// reason.
#include <string>
#include <utility>
#include <vector>

#include "lib/util/errors/error.hpp"
#include "lib/util/reflect/type.hpp"

namespace qf::util::reflect {

// A value that could not be converted to a requested type. from is absent
// for an absent value; reason holds the parser's error text when text was
// parsed.
class ErrCanNotConvertType : public ErrorValue {
 public:
  ErrCanNotConvertType(Value value, const Type* from, const Type* to, std::vector<std::string> reason)
      : value(std::move(value)), from(from), to(to), reason(std::move(reason)) {}

  // "Can not convert '%#v' of type '%s' to '%s'%s", the last part
  // ", reason: " and the reasons joined with ", " when there are any.
  std::string Message() const override;

  const Value value;
  const Type* const from;
  const Type* const to;
  const std::vector<std::string> reason;
};

template <class... Reasons>
qf::Error NewErrCanNotConvertType(Value value, const Type* from, const Type* to, Reasons&&... reasons) {
  return qf::Error::Make<ErrCanNotConvertType>(std::move(value), from, to,
                                               std::vector<std::string>{std::string(std::forward<Reasons>(reasons))...});
}

// Why a text is not a number or a boolean: the two causes, compared by
// identity.
extern const qf::Error ErrSyntax;
extern const qf::Error ErrRange;

// A failed parse: `strconv.ParseInt: parsing "300": value out of range`.
class NumError : public ErrorValue {
 public:
  NumError(std::string func, std::string num, qf::Error err)
      : Func(std::move(func)), Num(std::move(num)), Err(std::move(err)) {}
  std::string Message() const override;

  const std::string Func;  // ParseBool, ParseInt, ParseUint, ParseFloat
  const std::string Num;   // the text
  const qf::Error Err;     // ErrSyntax or ErrRange
};

}  // namespace qf::util::reflect
