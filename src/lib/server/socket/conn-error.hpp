#pragma once
// Error helpers of the connection shared by its reading and writing sides.
#include <cstddef>
#include <string_view>

#include "lib/util/errors/error.hpp"
#include "lib/util/encoding/utf8.hpp"

namespace qf::server::socket {

using util::encoding::utf8SeqLen;
using util::encoding::validUTF8;

// A temporary network error made final: same text and time-out flag,
// temporary false. Any other error passes unchanged.
Error hideTempErr(const Error& err);


}  // namespace qf::server::socket
