// What every part of an .xlsx package writes its XML with: the declaration and namespaces, and
// numbers, escaped texts and cell names appended to the part's text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sheets::xlsx {

inline constexpr std::string_view kDeclaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
inline constexpr std::string_view kMainNamespace =
    "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr std::string_view kRelationships =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr std::string_view kPackageRelationships =
    "http://schemas.openxmlformats.org/package/2006/relationships";

void Append(std::string& out, std::uint64_t n);

// The shortest decimal form that reads back as the same double.
void AppendDouble(std::string& out, double value);

// A measure converted from other units, to 15 significant digits, so that 21.6 points read as
// 0.3 inches rather than as the nearest double's 0.30000000000000004.
void AppendMeasure(std::string& out, double value);

// A UTF-8 text as an attribute value or element content.
void AppendEscaped(std::string& out, std::string_view text);

// A UTF-8 text that is no cell's (a number format code, a footer) as an attribute value or as
// element content: XML's escapes, and the format's escape "_xHHHH_" for what XML 1.0 cannot hold
// (control characters, U+FFFE, U+FFFF) and for an underscore that starts what reads as such an
// escape. In an attribute, tab, LF and CR are escaped too, which it would not keep; as content a
// CR is the character reference "&#13;", which XML would otherwise read as LF.
void AppendXstring(std::string& out, std::string_view text, bool attribute);

// Column letters of a 0-based column.
void AppendColumnName(std::string& out, std::uint32_t column);

// The A1 name of a 0-based cell.
void AppendCellName(std::string& out, std::uint32_t row, std::uint32_t column);

}  // namespace sheets::xlsx
