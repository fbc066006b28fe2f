// Escaping of texts for the report files: CSV fields and HTML/SVG text and attributes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sim::report {

// A CSV field: quoted when it holds a comma, a quote, a line break or leading/trailing space;
// quotes inside are doubled.
std::string csv_field(std::string_view text);
// Fields joined by commas, ended with "\n".
std::string csv_row(const std::vector<std::string>& fields);

// Text for HTML or SVG content and attribute values: & < > " ' escaped.
std::string html_escape(std::string_view text);

}  // namespace sim::report
