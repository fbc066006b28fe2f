// Escaping of texts for the report files: CSV fields, HTML/SVG text and attributes, and JSON
// strings inside a page's script elements.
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

// A JSON string literal, quotes included, that can stand inside an HTML <script> element:
// < > & are written as \u escapes, so no text in it can end the element.
std::string json_string(std::string_view text);

}  // namespace sim::report
