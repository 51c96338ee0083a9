#pragma once
// Passing over quoted CSV by quote parity, 64 bytes at a time: where a file's
// quotes open and close fields as RFC 4180 has them, the parser is inside
// quotes exactly where an odd number of quotes lies before, and a block costs
// a few vector compares and one carry-less multiply instead of a table step
// per special byte. The checks below find every block where the parser's own
// rules could part from parity, and the pass stops there.

#include <cstdint>

namespace quarnel {

// The bytes that the parity road tells apart.
struct ParityBytes {
  std::uint8_t quote = '"';
  std::uint8_t sep = ',';
  std::uint8_t terminator = '\n';
  bool carriage = true;  // \r ends lines too (the default line ends)
};

// How the bytes before the pass leave it; each is 0 or 1.
struct ParityCarry {
  std::uint64_t inside = 0;          // inside quotes
  std::uint64_t may_open = 0;        // a quote now would open a field
  std::uint64_t after_line_end = 0;  // the last byte ended a line
};

// The class of a byte that fixes the parser's state after it, whatever came
// before in its line: the parser's state is then a function of the class.
enum ParityClass : std::uint8_t {
  kParityInField = 0,  // an ordinary byte outside quotes
  kParityLineEnd = 1,
  kParitySep = 2,
  kParityInQuotes = 4,  // a byte inside quotes, the opening quote included
  kParityClosing = 8,   // a quote that closes quotes
};

struct ParityPass {
  std::uint64_t stop = 0;      // the start of the block the pass did not take
  std::uint64_t fixed_at = 0;  // just after the last fixing byte taken; 0 if none
  ParityClass fixed = kParityInField;
};

// Passes the whole blocks of p[i, n) from i on while quote parity is the
// parser's quoting in them: every quote that parity opens stands at a field's
// start (after a separator, a line end or a closing quote, the last making a
// doubled quote), every \r outside quotes is followed by \n, and no byte
// order mark can start right after a line end. Stops at the first block that
// breaks one of these, that holds a line end outside quotes at an index of
// wanted_from or more, or that is not followed by a byte (a block's last \r
// needs the next). For dialects with doubled quotes and no escape, comment
// or skipped initial space.
using ParityPassFn = ParityPass (*)(const std::uint8_t* p, std::uint64_t n, std::uint64_t i,
                                    std::uint64_t wanted_from, ParityCarry carry,
                                    const ParityBytes& bytes);

// The fastest pass this processor runs, chosen once; and the portable one,
// which gives identical results.
ParityPassFn pick_parity_pass() noexcept;
ParityPass parity_pass_portable(const std::uint8_t* p, std::uint64_t n, std::uint64_t i,
                                std::uint64_t wanted_from, ParityCarry carry, const ParityBytes& bytes);

}  // namespace quarnel
