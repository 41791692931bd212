// Mutations that know ISO 9660. Byte-level mutation seldom changes two fields
// of one directory record in step (a length and the identifier length it must
// cover), or sets an extent to an LBA that means something in this image (the
// record's own sector, a parent, the end of the image). Half the mutations
// are libFuzzer's own, so the byte-level search goes on as well.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "input_format.h"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace {

using random_source = std::minstd_rand;

constexpr std::size_t USER_BYTES = 2048;
constexpr std::size_t RECORD_MIN = 33;
constexpr std::uint32_t PVD_SECTOR = 16;

struct body_view {
    std::uint8_t* data;
    std::size_t sector_size;
    std::size_t data_offset;
    std::uint32_t lead;
    std::size_t sectors;  // whole sectors in the body

    std::uint8_t* user(std::size_t s) const { return data + s * sector_size + data_offset; }
    std::uint32_t lba_of(std::size_t s) const { return lead + static_cast<std::uint32_t>(s); }
};

std::uint32_t pick(random_source& random, std::uint32_t n)
{
    return n == 0 ? 0 : static_cast<std::uint32_t>(random() % n);
}

std::uint32_t get_le(const std::uint8_t* p)
{
    return p[0] | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16 |
           static_cast<std::uint32_t>(p[3]) << 24;
}

void put_le(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_be(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
}

// Now and then the halves disagree: the tool must read only the LE one.
void put_both(std::uint8_t* field, std::uint32_t v, random_source& random)
{
    put_le(field, v);
    if (pick(random, 8) != 0) put_be(field + 4, v);
}

std::uint32_t interesting_lba(const body_view& b, random_source& random, std::uint32_t current)
{
    switch (pick(random, 9)) {
    case 0:
        return 0;
    case 1:
        return PVD_SECTOR + pick(random, 2);
    case 2:
        return b.lba_of(pick(random, static_cast<std::uint32_t>(b.sectors)));
    case 3:
        return current + 1;
    case 4:
        return current - 1;
    case 5:
        return b.lba_of(b.sectors) + pick(random, 4);  // at or just past the body's end
    case 6:
        return 0xFFFFFFFFu - pick(random, 2);
    case 7:
        return 0x80000000u >> pick(random, 16);
    default:
        return static_cast<std::uint32_t>(random());
    }
}

std::uint32_t interesting_size(random_source& random, std::uint32_t current)
{
    static constexpr std::uint32_t sizes[] = {0, 1, 2047, 2048, 2049, 4096, 0xFFFFFFFFu, 0xFFFFF800u, 0x80000000u};
    switch (pick(random, 4)) {
    case 0:
        return current + 2048;
    case 1:
        return current >= 2048 ? current - 2048 : 0;
    case 2:
        return static_cast<std::uint32_t>(random());
    default:
        return sizes[pick(random, sizeof sizes / sizeof sizes[0])];
    }
}

// Offsets of the records of one sector's user data, as a walk meets them.
std::vector<std::size_t> records_of(const std::uint8_t* user)
{
    std::vector<std::size_t> offsets;
    for (std::size_t offset = 0;
         offset + RECORD_MIN <= USER_BYTES && user[offset] != 0 && offset + user[offset] <= USER_BYTES;
         offset += user[offset])
        offsets.push_back(offset);
    return offsets;
}

// A Rock Ridge block number (CE, CL or PL entry) in the record's system use
// area set to an LBA that means something: resizes must move or refuse it.
bool mutate_system_use_block(const body_view& b, std::uint8_t* r, random_source& random)
{
    const std::size_t length = r[0];
    std::size_t at = RECORD_MIN + r[32] + ((r[32] & 1) == 0 ? 1 : 0);
    std::vector<std::uint8_t*> blocks;
    while (at + 4 <= length && r[at + 2] >= 4 && at + r[at + 2] <= length) {
        const bool ce = r[at] == 'C' && r[at + 1] == 'E' && r[at + 2] >= 28;
        const bool link = (r[at] == 'C' || r[at] == 'P') && r[at + 1] == 'L' && r[at + 2] >= 12;
        if (ce || link) blocks.push_back(r + at + 4);
        at += r[at + 2];
    }
    if (blocks.empty()) return false;
    std::uint8_t* block = blocks[pick(random, static_cast<std::uint32_t>(blocks.size()))];
    put_both(block, interesting_lba(b, random, get_le(block)), random);
    return true;
}

bool mutate_record(const body_view& b, random_source& random)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::size_t s = pick(random, static_cast<std::uint32_t>(b.sectors));
        const std::vector<std::size_t> offsets = records_of(b.user(s));
        if (offsets.empty()) continue;
        std::uint8_t* r = b.user(s) + offsets[pick(random, static_cast<std::uint32_t>(offsets.size()))];
        const std::uint8_t* other = b.user(s) + offsets[pick(random, static_cast<std::uint32_t>(offsets.size()))];
        switch (pick(random, 8)) {
        case 0: {
            const std::uint8_t lengths[] = {0,
                                            1,
                                            32,
                                            33,
                                            34,
                                            static_cast<std::uint8_t>(33 + r[32]),
                                            static_cast<std::uint8_t>(34 + r[32]),
                                            255,
                                            static_cast<std::uint8_t>(random())};
            r[0] = lengths[pick(random, sizeof lengths)];
            break;
        }
        case 1: {
            const std::uint8_t lengths[] = {0,
                                            1,
                                            2,
                                            static_cast<std::uint8_t>(r[0] - 33),
                                            static_cast<std::uint8_t>(r[0] - 32),
                                            r[0],
                                            255,
                                            static_cast<std::uint8_t>(random())};
            r[32] = lengths[pick(random, sizeof lengths)];
            break;
        }
        case 2:
            put_both(r + 2, interesting_lba(b, random, get_le(r + 2)), random);
            break;
        case 3:
            put_both(r + 10, interesting_size(random, get_le(r + 10)), random);
            break;
        case 4: {
            const std::uint8_t bits[] = {0x02, 0x80, 0x82, 0x01};
            r[25] ^= bits[pick(random, sizeof bits)];
            break;
        }
        case 5:
            std::memmove(r + 2, other + 2, 16);
            break;  // two records, one extent
        case 6:
            if (!mutate_system_use_block(b, r, random)) continue;
            break;
        default:
            put_both(r + 2, b.lba_of(s), random);
            break;  // a directory inside itself
        }
        return true;
    }
    return false;
}

