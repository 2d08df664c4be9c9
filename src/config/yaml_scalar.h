#pragma once
// How a text value is written in config.yml: plain when YAML allows it and a
// reader would take it back as the same text, double-quoted otherwise.

#include <string>
#include <string_view>

namespace config {

// "abc" -> abc; "" -> ""; "true", "123", "~", " x", "a: b" -> double-quoted
// with YAML escapes. Bytes that are not UTF-8 are kept as they are, inside
// quotes, so a value read from a file is written back unchanged.
std::string yamlScalar(std::string_view text);

}  // namespace config
