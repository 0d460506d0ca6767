/*
 * Turns the fields of the two error types into message text when asked, and defines the two causes
 * that a NumError wraps.
 */
#include "lib/util/reflect/error.hpp"

#include <fmt/format.h>

#include "lib/util/encoding/quote.hpp"

namespace qf::util::reflect {

const qf::Error ErrSyntax = qf::Error::New("invalid syntax");
const qf::Error ErrRange = qf::Error::New("value out of range");

std::string ErrCanNotConvertType::Message() const {
  std::string why;
  // Without reasons this stays empty and the message ends after the target type; reasons a and b
  // give ", reason: a, b".
  if (!reason.empty()) why = ", reason: " + fmt::format("{}", fmt::join(reason, ", "));
  return fmt::format("Can not convert '{}' of type '{}' to '{}'{}", GoSyntax(value), from ? from->String() : "<nil>",
                     to ? to->String() : "<nil>", why);
}

std::string NumError::Message() const {
  return fmt::format("strconv.{}: parsing {}: {}", Func, util::encoding::Quote(Num), Err.Message());
}

}  // namespace qf::util::reflect