// The bytes after a sector's last record (or path table entry) are zeros in a
// mastered image, and a zero ends every walk. Filling them lets lengths that
// run past the sector, or entries that straddle its end, be reached.
bool fill_sector_tail(const body_view& b, random_source& random)
{
    const std::size_t s = pick(random, static_cast<std::uint32_t>(b.sectors));
    std::uint8_t* user = b.user(s);
    const std::vector<std::size_t> offsets = records_of(user);
    std::size_t from = pick(random, USER_BYTES);
    if (!offsets.empty() && pick(random, 2) != 0) from = offsets.back() + user[offsets.back()];
    const std::uint8_t values[] = {0x01, 0x08, 0x22, 0x41, 0xFF, static_cast<std::uint8_t>(random() | 1)};
    std::memset(user + from, values[pick(random, sizeof values)], USER_BYTES - from);
    return from < USER_BYTES;
}

std::uint8_t* descriptor(const body_view& b)
{
    if (b.lead > PVD_SECTOR || PVD_SECTOR - b.lead >= b.sectors) return nullptr;
    return b.user(PVD_SECTOR - b.lead);
}

bool mutate_descriptor(const body_view& b, random_source& random)
{
    std::uint8_t* pvd = descriptor(b);
    if (pvd == nullptr) return false;
    switch (pick(random, 6)) {
    case 0: {
        const std::uint32_t current = get_le(pvd + 80);
        const std::uint32_t volumes[] = {0,
                                         1,
                                         current + 1,
                                         current - 1,
                                         449849,
                                         449850,
                                         449849 - pick(random, 64),
                                         static_cast<std::uint32_t>(random())};
        put_both(pvd + 80, volumes[pick(random, sizeof volumes / sizeof volumes[0])], random);
        break;
    }
    case 1:
        put_both(pvd + 132, interesting_size(random, get_le(pvd + 132)), random);
        break;
    case 2: {
        const std::size_t field = 140 + 4 * pick(random, 4);
        const std::uint32_t lba = pick(random, 4) == 0 ? 0 : interesting_lba(b, random, 0);
        (field < 148 ? put_le : put_be)(pvd + field, lba);
        break;
    }
    case 3:
        put_both(pvd + 158, interesting_lba(b, random, get_le(pvd + 158)), random);
        break;
    case 4:
        put_both(pvd + 166, interesting_size(random, get_le(pvd + 166)), random);
        break;
    default:
        pvd[156 + (pick(random, 2) ? 0 : 32)] = static_cast<std::uint8_t>(random());
        break;
    }
    return true;
}

