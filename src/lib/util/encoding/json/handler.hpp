#pragma once
// What every handler of boost::json::basic_parser in this folder shares:
// no size limits of its own (the depth limit is the parser's option), and
// the names of the callbacks' argument types.
#include <cstddef>

#include <boost/json/string_view.hpp>
#include <boost/system/error_code.hpp>

namespace qf::util::encoding::json {

struct parserHandler {
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;
  using ec = boost::system::error_code;
  using sv = boost::json::string_view;
};

}  // namespace qf::util::encoding::json
