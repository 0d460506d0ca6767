#pragma once
// The JSON encoding of outgoing messages: compact, with <, > and & escaped
// as \u003c, \u003e and \u0026 so that a message is safe inside HTML.
#include <string>

#include <boost/json/value.hpp>

#include "lib/util/errors/error.hpp"

namespace qf::server::socket {

// Appends the encoding of `v` to `out`. A NaN or infinite number is an
// error ("json: unsupported value: NaN"); `out` then holds a partial text.
Error AppendJSON(std::string& out, const boost::json::value& v);

}  // namespace qf::server::socket
