#pragma once
#include <string_view>

namespace folvane {

// The reason phrase of an HTTP status code; "" for codes without one.
std::string_view ReasonPhrase(int code);

}  // namespace folvane
