// Cue sheets: the INDEX times of the image's tracks follow its sectors when
// a patch moves them. The sheet is taken as bytes in whatever encoding it
// has; only the times that change are written anew, so a sheet the patch
// does not touch stays byte for byte what it was.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "media/media.h"
#include "sector/layout.h"

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
constexpr std::uint64_t FRAMES_PER_SECOND = 75;
constexpr std::uint64_t FRAMES_PER_MINUTE = 60 * FRAMES_PER_SECOND;
// MM is written in two digits.
constexpr std::uint64_t MOST_MINUTES = 99;

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_in_any_ascii_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// One word of a line: a run of non-blank bytes, or what lies between two
// quotes (the quotes left out), with where it starts in the sheet.
struct word {
    std::string_view text;
    std::size_t at = 0;
    bool quoted = false;
};

std::vector<word> words_of(std::string_view line, std::size_t line_at)
{
    std::vector<word> words;
    std::size_t i = 0;
    while (i < line.size()) {
        if (is_blank(line[i])) {
            ++i;
            continue;
        }
        if (line[i] == '"') {
            const std::size_t close = line.find('"', i + 1);
            if (close == std::string_view::npos) fail(message_id::cue_sheet_not_parsed);
            words.push_back({line.substr(i + 1, close - i - 1), line_at + i + 1, true});
            i = close + 1;
            continue;
        }
        std::size_t end = i;
        while (end < line.size() && !is_blank(line[end]))
            ++end;
        words.push_back({line.substr(i, end - i), line_at + i, false});
        i = end;
    }
    return words;
}

bool is_command(const word& w, std::string_view keyword)
{
    // Writers differ in the case of keywords; none quotes them.
    return !w.quoted && same_in_any_ascii_case(w.text, keyword);
}

// The FILE line's name: quoted, or else every word but the file type (some
// writers leave names with blanks unquoted), or a lone word without a type.
std::string_view file_name_of(std::string_view sheet, const std::vector<word>& words)
{
    if (words.size() < 2) fail(message_id::cue_sheet_not_parsed);
    const word& first = words[1];
    if (first.quoted || words.size() == 2) {
        if (first.text.empty()) fail(message_id::cue_sheet_not_parsed);
        return first.text;
    }
    const word& last = words[words.size() - 2];
    if (last.quoted) fail(message_id::cue_sheet_not_parsed);
    return sheet.substr(first.at, last.at + last.text.size() - first.at);
}

std::string_view after_last_of(std::string_view path, std::string_view separators)
{
    const std::size_t at = path.find_last_of(separators);
    return at == std::string_view::npos ? path : path.substr(at + 1);
}

bool same_name(std::string_view a, std::string_view b, cue_names names)
{
    return names == cue_names::windows ? same_in_any_ascii_case(a, b) : a == b;
}

// Whether a FILE name is the image's. Sheets made on Windows separate
// folders with '\', which on POSIX may also be a character of a name.
bool names_image(std::string_view file_name, std::string_view image_name, cue_names names)
{
    if (same_name(after_last_of(file_name, "/\\"), image_name, names)) return true;
    return names == cue_names::posix && same_name(after_last_of(file_name, "/"), image_name, names);
}

