#pragma once
// Field tables: how a configuration record tells the loader about its
// fields. They live in lib/util/record, below the reflection and the JSON
// typed decoding, which read records through them too; records declared
// against the loader keep these names.
#include "lib/util/record/record.hpp"

namespace qf::configuration {

using util::record::Field;
using util::record::Options;
using util::record::Record;
using util::record::Table;
using util::record::TableOf;

}  // namespace qf::configuration
