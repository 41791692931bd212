// The volume descriptor set and the trees and path tables it names.
#include <algorithm>
#include <cstring>

#include "iso9660/iso9660.h"
#include "media/media.h"

descriptor_set read_descriptor_set(const sector_file& image)
{
    descriptor_set set;
    for (std::uint32_t lba = PVD_LBA; lba <= LAST_TERMINATOR_LBA; ++lba) {
        const byte_buffer sector = read_sectors(image, lba, 1);
        const volume_descriptor_view d{const_cast<std::uint8_t*>(sector.data() + image.data_offset())};
        if (!d.has_standard_id()) break;
        set.descriptors.push_back({lba, d.type(), d.version()});
        if (d.type() == DESCRIPTOR_TERMINATOR) {
            set.terminator_lba = lba;
            break;
        }
    }
    return set;
}

std::vector<tree_descriptor> tree_descriptors(const sector_file& image, const descriptor_set& set)
{
    std::vector<tree_descriptor> trees;
    for (const volume_descriptor& d : set.descriptors) {
        if (d.type != DESCRIPTOR_PRIMARY && d.type != DESCRIPTOR_SUPPLEMENTARY) continue;
        byte_buffer sector = read_sectors(image, d.lba, 1);
        const volume_descriptor_view v{sector.data() + image.data_offset()};
        tree_descriptor tree;
        tree.lba = d.lba;
        tree.volume_sectors = v.volume_space_size();
        tree.root_lba = v.root_record().extent();
        tree.root_size = v.root_record().data_size();
        tree.path_table_size = v.path_table_size();
        for (std::size_t i = 0; i < std::size(PATH_TABLE_FIELDS); ++i)
            tree.path_tables[i] = v.path_table_lba(i);
        // The primary descriptor comes first whatever the order of the set.
        trees.insert(d.lba == PVD_LBA ? trees.begin() : trees.end(), tree);
    }
    return trees;
}

std::vector<path_table> distinct_path_tables(const std::vector<tree_descriptor>& trees)
{
    std::vector<path_table> tables;
    for (const tree_descriptor& tree : trees)
        for (std::size_t i = 0; i < std::size(PATH_TABLE_FIELDS); ++i) {
            const path_table table{tree.path_tables[i], tree.path_table_size, PATH_TABLE_FIELDS[i].big_endian};
            if (table.lba == 0 || table.size == 0) continue;
            const bool seen = std::any_of(tables.begin(), tables.end(), [&](const path_table& t) {
                return t.lba == table.lba && t.big_endian == table.big_endian;
            });
            if (!seen) tables.push_back(table);
        }
    return tables;
}

std::vector<tree_descriptor> other_trees(const std::vector<tree_descriptor>& trees)
{
    std::vector<tree_descriptor> others;
    for (std::size_t i = 1; i < trees.size(); ++i) {
        const bool seen = trees[0].root_lba == trees[i].root_lba ||
                          std::any_of(others.begin(), others.end(),
                                      [&](const tree_descriptor& t) { return t.root_lba == trees[i].root_lba; });
        if (!seen) others.push_back(trees[i]);
    }
    return others;
}
