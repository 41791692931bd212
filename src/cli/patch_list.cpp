// Patch lists: one "PATH<TAB>NEWFILE" a line.
#include <string>

#include "cli/patch.h"

namespace {

bool is_absolute(const std::string& path)
{
    if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
    // A Windows drive letter.
    return path.size() >= 2 && path[1] == ':';
}

// The separator stays on the result, so a name can be appended directly: "lists/a.txt" gives
// "lists/", while a bare "a.txt" gives an empty string.
std::string folder_of(const std::string& path)
{
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

patch_list parse_patch_list(const std::string& text, const std::string& list_path)
{
    patch_list list;
    const std::string folder = folder_of(list_path);
    // Left in, the mark would become part of the first path or hide a leading '#'.
    std::size_t at = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    for (std::size_t number = 1; at < text.size(); ++number) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        // For a last line without a line end this passes text.size(), which ends the loop.
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const std::size_t tab = line.find('\t');
        // Exactly one tab, with text on both sides; spaces are kept as part of either field.
        if (tab == std::string::npos || tab == 0 || tab + 1 == line.size() ||
            line.find('\t', tab + 1) != std::string::npos) {
            // Entries read so far stay in the list, so callers must test bad_line first.
            list.bad_line = number;
            return list;
        }
        std::string new_data = line.substr(tab + 1);
        if (!is_absolute(new_data)) new_data.insert(0, folder);
        std::string where = list_path;
        where += ':';
        where += std::to_string(number);
        list.entries.push_back({line.substr(0, tab), new_data, where});
    }
    return list;
}
