// The one reader of a record's system use outside the walk: every entry in
// stored order with where it lies, the chain of continuation areas each
// area's first CE starts, and where that chain ends.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "iso9660/iso9660.h"
#include "support/scratch_dir.h"

namespace {

using SystemUse = in_scratch_dir;

constexpr std::size_t SECTOR = 2048;
constexpr std::uint32_t RECORD_AT = 100;  // the record's offset in sector 0

std::vector<std::uint8_t> entry(const char* signature, const std::vector<std::uint8_t>& body = {})
{
    std::vector<std::uint8_t> e(4 + body.size(), 0);
    e[0] = static_cast<std::uint8_t>(signature[0]);
    e[1] = static_cast<std::uint8_t>(signature[1]);
    e[2] = static_cast<std::uint8_t>(e.size());
    e[3] = 1;
    for (std::size_t k = 0; k < body.size(); ++k)
        e[4 + k] = body[k];
    return e;
}

// A CE entry naming length bytes at offset of block.
std::vector<std::uint8_t> ce(std::uint32_t block, std::uint32_t offset, std::uint32_t length)
{
    std::vector<std::uint8_t> body(24, 0);
    put_both32(body.data(), block);
    put_both32(body.data() + 8, offset);
    put_both32(body.data() + 16, length);
    return entry("CE", body);
}

std::vector<std::uint8_t> joined(const std::vector<std::vector<std::uint8_t>>& parts)
{
    std::vector<std::uint8_t> all;
    for (const auto& p : parts)
        for (const std::uint8_t b : p)
            all.push_back(b);
    return all;
}

// An image of sectors, the record at RECORD_AT of sector 0 with a one-byte
// identifier (so its system use starts at 34) holding entries.
struct image_bytes {
    std::vector<std::uint8_t> bytes;
    explicit image_bytes(std::size_t sectors) : bytes(sectors * SECTOR, 0) {}
    void record(const std::vector<std::uint8_t>& entries)
    {
        std::uint8_t* r = bytes.data() + RECORD_AT;
        r[0] = static_cast<std::uint8_t>(34 + entries.size());
        r[32] = 1;
        r[33] = 'A';
        std::copy(entries.begin(), entries.end(), r + 34);
    }
    void area(std::uint32_t block, std::uint32_t offset, const std::vector<std::uint8_t>& entries)
    {
        std::copy(entries.begin(), entries.end(), bytes.data() + block * SECTOR + offset);
    }
};

struct met {
    std::string signature;
    std::uint64_t lba;
    std::uint32_t offset;
    bool operator==(const met&) const = default;
};

std::vector<met> entries_met(const image_bytes& image, std::uint32_t skip = 0)
{
    put_file("image", image.bytes);
    const opened_image opened = opened_as("image", sector_layout::user_data_2048);
    const std::vector<std::uint8_t> sector(image.bytes.begin(), image.bytes.begin() + SECTOR);
    std::vector<met> found;
    visit_system_use(opened, {sector.data() + RECORD_AT, 0, RECORD_AT}, skip, [&](const system_use_entry& e) {
        found.push_back({std::string(e.view.bytes, e.view.bytes + 2), e.lba, e.offset});
    });
    return found;
}

TEST_F(SystemUse, EntriesOfTheRecordAndItsChainWithTheirPlaces)
{
    image_bytes image(4);
    // The record: NM, a CE to block 2 at 500, a second CE (not followed), AL.
    const auto nm = entry("NM", {0, 'x'});
    const auto first_ce = ce(2, 500, 40);
    image.record(joined({nm, first_ce, ce(3, 0, 40), entry("AL", {0})}));
    // Block 2: PX, then a CE to block 3 at 8; block 3: ZF, then ST ends it.
    image.area(2, 500, joined({entry("PX", {1, 2, 3, 4}), ce(3, 8, 20)}));
    image.area(3, 8, joined({entry("ZF"), entry("ST"), entry("NM")}));
    const std::uint32_t su = RECORD_AT + 34;
    const std::vector<met> want = {
        {"NM", 0, su},  {"CE", 0, su + 6}, {"CE", 0, su + 34}, {"AL", 0, su + 62},
        {"PX", 2, 500}, {"CE", 2, 508},    {"ZF", 3, 8},
    };
    EXPECT_EQ(entries_met(image), want);
}

TEST_F(SystemUse, SkipAndMalformedLengths)
{
    image_bytes image(1);
    // Two bytes the SP entry's skip passes over, then an entry whose length
    // runs past the record: nothing after it can be told apart.
    image.record(joined({{0xEE, 0xEE}, entry("PN", {0, 0, 0, 0}), {'T', 'F', 200, 1}, entry("NM")}));
    const std::vector<met> want = {{"PN", 0, RECORD_AT + 36}};
    EXPECT_EQ(entries_met(image, 2), want);
}

// Where the chain ends: an area that leaves its sector, one past the image,
// and a loop after 64 continuations.
TEST_F(SystemUse, ChainEnds)
{
    struct Case {
        const char* what;
        std::uint32_t block, offset, length;
        std::size_t met;  // entries met in all
    };
    const Case cases[] = {
        {"area fits its sector", 1, 2048 - 4, 4, 2},
        {"area leaves its sector", 1, 2048 - 4, 5, 1},
        {"offset past the user data", 1, 2048, 0, 1},
        {"block past the image", 2, 0, 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        image_bytes image(2);
        image.record(ce(c.block, c.offset, c.length));
        if (c.block < 2 && c.offset + 4 <= SECTOR) image.area(c.block, c.offset, entry("NM"));
        EXPECT_EQ(entries_met(image).size(), c.met);
    }
    // An area whose CE names itself: the record's area and 64 more.
    image_bytes image(2);
    image.record(ce(1, 0, 28));
    image.area(1, 0, ce(1, 0, 28));
    EXPECT_EQ(entries_met(image).size(), 65u);
}

}  // namespace
