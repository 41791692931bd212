// What a patch does, told before or after it: the dry run's lines and the
// map of every record of the primary tree.
#include <string>

#include "cli/cli.h"
#include "cli/patch.h"

namespace {

std::string tab_line(const std::vector<std::string>& fields)
{
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) line += '\t';
        line += fields[i];
    }
    return line + '\n';
}

const char* change_text(entry_change change)
{
    switch (change) {
    case entry_change::filled:
        return "filled";
    case entry_change::emptied:
        return "emptied";
    case entry_change::grown:
        return "grown";
    case entry_change::shrunk:
        return "shrunk";
    case entry_change::same:
        break;
    }
    return "same";
}

}  // namespace

std::string dry_run_report(const dry_run_figures& figures, const std::vector<patch_entry>& entries)
{
    std::string out =
        tab_line({"path", "lba", "new_lba", "old_length", "new_length", "old_sectors", "new_sectors", "change"});
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const dry_run_row& p = figures.entries[k];
        out += tab_line({entries[k].path, std::to_string(p.lba), std::to_string(p.new_lba),
                         std::to_string(p.old_length), std::to_string(p.new_length), std::to_string(p.old_sectors),
                         std::to_string(p.new_sectors), change_text(p.change)});
    }
    out += tab_line({"moved_sectors", std::to_string(figures.moved_sectors)});
    out += tab_line({"moved_records", std::to_string(figures.moved_records)});
    out += tab_line({"moved_path_table_entries", std::to_string(figures.moved_path_table_entries)});
    out += tab_line({"volume_sectors", std::to_string(figures.volume_sectors)});
    return out;
}

std::string patch_map(const std::vector<map_row>& map)
{
    std::vector<std::vector<std::string>> rows{
        {"path", "type", "old_lba", "new_lba", "old_length", "new_length", "rock_ridge_name", "joliet_name"}};
    for (const map_row& e : map)
        rows.push_back({e.path, e.directory ? "directory" : "file", std::to_string(e.old_lba),
                        std::to_string(e.new_lba), std::to_string(e.old_length), std::to_string(e.new_length),
                        e.rock_ridge_name, e.joliet_name});
    return csv_rows(rows);
}
