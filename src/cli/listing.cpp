// The listing of korvane-patch: its lines, as text or CSV, and --list.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "cli/patch.h"

namespace {

// Characters on a terminal: UTF-8 continuation bytes take no column.
std::size_t display_width(const std::string& text)
{
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string csv_field(const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string csv_rows(const std::vector<std::vector<std::string>>& rows)
{
    std::string out;
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i) out += ',';
            out += csv_field(row[i]);
        }
        out += '\n';
    }
    return out;
}

// Columns padded to their widest field, the numbers to the right.
std::string aligned_rows(const std::vector<std::vector<std::string>>& rows)
{
    std::string out;
    std::vector<std::size_t> widths(rows[0].size(), 0);
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], display_width(row[i]));
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            const std::string pad(widths[i] - display_width(row[i]), ' ');
            const bool number = i >= 2 && i <= 4;
            if (i) line += "  ";
            if (number) line += pad;
            line += row[i];
            if (!number) line += pad;
        }
        line.erase(line.find_last_not_of(' ') + 1);
        out += line + '\n';
    }
    return out;
}

std::string format_listing(const std::vector<listing_row>& entries, listing_format format)
{
    const char* type_names[] = {"file", "directory"};
    std::vector<std::vector<std::string>> rows{
        {"path", "type", "lba", "sectors", "length", "rock_ridge_name", "joliet_name", "form", "udf_name"}};
    for (const listing_row& e : entries)
        rows.push_back({e.path, type_names[e.directory ? 1 : 0], std::to_string(e.lba), std::to_string(e.sectors),
                        std::to_string(e.length), e.rock_ridge_name, e.joliet_name, e.form, e.udf_name});
    return format == listing_format::csv ? csv_rows(rows) : aligned_rows(rows);
}

void report_error(const char* path, const char* text)
{
    std::string line = "korvane-patch: ";
    if (path) line += std::string(path) + ": ";
    line += text;
    line += '\n';
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

int list_image(const char* image_path, listing_format format)
{
    const std::string listing = format_listing(list_image_tree(image_path), format);
    // A closed standard output is the null device by now: the listing would be lost.
    if (standard_output_closed() || std::fwrite(listing.data(), 1, listing.size(), stdout) != listing.size() ||
        std::fflush(stdout) != 0 || std::ferror(stdout)) {
        report_error(nullptr, message_text(message_id::file_write));
        return 1;
    }
    return 0;
}