bool mutate_path_table(const body_view& b, random_source& random)
{
    const std::uint8_t* pvd = descriptor(b);
    if (pvd == nullptr) return false;
    const bool big_endian = pick(random, 2) != 0;
    const std::uint8_t* at = pvd + (big_endian ? 148 : 140);
    const std::uint32_t lba =
        big_endian ? (std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3])
                   : get_le(at);
    if (lba < b.lead || lba - b.lead >= b.sectors) return false;
    std::uint8_t* table = b.user(lba - b.lead);
    const std::size_t size = std::min<std::size_t>(get_le(pvd + 132), USER_BYTES);
    std::vector<std::size_t> offsets;
    for (std::size_t k = 0; k + 8 <= size && table[k] != 0; k += 8 + table[k] + (table[k] & 1))
        offsets.push_back(k);
    if (offsets.empty()) return false;
    std::uint8_t* entry = table + offsets[pick(random, static_cast<std::uint32_t>(offsets.size()))];
    if (pick(random, 4) == 0) {
        entry[0] = static_cast<std::uint8_t>(random());
    } else {
        const std::uint32_t value = interesting_lba(b, random, 0);
        (big_endian ? put_be : put_le)(entry + 2, value);
    }
    return true;
}

void mutate_header(std::uint8_t* data, random_source& random)
{
    switch (pick(random, 3)) {
    case 0:
        data[0] ^= static_cast<std::uint8_t>(1u << pick(random, 6));
        break;
    case 1: {
        const std::uint32_t sizes[] = {0, 1, 2047, 2048, 2049, 4096, 4097, pick(random, MAX_NEW_SIZE + 1)};
        const std::uint32_t size = sizes[pick(random, sizeof sizes / sizeof sizes[0])];
        for (int i = 0; i < 3; ++i)
            data[HEADER_NEW_SIZE + i] = static_cast<std::uint8_t>(size >> (8 * i));
        break;
    }
    default:
        data[2] = static_cast<std::uint8_t>(pick(random, 4) == 0 ? random() : pick(random, 3));
        break;
    }
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed)
{
    random_source random(seed);
    fuzz_input in;
    if (pick(random, 2) == 0 || !decode_input(data, size, in)) return LLVMFuzzerMutate(data, size, max_size);
    const std::size_t sector_size = body_sector_size(in.flags);
    const body_view b{data + in.body_offset, sector_size, body_data_offset(in.flags), in.lead,
                      in.body_size / sector_size};
    if (b.sectors == 0) return LLVMFuzzerMutate(data, size, max_size);

    bool changed = false;
    for (std::uint32_t round = 0, rounds = 1 + pick(random, 3); round < rounds; ++round) {
        switch (pick(random, 9)) {
        case 0:
        case 1:
        case 2:
        case 3:
            changed |= mutate_record(b, random);
            break;
        case 4:
        case 5:
            changed |= mutate_descriptor(b, random);
            break;
        case 6:
            changed |= mutate_path_table(b, random);
            break;
        case 7:
            changed |= fill_sector_tail(b, random);
            break;
        default:
            mutate_header(data, random);
            changed = true;
            break;
        }
    }
    return changed ? size : LLVMFuzzerMutate(data, size, max_size);
}
