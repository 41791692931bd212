// What a run tells its front end: each step by its id, in the order of the
// phases, and which entry of a patch the steps and a refusal are about.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/iso_builder.h"
#include "job/run.h"
#include "support/scratch_dir.h"

namespace {

using Events = in_scratch_dir;

// 40 sectors: path tables at 18 and 19, root at 20, A.BIN at 30 (three
// sectors), B.BIN at 36 (two) and C.BIN at 39 (one, the last).
iso_bytes events_image()
{
    iso_bytes image = new_image(40);
    set_root(image, 20, SECTOR);
    set_path_tables(image, 10, 18, 0, 19, 0);
    put_table(image, 18, path_record(std::string(1, '\0'), 20, false));
    put_table(image, 19, path_record(std::string(1, '\0'), 20, true));
    put_records(image, 20,
                {own_rec(20), parent_rec(20), file_rec("A.BIN;1", 30, 5000), file_rec("B.BIN;1", 36, 3000),
                 file_rec("C.BIN;1", 39, 100)});
    return image;
}

void new_data(const char* name, std::uint64_t size)
{
    put_file(name, {});
    if (size > 0) std::filesystem::resize_file(name, size);
}

// What the job told, a step or a change of what it is about ("@0", "@-").
class recorded_events : public job_events {
public:
    std::vector<std::string> told;
    void about(std::size_t entry) override
    {
        std::string text = "@";
        text += entry == WHOLE_RUN ? std::string("-") : std::to_string(entry);
        told.push_back(text);
    }
    void step(progress_step step) override { told.push_back(std::to_string(static_cast<int>(step))); }
    void found(const verify_finding& /*finding*/) override { told.emplace_back("found"); }
};

std::string name(progress_step step)
{
    return std::to_string(static_cast<int>(step));
}

std::vector<std::string> steps(std::initializer_list<progress_step> list)
{
    std::vector<std::string> out;
    for (progress_step s : list)
        out.push_back(name(s));
    return out;
}

using ps = progress_step;

TEST_F(Events, KorvaneTellsEachPhaseInItsOrder)
{
    struct Case {
        std::uint64_t new_size;
        std::int32_t delta;
        std::vector<std::string> told;
    };
    const Case cases[] = {
        {5500, 0, steps({ps::file_data, ps::file_size})},
        {5000, 0, steps({ps::file_data})},
        {9000, 2,
         steps({ps::creating_temporary_image, ps::previous_sectors, ps::file_data, ps::next_sectors, ps::file_size,
                ps::volume_descriptor, ps::path_tables, ps::directory_tree, ps::removing_old_image,
                ps::renaming_temporary_image})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("new size " + std::to_string(c.new_size));
        put_file("image.iso", events_image());
        new_data("new.dat", c.new_size);
        recorded_events events;
        EXPECT_EQ(replace_one_file("image.iso", "/A.BIN", "new.dat", events), c.delta);
        EXPECT_EQ(events.told, c.told);
    }
}

TEST_F(Events, APatchTellsWhichEntryEachStepIsAbout)
{
    put_file("image.iso", events_image());
    new_data("a.dat", 9000);  // grown by two sectors
    new_data("b.dat", 50);    // shrunk by one
    const std::vector<patch_entry> entries{{"/A.BIN", "a.dat", ""}, {"/B.BIN", "b.dat", ""}};
    recorded_events events;
    planned_patch patch = plan_patch_run("image.iso", entries, false, events);
    EXPECT_EQ(write_planned_patch(patch, false), 1);
    // Unlike korvane's, the sizes come after the trees: the relocation tells
    // the entries' other names by their old lengths.
    const std::vector<std::string> told{"@0",
                                        "@1",
                                        "@-",  // planned, entry by entry
                                        "@0",
                                        "@1",
                                        "@-",
                                        "@-",  // their runs one after the other
                                        name(ps::creating_temporary_image),
                                        name(ps::previous_sectors),
                                        "@0",
                                        name(ps::file_data),
                                        "@-",
                                        "@1",
                                        name(ps::file_data),
                                        "@-",
                                        name(ps::next_sectors),
                                        name(ps::volume_descriptor),
                                        name(ps::path_tables),
                                        name(ps::directory_tree),
                                        "@0",
                                        name(ps::file_size),
                                        "@1",
                                        name(ps::file_size),
                                        "@-",
                                        "@0",
                                        "@1",
                                        "@-",  // the followers: El Torito, for each
                                        name(ps::removing_old_image),
                                        name(ps::renaming_temporary_image)};
    EXPECT_EQ(events.told, told);
}

TEST_F(Events, ARefusalIsAboutTheEntryToldLast)
{
    put_file("image.iso", events_image());
    new_data("a.dat", 9000);
    const std::vector<patch_entry> entries{{"/A.BIN", "a.dat", ""}, {"/NOPE.BIN", "a.dat", ""}};
    recorded_events events;
    EXPECT_THROW(plan_patch_run("image.iso", entries, false, events), failure);
    EXPECT_EQ(events.told, (std::vector<std::string>{"@0", "@1"}));
    // A file named twice: the second naming is the one refused.
    const std::vector<patch_entry> twice{{"/A.BIN", "a.dat", ""}, {"/B.BIN", "a.dat", ""}, {"/a.bin", "a.dat", ""}};
    recorded_events again;
    EXPECT_THROW(plan_patch_run("image.iso", twice, false, again), failure);
    EXPECT_EQ(again.told.back(), "@2");
}

}  // namespace