// One or two digits.
bool short_number(std::string_view text, std::uint64_t& value)
{
    if (text.empty() || text.size() > 2) return false;
    value = 0;
    for (char c : text) {
        if (!is_digit(c)) return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

// MM:SS:FF as a frame count; MM may pass 59.
std::uint64_t frame_of(std::string_view time)
{
    const std::size_t first = time.find(':');
    const std::size_t second = first == std::string_view::npos ? first : time.find(':', first + 1);
    if (second == std::string_view::npos) fail(message_id::cue_sheet_not_parsed);
    std::uint64_t minutes = 0, seconds = 0, frames = 0;
    if (!short_number(time.substr(0, first), minutes) ||
        !short_number(time.substr(first + 1, second - first - 1), seconds) ||
        !short_number(time.substr(second + 1), frames) || seconds >= 60 || frames >= FRAMES_PER_SECOND)
        fail(message_id::cue_sheet_not_parsed);
    return minutes * FRAMES_PER_MINUTE + seconds * FRAMES_PER_SECOND + frames;
}

void put_two_digits(std::string& out, std::uint64_t value)
{
    out += static_cast<char>('0' + value / 10);
    out += static_cast<char>('0' + value % 10);
}

std::string time_of(std::uint64_t frame)
{
    const std::uint64_t minutes = frame / FRAMES_PER_MINUTE;
    if (minutes > MOST_MINUTES) fail(message_id::over_100_minutes);
    std::string time;
    put_two_digits(time, minutes);
    time += ':';
    put_two_digits(time, frame / FRAMES_PER_SECOND % 60);
    time += ':';
    put_two_digits(time, frame % FRAMES_PER_SECOND);
    return time;
}

// A time to write in place of the bytes at [at, at + length).
struct time_edit {
    std::size_t at;
    std::size_t length;
    std::string time;
};

// What the lines read so far say.
struct cue_reading {
    std::string_view sheet;
    std::string_view image_name;
    cue_names names;
    const frame_map& new_frame_of;
    bool seen_file = false;
    bool seen_track = false;
    bool in_image = false;  // the FILE named last is the image
    bool image_named = false;
    std::vector<time_edit> edits = {};
};

void read_index(cue_reading& reading, const std::vector<word>& words)
{
    std::uint64_t number = 0;
    if (!reading.seen_track || words.size() != 3 || words[1].quoted || words[2].quoted ||
        !short_number(words[1].text, number))
        fail(message_id::cue_sheet_not_parsed);
    const std::uint64_t frame = frame_of(words[2].text);
    // Times count from the start of the FILE named last, which may follow
    // the TRACK line.
    if (!reading.in_image) return;
    const std::uint64_t moved = reading.new_frame_of(frame);
    if (moved != frame) reading.edits.push_back({words[2].at, words[2].text.size(), time_of(moved)});
}

void read_line(cue_reading& reading, std::string_view line, std::size_t at)
{
    std::size_t first = 0;
    while (first < line.size() && is_blank(line[first]))
        ++first;
    // A remark is free text, quotes and all.
    const std::string_view command = line.substr(first, line.find_first_of(" \t", first) - first);
    if (same_in_any_ascii_case(command, "REM")) return;

    const std::vector<word> words = words_of(line, at);
    if (words.empty()) return;
    if (is_command(words[0], "FILE")) {
        reading.seen_file = true;
        reading.in_image = names_image(file_name_of(reading.sheet, words), reading.image_name, reading.names);
        reading.image_named = reading.image_named || reading.in_image;
    } else if (is_command(words[0], "TRACK")) {
        if (!reading.seen_file) fail(message_id::cue_sheet_not_parsed);
        reading.seen_track = true;
    } else if (is_command(words[0], "INDEX")) {
        read_index(reading, words);
    }
}

}  // namespace

std::string rewrite_cue_sheet(const std::string& sheet, const std::string& image_path, const frame_map& new_frame_of,
                              cue_names names)
{
    const std::string_view image_name =
        after_last_of(image_path, names == cue_names::windows ? std::string_view("/\\:") : std::string_view("/"));
    cue_reading reading{sheet, image_name, names, new_frame_of};
    const std::string_view text(sheet);
    std::size_t line_at = text.substr(0, UTF8_BOM.size()) == UTF8_BOM ? UTF8_BOM.size() : 0;
    while (line_at < text.size()) {
        // Any of LF, CRLF or a lone CR ends a line; the empty lines between
        // a CR and its LF say nothing.
        std::size_t end = text.find_first_of("\r\n", line_at);
        if (end == std::string_view::npos) end = text.size();
        read_line(reading, text.substr(line_at, end - line_at), line_at);
        line_at = end + 1;
    }
    if (!reading.image_named) fail(message_id::cue_sheet_without_image);

    std::string rewritten;
    rewritten.reserve(sheet.size());
    std::size_t copied = 0;
    for (const time_edit& edit : reading.edits) {
        rewritten.append(sheet, copied, edit.at - copied);
        rewritten += edit.time;
        copied = edit.at + edit.length;
    }
    rewritten.append(sheet, copied, std::string::npos);
    return rewritten;
}
