#pragma once
// InternalError: how every module reports a violated internal condition.

#include <stdexcept>

namespace quarnel {

// A violated internal condition. Thrown, never returned: the C boundary's
// call guard turns it into the export's guard text.
class InternalError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

inline constexpr const char* kEmptyDelimiter = "delimiter must not be empty";
inline constexpr const char* kDelimiterHoldsQuote = "delimiter must not contain the quote byte";

}  // namespace quarnel
