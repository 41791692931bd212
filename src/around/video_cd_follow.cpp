// A Video CD's tables after a resize: checked before anything is written,
// and rewritten with the tree.
#include <algorithm>

#include "around/video_cd.h"
#include "moves/moves.h"

namespace {

std::uint64_t end_of(const replaced_extent& r)
{
    return std::uint64_t{r.lba} + r.sectors;
}

// The replaced extent that holds lsn, or replaced.size().
std::size_t extent_holding(const std::vector<replaced_extent>& replaced, std::uint64_t first, std::uint64_t end)
{
    for (std::size_t k = 0; k < replaced.size(); ++k)
        if (first < end_of(replaced[k]) && end > replaced[k].lba) return k;
    return replaced.size();
}

}  // namespace

moved vcd_address_move(const extent_moves& moves, const std::vector<replaced_extent>& replaced, std::uint32_t lsn)
{
    // A track that is the replaced file still starts where its new data does.
    for (const replaced_extent& r : replaced)
        if (lsn == r.lba) return {false, std::int64_t{r.new_lba} - lsn};
    return moves.block(lsn);
}

vcd_refusal video_cd_refusal(const sector_file& image, const std::vector<vcd_table>& tables, const extent_moves& moves,
                             const std::vector<replaced_extent>& replaced)
{
    for (const vcd_table& table : tables) {
        const std::size_t k = extent_holding(replaced, table.extent, table.extent + user_sectors(table.size));
        if (k < replaced.size()) return {message_id::layout_not_resizable, reason_id::vcd_table_replaced, k};
    }
    for (const vcd_table& table : tables) {
        byte_buffer bytes = read_vcd_table(image, table);
        std::uint32_t refused_at = 0;
        const vcd_rewrite result = rewrite_vcd_addresses(table.kind, bytes, [&](std::uint32_t lsn) {
            refused_at = lsn;
            return vcd_address_move(moves, replaced, lsn);
        });
        if (result == vcd_rewrite::past_100_min) return {message_id::over_100_minutes, reason_id::none, 0};
        if (result == vcd_rewrite::refused) {
            const std::size_t k = extent_holding(replaced, refused_at, std::uint64_t{refused_at} + 1);
            return {message_id::layout_not_resizable, reason_id::vcd_entry_in_extent, k < replaced.size() ? k : 0};
        }
    }
    return {};
}

std::vector<vcd_new_table> video_cd_tables_after(const sector_file& image, const std::vector<vcd_table>& tables,
                                                 const extent_moves& moves,
                                                 const std::vector<replaced_extent>& replaced)
{
    std::vector<vcd_new_table> after;
    for (const vcd_table& table : tables) {
        vcd_new_table t{table, read_vcd_table(image, table), false};
        const byte_buffer old = t.bytes;
        const address_move move = [&](std::uint32_t lsn) { return vcd_address_move(moves, replaced, lsn); };
        // The plan refused what cannot follow.
        if (rewrite_vcd_addresses(table.kind, t.bytes, move) != vcd_rewrite::done)
            fail(message_id::layout_not_resizable);
        const moved location = vcd_address_move(moves, replaced, table.extent);
        if (location.refused) fail(message_id::layout_not_resizable);
        t.table.extent = static_cast<std::uint32_t>(table.extent + location.shift);
        t.changed = t.bytes != old;
        after.push_back(std::move(t));
    }
    return after;
}

void update_video_cd_tables(const sector_file& source, const sector_file& target, const std::vector<vcd_table>& tables,
                            const extent_moves& moves, const std::vector<replaced_extent>& replaced)
{
    for (const vcd_new_table& t : video_cd_tables_after(source, tables, moves, replaced))
        if (t.changed) write_vcd_table(target, t.table.extent, t.bytes);
}

follower video_cd_follower(const sector_file& image, const std::vector<vcd_table>& tables,
                           const std::vector<replaced_extent>& replaced)
{
    follower f;
    f.can_follow = [image, tables, replaced](const extent_moves& moves) -> std::optional<follow_refusal> {
        if (tables.empty() || in_place(moves)) return std::nullopt;
        const vcd_refusal refusal = video_cd_refusal(image, tables, moves, replaced);
        if (!refusal.message) return std::nullopt;
        return follow_refusal{*refusal.message, refusal.reason, static_cast<std::int64_t>(refusal.extent)};
    };
    f.apply = [image, tables, replaced](const sector_file& target, const extent_moves& moves) {
        if (!in_place(moves)) update_video_cd_tables(image, target, tables, moves, replaced);
    };
    return f;
}
