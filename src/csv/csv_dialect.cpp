// The dialects the record-end machine takes: what pandas refuses, and what
// no byte of pandas' could mean.

#include "csv/csv_dialect.h"

#include <cstdint>

namespace quarnel {

// Tests the separator, the quote byte and then the three optional bytes, and returns the fixed
// text of the first problem met, which the CsvMachine constructor throws as an InternalError
// before it builds its table.
const char* csv_dialect_problem(const CsvDialect& d) noexcept {
  if (d.sep == '\n') {
    return "sep must not be \\n: pandas hands that separator to its Python engine";
  }
  // The machine steps the byte order mark's bytes (0xEF, 0xBB, 0xBF) as ordinary field bytes,
  // which holds only while no dialect byte is 0x80 or more.
  if (d.sep >= 0x80) {
    return "sep must be an ASCII byte: other characters are more than one byte in UTF-8";
  }
  // With quoting off the rules never compare a byte with quotechar, so any value passes.
  if (d.quoting && d.quotechar >= 0x80) {
    return "quotechar must be an ASCII byte: other characters are more than one byte in UTF-8";
  }
  struct Optional {
    std::int16_t value;
    const char* out_of_range;
    const char* nul;
  };
  const Optional optional[] = {
      {d.escapechar, "escapechar must be -1 (none) or an ASCII byte",
       "escapechar must not be the NUL byte: pandas reads it as no escapechar"},
      {d.comment, "comment must be -1 (none) or an ASCII byte",
       "comment must not be the NUL byte: pandas reads it as no comment"},
      {d.lineterminator, "lineterminator must be -1 (\\n, \\r\\n or \\r) or an ASCII byte",
       "lineterminator must not be the NUL byte: pandas reads it as the default"},
  };
  for (const Optional& o : optional) {
    // Zero needs its own test, as it lies inside the range accepted below: -1 and 127 pass there,
    // -2 and 128 do not.
    if (o.value == 0) {
      return o.nul;
    }
    if (o.value < -1 || o.value >= 0x80) {
      return o.out_of_range;
    }
  }
  return nullptr;
}

}  // namespace quarnel
